// The application object of a DLL module, and the module's answer to "may the class
// library unload".
//
// A module that wants the DLL entry sequence (DllEntry.cpp) defines exactly one static
// object of a class derived from Application. Its constructor makes it the module's
// application object; the entry sequence calls InitInstance when the process loads the
// module and ExitInstance when the module is unloaded. Both run under the loader lock:
// they may record state and create critical sections, but must not call COM or load a
// library.
#pragma once

#include <windows.h>

namespace velmora::support {

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs when the process loads the module, with the module's state current and its
    // instance handle recorded in ThisModuleState(). The base returns true; false fails
    // the load (ExitInstance then runs).
    virtual bool InitInstance();
    // Runs when the module is unloaded, before the static destructors. The base returns 0;
    // nobody reads the result.
    virtual int ExitInstance();

    // The module's instance handle (null before the module has been loaded).
    HINSTANCE Instance() const;

    // True while ExitInstance runs because the process is exiting, rather than because the
    // module is being freed: other modules may already be unloaded then, so nothing may
    // call into them (their objects' pointers are just dropped).
    bool ProcessExiting() const { return m_processExiting; }

private:
    friend struct DllEntrySequence;
    bool m_processExiting = false;
};

// The module's application object, or null if it defines none.
Application* TheApplication();

// The class library's own answer to whether the module may be unloaded: S_OK while the
// module holds none of the class library's COM objects, which is always the case here.
HRESULT ClassLibraryCanUnloadNow();

}  // namespace velmora::support
