// The type-information holder: placeholder until late binding lands.
#include "server/TypeInfoHolder.h"

namespace velmora::server {

HRESULT DispatchGetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}
HRESULT DispatchGetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    *typeInfo = nullptr;
    return E_NOTIMPL;
}
HRESULT DispatchGetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT DispatchInvoke(IDispatch*, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}

}  // namespace velmora::server
