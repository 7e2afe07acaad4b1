#include "server/ClassObject.h"

#include "server/ComObjectRoot.h"

namespace velmora::server {

ClassObject::ClassObject(InstanceCreatorFunction createInstance) : m_createInstance(createInstance) {
    InitializeCriticalSection(&m_lock);
}

ClassObject::~ClassObject() { DeleteCriticalSection(&m_lock); }

HRESULT ClassObject::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IClassFactory)) {
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG ClassObject::AddRef() {
    EnterCriticalSection(&m_lock);
    const LONG count = InterlockedIncrement(&m_refCount);
    if (count == 2) Module().Lock();
    LeaveCriticalSection(&m_lock);
    return count;
}

ULONG ClassObject::Release() {
    EnterCriticalSection(&m_lock);
    const LONG count = InterlockedDecrement(&m_refCount);
    // Given back under the lock as well, so that whenever the lock is free the rule holds:
    // one module lock exactly while the count is 2 or more.
    if (count == 1) Module().Unlock();
    LeaveCriticalSection(&m_lock);
    if (count == 0) delete this;
    return count;
}

HRESULT ClassObject::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && !SameGuid(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return m_createInstance(outer, iid, out);
}

HRESULT ClassObject::LockServer(BOOL lock) {
    if (lock) {
        Module().Lock();
    } else {
        Module().Unlock();
    }
    return S_OK;
}

HRESULT CreateClassObject(void* argument, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Null when memory is exhausted (ModuleHeapObject): no exception on any thread.
    auto* object = new ClassObject(reinterpret_cast<InstanceCreatorFunction>(argument));
    if (!object) return E_OUTOFMEMORY;
    const HRESULT result = object->QueryInterface(iid, out);
    if (FAILED(result)) delete object;  // count still 0: no reference was handed out
    return result;
}

}  // namespace velmora::server
