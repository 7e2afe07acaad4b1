/*
 * Turns each registry operation into a Win32 call and hands the outcome back as a Win32 error
 * code, throwing nothing. An enumerated name travels from EnumSubkey in a WideKeyName and returns
 * through WideName to OpenSubkey or DeleteSubkey. No state is kept between calls, so a key opened
 * or created here stays open until the caller passes it to CloseKey.
 */
#include "server/RegistryWin32.h"

#include <windows.h>

#include <cstring>

namespace velmora::server {
namespace {

HKEY AsKey(RegistryKey key) { return static_cast<HKEY>(key); }

// The default value is the one without a name.
const char* ValueName(const char* name) { return *name ? name : nullptr; }

// A stored name as the wide functions take it (wchar_t and char16_t are distinct types).
struct WideName {
    explicit WideName(const WideKeyName& name) {
        // A length over the limit is cut to kMaxKeyNameUnits, which keeps the terminator written
        // below within the last element of text.
        uint32_t length = name.length <= kMaxKeyNameUnits ? name.length : kMaxKeyNameUnits;
        for (uint32_t i = 0; i < length; ++i) text[i] = static_cast<wchar_t>(name.units[i]);
        text[length] = L'\0';
    }
    wchar_t text[kMaxKeyNameUnits + 1];
};

}  // namespace

RegistryKey RegistryWin32::Root() { return HKEY_CLASSES_ROOT; }

int32_t RegistryWin32::OpenKey(RegistryKey parent, const char* name, RegistryKey* key) {
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExA(AsKey(parent), name, 0, KEY_ALL_ACCESS, &opened);
    *key = result == ERROR_SUCCESS ? opened : nullptr;
    return result;
}

// An existing key is opened rather than refused, and since the disposition is not requested, the
// caller cannot tell the two cases apart.
int32_t RegistryWin32::CreateKey(RegistryKey parent, const char* name, RegistryKey* key) {
    HKEY created = nullptr;
    LONG result = RegCreateKeyExA(AsKey(parent), name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &created, nullptr);
    *key = result == ERROR_SUCCESS ? created : nullptr;
    return result;
}

void RegistryWin32::CloseKey(RegistryKey key) { RegCloseKey(AsKey(key)); }

int32_t RegistryWin32::SetStringValue(RegistryKey key, const char* name, const char* text) {
    size_t length = std::strlen(text);
    // The size passed below counts the NUL and must fit a DWORD: 4294967294 characters give
    // 4294967295 bytes, while one more would wrap to 0.
    if (length >= MAXDWORD) return ERROR_INVALID_PARAMETER;
    return RegSetValueExA(AsKey(key), ValueName(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(length + 1));
}

int32_t RegistryWin32::DeleteValue(RegistryKey key, const char* name) {
    return RegDeleteValueA(AsKey(key), ValueName(name));
}

// The call fails while the key still has subkeys, so a subtree has to be deleted from the bottom
// up.
int32_t RegistryWin32::DeleteKey(RegistryKey parent, const char* name) { return RegDeleteKeyA(AsKey(parent), name); }

int32_t RegistryWin32::HasSubkeys(RegistryKey key, bool* hasSubkeys) {
    DWORD subkeys = 0;
    LONG result = RegQueryInfoKeyA(AsKey(key), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    // On failure *hasSubkeys keeps its old value, so the result must be checked first.
    if (result == ERROR_SUCCESS) *hasSubkeys = subkeys != 0;
    return result;
}

int32_t RegistryWin32::EnumSubkey(RegistryKey key, uint32_t index, WideKeyName* name) {
    wchar_t buffer[kMaxKeyNameUnits + 1];
    // Going in, the length counts room for the terminator; coming back it does not, so a name of
    // four units returns 4.
    DWORD length = kMaxKeyNameUnits + 1;
    LONG result = RegEnumKeyExW(AsKey(key), index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) return result;
    if (length > kMaxKeyNameUnits) return ERROR_MORE_DATA;
    for (DWORD i = 0; i < length; ++i) name->units[i] = static_cast<char16_t>(buffer[i]);
    name->units[length] = u'\0';
    name->length = length;
    return ERROR_SUCCESS;
}

int32_t RegistryWin32::OpenSubkey(RegistryKey parent, const WideKeyName& name, RegistryKey* key) {
    WideName wide(name);
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExW(AsKey(parent), wide.text, 0, KEY_ALL_ACCESS, &opened);
    *key = result == ERROR_SUCCESS ? opened : nullptr;
    return result;
}

int32_t RegistryWin32::DeleteSubkey(RegistryKey parent, const WideKeyName& name) {
    WideName wide(name);
    return RegDeleteKeyW(AsKey(parent), wide.text);
}

}  // namespace velmora::server
