// The class object (class factory) of an object-map entry: IClassFactory over the entry's
// instance creator, one per class, cached in the object map and shared by all callers.
//
// Its count changes atomically. The cache's own reference never counts as a module lock:
// while the count is 2 or more (somebody besides the cache holds it) the class object
// holds exactly one module lock, and its own critical section keeps that rule consistent
// between threads. CreateInstance refuses a null out pointer (E_POINTER) and an outer
// object with any IID but IUnknown (CLASS_E_NOAGGREGATION); otherwise it returns what the
// instance creator returns. LockServer locks or unlocks the module, unpaired.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "server/ModuleHeap.h"
#include "server/ModuleRecord.h"

namespace velmora::server {

class ClassObject final : public IClassFactory, public ModuleHeapObject {
public:
    explicit ClassObject(InstanceCreatorFunction createInstance);
    ~ClassObject();
    ClassObject(const ClassObject&) = delete;
    ClassObject& operator=(const ClassObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    volatile LONG m_refCount = 0;
    InstanceCreatorFunction m_createInstance;
    CRITICAL_SECTION m_lock;
};

// The class-object creator of the object map: `argument` is the entry's instance creator.
// Builds a class object and answers its QueryInterface for `iid`; E_OUTOFMEMORY when no
// storage can be had. On any failure nothing survives and *out is null.
HRESULT CreateClassObject(void* argument, REFIID iid, void** out);

}  // namespace velmora::server
