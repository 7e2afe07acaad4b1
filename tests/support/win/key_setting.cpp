#include "tests/support/win/key_setting.h"

#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "keys/win/KeyStore.h"

namespace velmora::test {

std::string TestCipherKeySetting() {
    for (const ServiceVector& v : ReadServiceVectors())
        if (v.cls == "1252") return v.setting;
    throw std::runtime_error("no code page 1252 vector");
}

HRESULT InstallTestCipherKey() {
    const std::string setting = TestCipherKeySetting();
    return velmora::keys::WriteCipherKeySetting(reinterpret_cast<const unsigned char*>(setting.data()), setting.size());
}

namespace {

void Check(LONG error, const char* what) {
    if (error != ERROR_SUCCESS) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(error));
}

const wchar_t kSettingPath[] = L"SOFTWARE\\Ostra\\Velmora";

}  // namespace

KeySettingSandbox::KeySettingSandbox() {
    static LONG counter = 0;
    m_path = L"Software\\VelmoraTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(InterlockedIncrement(&counter));
    Check(RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                          &m_root, nullptr),
          "creating the sandbox");
    // The cryptographic providers are found through HKLM: DPAPI needs their entries in the
    // redirected HKLM too.
    HKEY providers = nullptr;
    Check(RegCreateKeyExW(m_root, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, &providers, nullptr),
          "creating the providers key");
    const LONG copied = RegCopyTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", providers);
    RegCloseKey(providers);
    Check(copied, "copying the providers");
    Check(RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_root), "redirecting HKLM");
    velmora::keys::ForgetServiceKey();
}

KeySettingSandbox::~KeySettingSandbox() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(m_root);
    RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoraTests");  // only once it is empty
    velmora::keys::ForgetServiceKey();
}

void KeySettingSandbox::WriteRawValue(DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
          "creating the setting key");
    const LONG error = RegSetValueExW(key, L"CipherKey", 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    Check(error, "writing the setting");
}

void KeySettingSandbox::DeleteValue() {
    HKEY key = nullptr;
    Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingPath, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
          "opening the setting key");
    const LONG error = RegDeleteValueW(key, L"CipherKey");
    RegCloseKey(key);
    Check(error, "deleting the setting");
}

std::vector<BYTE> KeySettingSandbox::ReadRawValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    DWORD size = 0;
    std::vector<BYTE> data;
    if (RegQueryValueExW(key, L"CipherKey", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        if (RegQueryValueExW(key, L"CipherKey", nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) data.clear();
    }
    RegCloseKey(key);
    return data;
}

std::vector<BYTE> ProtectForTest(const std::string& bytes) {
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
        throw std::runtime_error("CryptProtectData failed");
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

std::string FromHex(const std::string& hex) {
    if (hex == "-") return {};
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<ServiceVector> ReadServiceVectors() {
    std::ifstream file(VELMORA_TEST_DATA_DIR "/service/vectors.txt");
    if (!file) throw std::runtime_error("missing service/vectors.txt");
    std::vector<ServiceVector> vectors;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string cls, setting, text, cipherText;
        fields >> cls >> setting >> text >> cipherText;
        vectors.push_back({cls, FromHex(setting), FromHex(text), cipherText == "-" ? "" : cipherText});
    }
    return vectors;
}

std::wstring WideFromCodePage(UINT codePage, const std::string& bytes) {
    if (bytes.empty()) return {};
    const int size = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], size);
    return wide;
}

}  // namespace velmora::test
