// The registry as the registrar sees it: a few key and value operations below one root
// (HKEY_CLASSES_ROOT on Windows). The registrar is written against this interface only, so
// that it runs the same over the real registry (RegistryWin32.h) and over an in-memory
// one (RegistryMemory.h) in unit tests and the fuzzer.
//
// Keys are opaque handles; a handle from OpenKey or CreateKey is given back with CloseKey,
// the root handle never is. Names are single-byte texts, one path component each. Every
// operation returns a Win32 error code: kRegistryOk on success, anything else is failure.
// Implementations throw nothing but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::server {

using RegistryKey = void*;

inline constexpr int32_t kRegistryOk = 0;
inline constexpr int32_t kRegistryNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr int32_t kRegistryAccessDenied = 5;    // ERROR_ACCESS_DENIED
inline constexpr int32_t kRegistryNoMoreItems = 259;   // ERROR_NO_MORE_ITEMS
inline constexpr int32_t kRegistryKeyDeleted = 1018;   // ERROR_KEY_DELETED

class RegistryAccess {
public:
    virtual ~RegistryAccess() = default;

    // The root below which the script's keys live.
    virtual RegistryKey Root() = 0;

    // Opens an existing subkey with full access; kRegistryNotFound when there is none.
    virtual int32_t OpenKey(RegistryKey parent, const std::string& name, RegistryKey* key) = 0;
    // Opens the subkey, creating it (non-volatile, full access) when missing.
    virtual int32_t CreateKey(RegistryKey parent, const std::string& name, RegistryKey* key) = 0;
    virtual void CloseKey(RegistryKey key) = 0;

    // Sets a REG_SZ value; an empty name is the key's default value.
    virtual int32_t SetStringValue(RegistryKey key, const std::string& name, const std::string& text) = 0;
    virtual int32_t DeleteValue(RegistryKey key, const std::string& name) = 0;

    // Deletes a subkey that has no subkeys of its own, with its values.
    virtual int32_t DeleteKey(RegistryKey parent, const std::string& name) = 0;
    virtual int32_t HasSubkeys(RegistryKey key, bool* hasSubkeys) = 0;
    // The name of the index-th subkey; kRegistryNoMoreItems past the last.
    virtual int32_t EnumSubkey(RegistryKey key, uint32_t index, std::string* name) = 0;
};

}  // namespace velmora::server
