#include "server/RegistryWin32.h"

#include <windows.h>

namespace velmora::server {
namespace {

HKEY AsKey(RegistryKey key) { return static_cast<HKEY>(key); }

// The default value is the one without a name.
const char* ValueName(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

RegistryKey RegistryWin32::Root() { return HKEY_CLASSES_ROOT; }

int32_t RegistryWin32::OpenKey(RegistryKey parent, const std::string& name, RegistryKey* key) {
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExA(AsKey(parent), name.c_str(), 0, KEY_ALL_ACCESS, &opened);
    *key = result == ERROR_SUCCESS ? opened : nullptr;
    return result;
}

int32_t RegistryWin32::CreateKey(RegistryKey parent, const std::string& name, RegistryKey* key) {
    HKEY created = nullptr;
    LONG result = RegCreateKeyExA(AsKey(parent), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &created, nullptr);
    *key = result == ERROR_SUCCESS ? created : nullptr;
    return result;
}

void RegistryWin32::CloseKey(RegistryKey key) { RegCloseKey(AsKey(key)); }

int32_t RegistryWin32::SetStringValue(RegistryKey key, const std::string& name, const std::string& text) {
    if (text.size() >= MAXDWORD) return ERROR_INVALID_PARAMETER;
    return RegSetValueExA(AsKey(key), ValueName(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

int32_t RegistryWin32::DeleteValue(RegistryKey key, const std::string& name) {
    return RegDeleteValueA(AsKey(key), ValueName(name));
}

int32_t RegistryWin32::DeleteKey(RegistryKey parent, const std::string& name) {
    return RegDeleteKeyA(AsKey(parent), name.c_str());
}

int32_t RegistryWin32::HasSubkeys(RegistryKey key, bool* hasSubkeys) {
    DWORD subkeys = 0;
    LONG result = RegQueryInfoKeyA(AsKey(key), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_SUCCESS) *hasSubkeys = subkeys != 0;
    return result;
}

int32_t RegistryWin32::EnumSubkey(RegistryKey key, uint32_t index, std::string* name) {
    char buffer[256];  // a key name has at most 255 characters
    DWORD length = sizeof buffer;
    LONG result = RegEnumKeyExA(AsKey(key), index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_SUCCESS) name->assign(buffer, length);
    return result;
}

}  // namespace velmora::server
