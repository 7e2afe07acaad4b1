#include "server/CVelmora.h"

#include "server/ObjectForms.h"
#include "server/TypeInfoHolder.h"
#include "service/win/ServiceEdge.h"

namespace velmora::server {

// The forms are exactly the layouts early-bound clients and the aggregation rules expect.
static_assert(sizeof(StandaloneObject<CVelmora>) == 2 * sizeof(void*), "[table][count]");
static_assert(sizeof(ContainedObject<CVelmora>) == 2 * sizeof(void*), "[table][outer]");
static_assert(sizeof(AggregatedObject<CVelmora>) == 4 * sizeof(void*), "[own table][count][contained]");

namespace {

// Filled while the module's static objects are built, not on first use: a function-local
// static would be guarded by the runtime's once-only lock, which allocates on first use
// and fails by raising an exception (or crashing) when memory is exhausted.
const InterfaceMapEntry g_interfaceMap[] = {
    {&IID_IVelmora, InterfaceOffset<IVelmora, CVelmora>()},
    {&IID_IDispatch, InterfaceOffset<IVelmora, CVelmora>()},  // IVelmora's own base
    {nullptr, 0},
};

}  // namespace

const InterfaceMapEntry* CVelmora::InterfaceMap() { return g_interfaceMap; }

HRESULT CVelmora::GetTypeInfoCount(UINT* count) { return DispatchGetTypeInfoCount(count); }

HRESULT CVelmora::GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) {
    return DispatchGetTypeInfo(index, locale, typeInfo);
}

HRESULT CVelmora::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* dispIds) {
    return DispatchGetIDsOfNames(iid, names, count, locale, dispIds);
}

HRESULT CVelmora::Invoke(DISPID dispId, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    // The instance is the pointer the call came in on: in the aggregated form, the
    // contained object, whose slots 7 and 8 the type information calls.
    return DispatchInvoke(static_cast<IVelmora*>(this), dispId, iid, locale, flags, params, result, exception,
                          argError);
}

HRESULT CVelmora::Encrypt(BSTR input, BSTR* output) { return service::ServiceEncrypt(input, output); }

HRESULT CVelmora::Decrypt(BSTR input, BSTR* output) { return service::ServiceDecrypt(input, output); }

HRESULT CreateVelmoraInstance(IUnknown* outer, REFIID iid, void** out) {
    return CreateObjectInstance<CVelmora>(outer, iid, out);
}

}  // namespace velmora::server
