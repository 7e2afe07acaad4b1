// An open registry key, closed when it goes: the handle of RegOpenKeyExW, RegCreateKeyExW
// and the like is written through Out().
#pragma once

#include <windows.h>

namespace velmora::support {

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

}  // namespace velmora::support
