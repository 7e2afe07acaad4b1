// Self-registration: placeholder until the registrar lands.
#include <windows.h>

extern "C" HRESULT __stdcall DllRegisterServer() { return E_NOTIMPL; }
extern "C" HRESULT __stdcall DllUnregisterServer() { return S_OK; }
