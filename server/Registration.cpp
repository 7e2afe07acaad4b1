// Self-registration: placeholder until the registrar lands.
#include <windows.h>

#include "server/Registrar.h"

extern "C" HRESULT __stdcall DllRegisterServer() { return E_NOTIMPL; }
extern "C" HRESULT __stdcall DllUnregisterServer() { return S_OK; }

namespace velmora::server {
HRESULT ApplyRegistrationScript(bool) { return E_NOTIMPL; }
}  // namespace velmora::server
