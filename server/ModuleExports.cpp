// The module's class-object entry points (the registration ones are with the registrar).
// Neither does work beyond the module record and the class objects of the object map.
#include <windows.h>
#include <objbase.h>

#include "server/ComObjectRoot.h"
#include "server/ModuleRecord.h"
#include "support/ModuleState.h"
#include "support/win/Application.h"

using velmora::server::Module;
using velmora::server::ModuleRecord;
using velmora::server::ObjectMapEntry;

// Hands out the class object of the first object-map entry with a class-object creator
// and this CLSID. The class object is created once, under the object-map lock, and stays
// cached even when it lacks the requested interface. The cache is read without a lock;
// the class object is published with a release store after it is complete.
STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT result = S_OK;
    ModuleRecord& module = Module();
    for (ObjectMapEntry* entry = module.ObjectMap(); entry && entry->classId; ++entry) {
        if (!entry->createClassObject || !velmora::server::SameGuid(*entry->classId, classId)) continue;
        IUnknown* classObject = __atomic_load_n(&entry->cachedClassObject, __ATOMIC_ACQUIRE);
        if (!classObject) {
            EnterCriticalSection(&module.ObjectMapLock());
            classObject = entry->cachedClassObject;
            if (!classObject) {
                void* created = nullptr;
                result = entry->createClassObject(reinterpret_cast<void*>(entry->createInstance), IID_IUnknown,
                                                  &created);
                classObject = static_cast<IUnknown*>(created);
                __atomic_store_n(&entry->cachedClassObject, classObject, __ATOMIC_RELEASE);
            }
            LeaveCriticalSection(&module.ObjectMapLock());
        }
        if (classObject) result = classObject->QueryInterface(iid, out);
        break;  // only the first matching entry, whatever happened
    }
    if (!*out && result == S_OK) result = CLASS_E_CLASSNOTAVAILABLE;
    return result;
}

// S_OK only when the class library agrees and the module lock count is 0: no live
// object, no client-held class object, no outstanding LockServer. Runs with this
// module's state current.
STDAPI DllCanUnloadNow() {
    velmora::support::ModuleStateGuard guard(velmora::support::ThisModuleState());
    if (velmora::support::ClassLibraryCanUnloadNow() != S_OK) return S_FALSE;
    return Module().LockCount() == 0 ? S_OK : S_FALSE;
}
