// CVelmora, the class behind the coclass Velmora: the dual interface IVelmora.
//
// Every IVelmora pointer points to the 9-slot table QueryInterface, AddRef, Release,
// GetTypeInfoCount, GetTypeInfo, GetIDsOfNames, Invoke, Encrypt, Decrypt. The class
// declares no data and no virtual destructor (which would add slots); slots 0 to 2 come
// from its form (ObjectForms.h), slots 3 to 6 from the module's type-information holder,
// slots 7 and 8 run the text encryption service. IUnknown, IVelmora and IDispatch are
// all the one IVelmora pointer.
#pragma once

#include <windows.h>

#include "server/ComObjectRoot.h"
#include "server/VelmoraIdl.h"

namespace velmora::server {

class CVelmora : public IVelmora, public ComObjectRoot {
public:
    static const InterfaceMapEntry* InterfaceMap();

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* dispIds) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispId, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override;

    HRESULT STDMETHODCALLTYPE Encrypt(BSTR input, BSTR* output) override;
    HRESULT STDMETHODCALLTYPE Decrypt(BSTR input, BSTR* output) override;

protected:
    CVelmora() = default;
    ~CVelmora() = default;
};

// The instance creator of the object map entry of Velmora.
HRESULT CreateVelmoraInstance(IUnknown* outer, REFIID iid, void** out);

}  // namespace velmora::server
