// The module record: the one per-process record of the COM server module, with its
// object map, lock count, locks and termination list.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace velmora::server {

using RegistryUpdateFunction = HRESULT (*)(bool doRegister);
using CreatorFunction = HRESULT (*)(void* argument, REFIID iid, void** out);
using InstanceCreatorFunction = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);
using DescriptionFunction = const char* (*)();
using CategoryMapFunction = const void* (*)();
using StartStopHook = void (*)(bool starting);
using TerminationFunction = void (*)(void* argument);

// One class of the object map; the map ends with an entry whose fields are all zero.
struct ObjectMapEntry {
    const CLSID* classId;
    RegistryUpdateFunction updateRegistry;
    CreatorFunction createClassObject;        // argument: the instance creator
    InstanceCreatorFunction createInstance;
    IUnknown* cachedClassObject;              // null until the first request
    DWORD registrationCookie;                 // always 0
    DescriptionFunction description;
    CategoryMapFunction categoryMap;
    StartStopHook startStop;
};

struct TerminationNode {
    TerminationFunction function;
    void* argument;
    TerminationNode* next;
};

class ModuleRecord {
public:
    // Module start: records the map and handle, count 0, empty list, creates both locks,
    // calls each entry's hook with true.
    HRESULT Start(ObjectMapEntry* objectMap, HINSTANCE instance);
    // Module stop: releases cached class objects, hooks with false, deletes the locks,
    // runs the termination list newest first.
    HRESULT Stop();

    LONG Lock() { return InterlockedIncrement(&m_lockCount); }
    LONG Unlock() { return InterlockedDecrement(&m_lockCount); }
    LONG LockCount() const { return m_lockCount; }

    // Puts (function, argument) at the head of the termination list under the type-info lock.
    HRESULT AddTerminationFunction(TerminationFunction function, void* argument);

    HINSTANCE Instance() const { return m_instance; }
    ObjectMapEntry* ObjectMap() const { return m_objectMap; }

    // True while module stop runs because the process is exiting (not FreeLibrary). Other
    // modules may be unloaded already then: termination functions must not call into
    // objects of other modules (such as a cached ITypeInfo) and just drop the pointers.
    bool ProcessTerminating() const { return m_processTerminating; }
    void SetProcessTerminating(bool terminating) { m_processTerminating = terminating; }
    CRITICAL_SECTION& TypeInfoLock() { return m_typeInfoLock; }
    CRITICAL_SECTION& ObjectMapLock() { return m_objectMapLock; }

private:
    HINSTANCE m_instance = nullptr;
    ObjectMapEntry* m_objectMap = nullptr;
    volatile LONG m_lockCount = 0;
    CRITICAL_SECTION m_typeInfoLock{};
    CRITICAL_SECTION m_objectMapLock{};
    TerminationNode* m_terminationList = nullptr;
    bool m_started = false;  // between Start and Stop: the locks exist
    bool m_processTerminating = false;
};

// The module's one record.
ModuleRecord& Module();

}  // namespace velmora::server
