// The DLL entry sequence. The C runtime has run the static constructors (the module state,
// then the application object) before the attach notification reaches DllMain, and runs
// the static destructors after the detach notification has returned.
//
// Attach: with this module's state current, record the instance handle and run the
// application object's InitInstance; if it fails, run ExitInstance and fail the load.
// The previous state is current again afterwards. Detach: run ExitInstance with this
// module's state current, telling it whether the process is exiting.
// This runs under the loader lock: nothing here calls COM or loads a library.
#include <windows.h>

#include "support/ModuleState.h"
#include "support/win/Application.h"

namespace velmora::support {

struct DllEntrySequence {
    static BOOL Attach(HINSTANCE instance) {
        ModuleStateGuard guard(ThisModuleState());
        ThisModuleState().instance = instance;
        Application* application = TheApplication();
        if (!application) return TRUE;
        application->m_processExiting = false;
        if (application->InitInstance()) {
            started = true;
            return TRUE;
        }
        application->ExitInstance();
        return FALSE;
    }

    static void Detach(bool processExiting) {
        // After a failed attach the loader still sends a detach: ExitInstance has run then.
        if (!started) return;
        started = false;
        ModuleStateGuard guard(ThisModuleState());
        Application* application = TheApplication();
        if (!application) return;
        application->m_processExiting = processExiting;
        application->ExitInstance();
    }

    static inline bool started = false;
};

// The C++ runtime that the module links statically allocates an emergency pool for
// exceptions when the module loads and does not give it back at unload, so a host that
// unloads and reloads the module (CoFreeUnusedLibraries) would lose it on every cycle.
// The runtime has a function that releases it; it lives in the runtime's reserved
// namespace, so it is bound here by its link name rather than declared by its C++ name.
#define VELMORA_STRINGIZE2(x) #x
#define VELMORA_STRINGIZE(x) VELMORA_STRINGIZE2(x)
extern "C" void ReleaseRuntimeEmergencyPool() __asm__(VELMORA_STRINGIZE(__USER_LABEL_PREFIX__) "_ZN9__gnu_cxx9__freeresEv");

}  // namespace velmora::support

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using velmora::support::DllEntrySequence;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return DllEntrySequence::Attach(instance);
    case DLL_PROCESS_DETACH:
        // A non-null reserved pointer means the process is exiting (not FreeLibrary).
        DllEntrySequence::Detach(reserved != nullptr);
        // At process exit the heap goes with the process; at FreeLibrary it stays.
        if (!reserved) velmora::support::ReleaseRuntimeEmergencyPool();
        return TRUE;
    default:
        return TRUE;
    }
}
