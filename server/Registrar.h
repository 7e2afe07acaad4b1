// The registrar's Windows edge: applies the registration script of the module's own file
// (resource "REGISTRY" 102, "%MODULE%" replaced by the module's short path) to
// HKEY_CLASSES_ROOT, to register (true) or to unregister (false).
#pragma once

#include <windows.h>

namespace velmora::server {

HRESULT ApplyRegistrationScript(bool doRegister);

}  // namespace velmora::server
