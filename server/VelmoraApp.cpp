#include "server/VelmoraApp.h"

#include "server/ModuleRecord.h"
#include "server/ObjectMap.h"
#include "keys/win/KeyStore.h"

namespace velmora::server {

namespace {
CVelmoraApp g_application;
}  // namespace

bool CVelmoraApp::InitInstance() {
    Module().Start(VelmoraObjectMap(), Instance());
    return Application::InitInstance();
}

int CVelmoraApp::ExitInstance() {
    // At process exit the termination functions must leave other modules' objects alone.
    Module().SetProcessTerminating(ProcessExiting());
    Module().Stop();
    // The kept key does not outlive the module. At process exit no lock is taken: the
    // other threads have been ended, perhaps one inside the key's lock.
    if (ProcessExiting()) {
        keys::ForgetServiceKeyAtProcessExit();
    } else {
        keys::ForgetServiceKey();
    }
    return Application::ExitInstance();
}

}  // namespace velmora::server
