// The registry as the registrar sees it: a few key and value operations below one root
// (HKEY_CLASSES_ROOT on Windows). The registrar is written against this interface only, so
// that it runs the same over the real registry (RegistryWin32.h) and over an in-memory
// one (RegistryMemory.h) in unit tests and the fuzzer.
//
// Keys are opaque handles; a handle from OpenKey, CreateKey or OpenSubkey is given back with
// CloseKey, the root handle never is. The keys and values that the script names are
// NUL-terminated single-byte texts (the system's ANSI code page on Windows), one path
// component each. The subkeys met while deleting a whole subtree are named instead as the
// registry itself holds them (WideKeyName), so that a name which the code page cannot hold
// is still reached. Every operation returns a Win32 error code: kRegistryOk on success,
// anything else is failure. The Windows implementation throws nothing and allocates nothing.
#pragma once

#include <cstdint>

namespace velmora::server {

using RegistryKey = void*;

inline constexpr int32_t kRegistryOk = 0;
inline constexpr int32_t kRegistryNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr int32_t kRegistryAccessDenied = 5;    // ERROR_ACCESS_DENIED
inline constexpr int32_t kRegistryNoMoreItems = 259;   // ERROR_NO_MORE_ITEMS
inline constexpr int32_t kRegistryKeyDeleted = 1018;   // ERROR_KEY_DELETED

inline constexpr uint32_t kMaxKeyNameUnits = 255;

// A subkey's name as the registry stores it: UTF-16 code units on Windows, compared
// unit for unit. NUL-terminated at `length`.
struct WideKeyName {
    char16_t units[kMaxKeyNameUnits + 1];
    uint32_t length;
};

inline bool operator==(const WideKeyName& a, const WideKeyName& b) {
    if (a.length != b.length) return false;
    for (uint32_t i = 0; i < a.length; ++i) {
        if (a.units[i] != b.units[i]) return false;
    }
    return true;
}

class RegistryAccess {
public:
    virtual ~RegistryAccess() = default;

    // The root below which the script's keys live.
    virtual RegistryKey Root() = 0;

    // Opens an existing subkey with full access; kRegistryNotFound when there is none.
    virtual int32_t OpenKey(RegistryKey parent, const char* name, RegistryKey* key) = 0;
    // Opens the subkey, creating it (non-volatile, full access) when missing.
    virtual int32_t CreateKey(RegistryKey parent, const char* name, RegistryKey* key) = 0;
    virtual void CloseKey(RegistryKey key) = 0;

    // Sets a REG_SZ value; an empty name is the key's default value.
    virtual int32_t SetStringValue(RegistryKey key, const char* name, const char* text) = 0;
    virtual int32_t DeleteValue(RegistryKey key, const char* name) = 0;

    // Deletes a subkey that has no subkeys of its own, with its values.
    virtual int32_t DeleteKey(RegistryKey parent, const char* name) = 0;
    virtual int32_t HasSubkeys(RegistryKey key, bool* hasSubkeys) = 0;

    // For deleting subtrees, by the registry's own names: the index-th subkey's name
    // (kRegistryNoMoreItems past the last), opening it with full access, deleting it (it
    // has no subkeys of its own).
    virtual int32_t EnumSubkey(RegistryKey key, uint32_t index, WideKeyName* name) = 0;
    virtual int32_t OpenSubkey(RegistryKey parent, const WideKeyName& name, RegistryKey* key) = 0;
    virtual int32_t DeleteSubkey(RegistryKey parent, const WideKeyName& name) = 0;
};

}  // namespace velmora::server
