// The ciphertext that the module must give for a text under the shared test key, made
// here by the portable core from the text's ANSI form. Tests that check only a round trip,
// or that one call agrees with another, cannot see a cipher that is wrong in the same way
// both ways; comparing with this can.
#pragma once

#include <windows.h>

#include <string>

#include "service/TextCipher.h"
#include "tests/support/win/key_setting.h"

namespace velmora::test {

inline std::wstring ReferenceCipherText(const std::wstring& text) {
    std::string bytes;
    if (!text.empty()) {
        int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
        bytes.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                            nullptr);
    }
    static const velmora::keys::ServiceKey key = [] {
        const std::string setting = TestCipherKeySetting();
        velmora::keys::ServiceKey k{};
        for (int i = 0; i < velmora::keys::kServiceKeyLength; ++i) k.bytes[i] = static_cast<unsigned char>(setting.at(i));
        return k;
    }();
    const std::string cipherText = service::EncryptText(key, bytes);
    return std::wstring(cipherText.begin(), cipherText.end());
}

}  // namespace velmora::test
