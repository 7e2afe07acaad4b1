// The module record. Start and Stop run inside the module's load and unload notifications
// (under the loader lock): they touch only the record, kernel32's critical sections and
// the class objects of this module.
#include "server/ModuleRecord.h"

#include <cstdlib>

namespace velmora::server {

namespace {
ModuleRecord g_module;
}  // namespace

ModuleRecord& Module() { return g_module; }

HRESULT ModuleRecord::Start(ObjectMapEntry* objectMap, HINSTANCE instance) {
    m_objectMap = objectMap;
    m_instance = instance;
    m_lockCount = 0;
    m_terminationList = nullptr;
    m_processTerminating = false;
    InitializeCriticalSection(&m_typeInfoLock);
    InitializeCriticalSection(&m_objectMapLock);
    m_started = true;
    for (ObjectMapEntry* entry = m_objectMap; entry && entry->classId; ++entry) {
        if (entry->startStop) entry->startStop(true);
    }
    return S_OK;
}

HRESULT ModuleRecord::Stop() {
    if (!m_started) return S_OK;
    for (ObjectMapEntry* entry = m_objectMap; entry && entry->classId; ++entry) {
        // A client that still holds the class object keeps it alive beyond the cache. At
        // process exit the other threads have been ended, perhaps one inside the class
        // object's lock, which its Release takes: the pointer is dropped without the call,
        // and the memory goes with the process.
        if (entry->cachedClassObject) {
            if (!m_processTerminating) entry->cachedClassObject->Release();
            entry->cachedClassObject = nullptr;
        }
        if (entry->startStop) entry->startStop(false);
    }
    DeleteCriticalSection(&m_typeInfoLock);
    DeleteCriticalSection(&m_objectMapLock);
    m_started = false;
    // Newest first; the locks are gone, and the functions take none.
    TerminationNode* node = m_terminationList;
    m_terminationList = nullptr;
    while (node) {
        TerminationNode* next = node->next;
        node->function(node->argument);
        std::free(node);
        node = next;
    }
    return S_OK;
}

HRESULT ModuleRecord::AddTerminationFunction(TerminationFunction function, void* argument) {
    // malloc, not new: no C++ exception on any path (see ModuleHeap.h).
    auto* node = static_cast<TerminationNode*>(std::malloc(sizeof(TerminationNode)));
    if (!node) return E_OUTOFMEMORY;
    *node = TerminationNode{function, argument, nullptr};
    EnterCriticalSection(&m_typeInfoLock);
    node->next = m_terminationList;
    m_terminationList = node;
    LeaveCriticalSection(&m_typeInfoLock);
    return S_OK;
}

}  // namespace velmora::server
