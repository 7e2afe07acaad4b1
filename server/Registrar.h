// The registrar's Windows edge: applies the registration script of the module's own file
// (resource "REGISTRY" 102) to HKEY_CLASSES_ROOT, to register (true) or to unregister
// (false). "%MODULE%" in the script becomes the module's short path with single quotes
// doubled, so that the registry holds the short path exactly.
//
// Results: S_OK; DISP_E_EXCEPTION when the script does not read or registration failed
// half way (what the script lists has been removed again); the Win32 error as an HRESULT
// when the module's file cannot be opened as a data file or the resource cannot be found
// or loaded (nothing written); E_OUTOFMEMORY. Takes none of the module's locks.
#pragma once

#include <windows.h>

namespace velmora::server {

HRESULT ApplyRegistrationScript(bool doRegister);

// The module's full file name from its instance handle (GetModuleFileNameA, at most
// MAX_PATH characters with the NUL). A name that does not fit is an error, not cut short.
HRESULT GetModuleFullPath(char (&path)[MAX_PATH]);

}  // namespace velmora::server
