// The registrar's Windows edge: applies the registration script of the module's own file
// (resource "REGISTRY" 102) to HKEY_CLASSES_ROOT, to register (true) or to unregister
// (false).
//
// "%MODULE%" in the script becomes the module's path in the ANSI code page, with single
// quotes doubled, so that the registry holds that path exactly. The path is taken in wide
// characters, and its ANSI form is used only where it names exactly the same path (it
// converts back to the same wide text, with no best-fit or default character): the short
// path where the system gives one that fits, else the full path. When neither has such a
// form, registration fails with ERROR_NO_UNICODE_TRANSLATION and writes nothing: an ANSI
// form made of look-alike characters could name another file. Unregistration writes no
// path, so it needs none and runs all the same.
//
// Results: S_OK; DISP_E_EXCEPTION when the script does not read or registration failed
// half way (what the script lists has been removed again); ERROR_INSUFFICIENT_BUFFER (the
// module's path is longer than MAX_PATH) and ERROR_NO_UNICODE_TRANSLATION as HRESULTs,
// nothing written; the Win32 error as an HRESULT when the module's file cannot be opened
// as a data file or the resource cannot be found or loaded (nothing written);
// E_OUTOFMEMORY (nothing written). Takes none of the module's locks, throws nothing, and
// allocates from the C heap only: the script text once, the reader's working memory once.
#pragma once

#include <windows.h>

namespace velmora::server {

HRESULT ApplyRegistrationScript(bool doRegister);

// The module's full file name from its instance handle (GetModuleFileNameW, at most
// MAX_PATH characters with the NUL). A name that does not fit is
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), not cut short.
HRESULT GetModuleFullPath(wchar_t (&path)[MAX_PATH]);

}  // namespace velmora::server
