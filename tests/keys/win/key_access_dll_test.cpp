// Velmora.DLL with the key setting as "velmora key set" writes it: a settings key with a
// protected list of its own (SYSTEM, Administrators, one reader). The module reads the key
// and round-trips texts as before; and when the key's list refuses this process the key
// (Wine checks a key's list against the process's token, as Windows does), Encrypt and
// Decrypt answer E_ACCESSDENIED with a null output, and a later call that may read the key
// works. Each test runs in a private HKLM (KeySettingSandbox).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <sddl.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "keys/win/KeyAccess.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/reference_cipher.h"
#include "tests/support/win/reliability_client.h"
#include "tests/support/win/server_module.h"

namespace velmora::test {
namespace {

// The SID text of the account this process runs as.
std::wstring OwnSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    BYTE buffer[512];
    DWORD size = 0;
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// Puts a list given as a descriptor text on the settings key (its owner, Administrators, may
// always do so), as another tool would.
LONG PlantList(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return static_cast<LONG>(GetLastError());
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra\\Velmora", 0, WRITE_DAC | KEY_WOW64_64KEY, &key);
    if (error == ERROR_SUCCESS) {
        error = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
        RegCloseKey(key);
    }
    LocalFree(descriptor);
    return error;
}

class ProtectedKeySetting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(module.Handle(), nullptr);
        const std::string setting = TestCipherKeySetting();
        const auto reader = keys::LookUpAccount("NETWORK SERVICE");
        ASSERT_TRUE(reader.has_value());
        keys::SettingsKey key;
        ASSERT_EQ(keys::SetKeySetting(key, reinterpret_cast<const unsigned char*>(setting.data()), setting.size(),
                                     {reader->sid}),
                  S_OK);
        keys::AccessList list;
        ASSERT_EQ(key.ReadList(list), S_OK);
        ASSERT_TRUE(list.isProtected);
        ASSERT_EQ(list.entries.size(), 3u);
        IClassFactory* factory = module.Factory(kVelmoraClassId);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(factory->CreateInstance(nullptr, kVelmoraInterfaceId, reinterpret_cast<void**>(&object)), S_OK);
        factory->Release();
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        if (object) object->Release();
        // A list that leaves Administrators out would keep the sandbox from deleting the key.
        EXPECT_EQ(PlantList(L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)"), ERROR_SUCCESS);
    }

    KeySettingSandbox sandbox;  // before the module: the module's key is read from it
    ServerModule module;
    IVelmoraClient* object = nullptr;
};

TEST_F(ProtectedKeySetting, TheModuleRoundTripsWithIt) {
    for (const wchar_t* text : {L"a text of two blocks and a tail, 40 b", L"sixteen letters!", L"short"}) {
        Bstr input(text);
        Bstr cipherText;
        ASSERT_EQ(object->Encrypt(input.get(), cipherText.out()), S_OK) << text;
        EXPECT_EQ(std::wstring(cipherText.get(), SysStringLen(cipherText.get())), ReferenceCipherText(text));
        Bstr back;
        ASSERT_EQ(object->Decrypt(cipherText.get(), back.out()), S_OK);
        EXPECT_EQ(std::wstring(back.get(), SysStringLen(back.get())), text);
    }
}

// The registry checks the list against this process's token for real: this process runs as
// a user who is in Administrators (as under Wine, and as an elevated administrator), so a
// list that leaves out both the user and Administrators, or denies the user, refuses it the
// key; Encrypt and Decrypt then answer E_ACCESSDENIED with a null output and encipher
// nothing, and a refusal is not remembered: once the list lets the user read, the same
// object works. Wine keeps a key's list only for the life of its wineserver, so each case
// sets the list it needs here.
TEST_F(ProtectedKeySetting, AListThatLeavesTheCallerOutRefusesItTheKey) {
    const std::wstring user = OwnSid();
    ASSERT_FALSE(user.empty());
    const std::wstring own = L"(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
    struct Case {
        const char* what;
        std::wstring list;
        HRESULT expected;
    };
    const Case cases[] = {
        {"SYSTEM alone", L"D:P(A;CI;KA;;;SY)", E_ACCESSDENIED},
        {"SYSTEM and a reader of another account", L"D:P(A;CI;KA;;;SY)(A;;CC;;;NS)", E_ACCESSDENIED},
        {"the user may only set values", L"D:P(A;CI;KA;;;SY)(A;;DC;;;" + user + L")", E_ACCESSDENIED},
        {"the user allowed to read", L"D:P(A;CI;KA;;;SY)(A;;KR;;;" + user + L")", S_OK},
        {"the user allowed generic execute", L"D:P(A;CI;KA;;;SY)(A;;GX;;;" + user + L")", S_OK},
        {"the user denied, Administrators allowed", L"D:P(D;;CC;;;" + user + L")" + own, E_ACCESSDENIED},
        {"the list key set writes", L"D:P" + own + L"(A;;CC;;;NS)", S_OK},
    };
    static_assert(E_ACCESSDENIED == static_cast<HRESULT>(0x80070005), "E_ACCESSDENIED");
    for (const Case& c : cases) {
        ASSERT_EQ(PlantList(c.list), ERROR_SUCCESS) << c.what;
        Bstr input(L"a text of two blocks and a tail, 40 b");
        BSTR output = reinterpret_cast<BSTR>(static_cast<uintptr_t>(1));
        EXPECT_EQ(object->Encrypt(input.get(), &output), c.expected) << c.what;
        if (c.expected == S_OK) {
            EXPECT_EQ(std::wstring(output, SysStringLen(output)), ReferenceCipherText(input.get())) << c.what;
            SysFreeString(output);
        } else {
            EXPECT_EQ(output, nullptr) << c.what;
            output = reinterpret_cast<BSTR>(static_cast<uintptr_t>(1));
            EXPECT_EQ(object->Decrypt(input.get(), &output), c.expected) << c.what;
            EXPECT_EQ(output, nullptr) << c.what;
        }
        // A key read is kept: a fresh module reads it again under the next list.
        object->Release();
        object = nullptr;
        module.Unload();
        module.Load();
        ASSERT_NE(module.Handle(), nullptr);
        IClassFactory* factory = module.Factory(kVelmoraClassId);
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateInstance(nullptr, kVelmoraInterfaceId, reinterpret_cast<void**>(&object)), S_OK);
        factory->Release();
    }
}

TEST_F(ProtectedKeySetting, ARefusalIsNotRemembered) {
    ASSERT_EQ(PlantList(L"D:P(A;CI;KA;;;SY)"), ERROR_SUCCESS);
    Bstr input(L"sixteen letters!");
    BSTR output = nullptr;
    EXPECT_EQ(object->Encrypt(input.get(), &output), E_ACCESSDENIED);
    EXPECT_EQ(output, nullptr);
    ASSERT_EQ(PlantList(L"D:P(A;CI;KA;;;SY)(A;;CC;;;" + OwnSid() + L")"), ERROR_SUCCESS);
    Bstr cipherText;
    ASSERT_EQ(object->Encrypt(input.get(), cipherText.out()), S_OK);
    EXPECT_EQ(std::wstring(cipherText.get(), SysStringLen(cipherText.get())), ReferenceCipherText(L"sixteen letters!"));
    ASSERT_EQ(PlantList(L"D:P(A;CI;KA;;;SY)"), ERROR_SUCCESS);
    Bstr again;
    EXPECT_EQ(object->Encrypt(input.get(), again.out()), S_OK) << "a key read is kept for the life of the process";
}

}  // namespace
}  // namespace velmora::test
