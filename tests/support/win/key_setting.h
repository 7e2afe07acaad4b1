// Test helpers for the CipherKey setting (key store and service edge tests).
//
// KeySettingSandbox redirects HKEY_LOCAL_MACHINE, for this process only, to a fresh key
// of its own (RegOverridePredefKey), so a test can write, corrupt and delete the setting
// without touching the prefix's real one or racing other test processes. It forgets the
// kept service key on entry and on exit.
//
// InstallTestCipherKey writes the shared test setting (TestCipherKeySetting(): the
// 256-letter deployment key of the first code page 1252 vector in
// tests/data/service/vectors.txt) into the real HKLM of the build's Wine prefix, for tests
// that load the module and call Encrypt or Decrypt. Every caller writes the same setting.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace velmora::test {

// The key setting of the first code page 1252 vector: 256 upper-case letters.
std::string TestCipherKeySetting();

// S_OK once the real setting holds TestCipherKeySetting().
HRESULT InstallTestCipherKey();

class KeySettingSandbox {
public:
    KeySettingSandbox();
    ~KeySettingSandbox();
    KeySettingSandbox(const KeySettingSandbox&) = delete;
    KeySettingSandbox& operator=(const KeySettingSandbox&) = delete;

    // Writes the setting value as given: any registry type, any bytes (no protection).
    void WriteRawValue(DWORD type, const std::vector<BYTE>& data);
    // Deletes the setting value (the key remains).
    void DeleteValue();
    // The stored value's bytes; empty when there is none.
    std::vector<BYTE> ReadRawValue();

private:
    HKEY m_root = nullptr;
    std::wstring m_path;
};

// DPAPI machine-scope protection of `bytes`, made here without the key store.
std::vector<BYTE> ProtectForTest(const std::string& bytes);

// Bytes of a hex text ("-" is empty), and the lines of a vectors file with their fields.
std::string FromHex(const std::string& hex);
struct ServiceVector {
    std::string cls;
    std::string setting;
    std::string text;
    std::string cipherText;
};
std::vector<ServiceVector> ReadServiceVectors();

// Wide text from bytes in the given code page (MultiByteToWideChar).
std::wstring WideFromCodePage(UINT codePage, const std::string& bytes);

}  // namespace velmora::test
