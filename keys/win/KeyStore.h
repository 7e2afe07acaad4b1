// The CipherKey setting on Windows: a DPAPI machine-scope blob (REG_BINARY, no extra
// entropy) in HKEY_LOCAL_MACHINE\SOFTWARE\Ostra\Velmora, value "CipherKey", always in
// the 64-bit registry view so that the x86 and x64 builds share one setting.
//
// The key is never logged, printed or put into a message; copies are wiped after use.
#pragma once

#include <windows.h>

#include <cstddef>

#include "keys/ServiceKey.h"

namespace velmora::keys {

// Where the setting lives, under HKEY_LOCAL_MACHINE in the 64-bit view: the settings key
// (its parent and its name under it, for creating and deleting it) and the value.
inline constexpr wchar_t kSettingsParentPath[] = L"SOFTWARE\\Ostra";
inline constexpr wchar_t kSettingsKeyName[] = L"Velmora";
inline constexpr wchar_t kSettingsKeyPath[] = L"SOFTWARE\\Ostra\\Velmora";
inline constexpr wchar_t kCipherKeyValueName[] = L"CipherKey";

// A registry function's failure as the setting's callers report it: NTE_NO_KEY for a key
// or value that is not there, E_OUTOFMEMORY for exhausted memory, else HRESULT_FROM_WIN32
// (ERROR_ACCESS_DENIED is E_ACCESSDENIED).
HRESULT SettingFromRegistryError(LONG error);

// The service key (first 16 bytes of the setting). Read on first use and kept for the
// process; a failed read is not remembered, so the next call tries again.
// S_OK, NTE_NO_KEY (no setting), NTE_BAD_KEY (shorter than 16 bytes, not REG_BINARY, or a
// blob that cannot be unprotected), E_OUTOFMEMORY, or another registry failure as
// HRESULT_FROM_WIN32 (for example E_ACCESSDENIED). Safe for concurrent callers.
HRESULT GetServiceKey(ServiceKey& key);

// Wipes the kept key (module unload); the next GetServiceKey reads the setting again.
void ForgetServiceKey();

// The same at process exit, without the lock: the other threads are gone by then, and one
// ended while it held the lock would otherwise leave it held for ever.
void ForgetServiceKeyAtProcessExit();

// Protects `size` bytes of setting with DPAPI (machine scope) and writes the blob.
// Refuses fewer than 16 bytes with NTE_BAD_KEY, writing nothing. Needs write access to
// HKLM (else E_ACCESSDENIED). After a successful write the kept key is forgotten, so this
// process also uses the new setting from its next call.
HRESULT WriteCipherKeySetting(const unsigned char* setting, size_t size);

// Reads and unprotects the stored setting without keeping it; S_OK when a usable key
// (at least 16 bytes) is there, else NTE_NO_KEY or NTE_BAD_KEY.
HRESULT CheckCipherKeySetting();

}  // namespace velmora::keys
