/*
 * Keeps one module-wide pointer to the Application constructed last, and reads the instance handle
 * from the module state that the DLL entry sequence fills in.
 */
#include "support/win/Application.h"

#include "support/ModuleState.h"

namespace velmora::support {

namespace {
Application* g_application = nullptr;
}  // namespace

Application::Application() { g_application = this; }

Application::~Application() {
    // An object constructed later may have taken over; its registration must stay.
    if (g_application == this) g_application = nullptr;
}

bool Application::InitInstance() { return true; }

int Application::ExitInstance() { return 0; }

HINSTANCE Application::Instance() const { return static_cast<HINSTANCE>(ThisModuleState().instance); }

Application* TheApplication() { return g_application; }

HRESULT ClassLibraryCanUnloadNow() { return S_OK; }

}  // namespace velmora::support
