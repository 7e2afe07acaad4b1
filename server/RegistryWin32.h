// The real registry behind RegistryAccess: HKEY_CLASSES_ROOT of the calling process (in
// its own registry view, and as RegOverridePredefKey may have redirected it), through the
// single-byte registry functions. Keys are opened and created with full access, created
// non-volatile; values are written as REG_SZ with their terminating NUL.
#pragma once

#include "server/RegistryAccess.h"

namespace velmora::server {

class RegistryWin32 final : public RegistryAccess {
public:
    RegistryKey Root() override;
    int32_t OpenKey(RegistryKey parent, const std::string& name, RegistryKey* key) override;
    int32_t CreateKey(RegistryKey parent, const std::string& name, RegistryKey* key) override;
    void CloseKey(RegistryKey key) override;
    int32_t SetStringValue(RegistryKey key, const std::string& name, const std::string& text) override;
    int32_t DeleteValue(RegistryKey key, const std::string& name) override;
    int32_t DeleteKey(RegistryKey parent, const std::string& name) override;
    int32_t HasSubkeys(RegistryKey key, bool* hasSubkeys) override;
    int32_t EnumSubkey(RegistryKey key, uint32_t index, std::string* name) override;
};

}  // namespace velmora::server
