// The module-wide type-information holder behind IVelmora's IDispatch: the type
// information of IVelmora from the registered VELMORALib 1.0, loaded on first need under
// the module's lock for type information, published with a release store, and cleaned
// up through the module's termination list.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace velmora::server {

// The four IDispatch operations over the holder; `self` is the IVelmora pointer on which
// Invoke was called.
HRESULT DispatchGetTypeInfoCount(UINT* count);
HRESULT DispatchGetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo);
HRESULT DispatchGetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* dispIds);
HRESULT DispatchInvoke(IDispatch* self, DISPID dispId, REFIID iid, LCID locale, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError);

}  // namespace velmora::server
