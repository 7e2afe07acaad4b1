// The real registry behind RegistryAccess: HKEY_CLASSES_ROOT of the calling process (in
// its own registry view, and as RegOverridePredefKey may have redirected it). The script's
// keys and values go through the single-byte registry functions; the subkeys of a subtree
// being deleted are enumerated, opened and deleted through the wide ones, so that every
// name is reached exactly. Keys are opened and created with full access, created
// non-volatile; values are written as REG_SZ with their terminating NUL. Allocates nothing.
#pragma once

#include "server/RegistryAccess.h"

namespace velmora::server {

class RegistryWin32 final : public RegistryAccess {
public:
    RegistryKey Root() override;
    int32_t OpenKey(RegistryKey parent, const char* name, RegistryKey* key) override;
    int32_t CreateKey(RegistryKey parent, const char* name, RegistryKey* key) override;
    void CloseKey(RegistryKey key) override;
    int32_t SetStringValue(RegistryKey key, const char* name, const char* text) override;
    int32_t DeleteValue(RegistryKey key, const char* name) override;
    int32_t DeleteKey(RegistryKey parent, const char* name) override;
    int32_t HasSubkeys(RegistryKey key, bool* hasSubkeys) override;
    int32_t EnumSubkey(RegistryKey key, uint32_t index, WideKeyName* name) override;
    int32_t OpenSubkey(RegistryKey parent, const WideKeyName& name, RegistryKey* key) override;
    int32_t DeleteSubkey(RegistryKey parent, const WideKeyName& name) override;
};

}  // namespace velmora::server
