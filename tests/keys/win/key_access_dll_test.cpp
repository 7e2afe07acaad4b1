// Velmora.DLL with the key setting as "velmora key set" writes it: a settings key with a
// protected list of its own (SYSTEM, Administrators, one reader). The module reads the key
// and round-trips texts as before; and when the registry refuses it the key (access denied),
// Encrypt and Decrypt answer E_ACCESSDENIED with a null output, and a later call that may read
// the key works. Wine does not enforce key security, so the refusal is made by replacing the
// module's own imports of the registry functions (the rest of the process is untouched). Each
// test runs in a private HKLM (KeySettingSandbox).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "keys/win/KeyAccess.h"
#include "tests/support/win/import_patch.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/reference_cipher.h"
#include "tests/support/win/reliability_client.h"
#include "tests/support/win/server_module.h"

namespace velmora::test {
namespace {

using OpenKey = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using QueryValue = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
OpenKey g_openKey = nullptr;
QueryValue g_queryValue = nullptr;

// The registry as it answers an account that is not on the settings key's list.
LONG WINAPI OpenKeyDenied(HKEY root, LPCWSTR path, DWORD options, REGSAM access, PHKEY key) {
    if (path != nullptr && std::wcsstr(path, L"Ostra\\Velmora") != nullptr) return ERROR_ACCESS_DENIED;
    return g_openKey(root, path, options, access, key);
}
LONG WINAPI QueryValueDenied(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (name != nullptr && std::wcscmp(name, L"CipherKey") == 0) return ERROR_ACCESS_DENIED;
    return g_queryValue(key, name, reserved, type, data, size);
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
                                     {*reader}),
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

TEST_F(ProtectedKeySetting, AccessDeniedIsEAccessDeniedAndNotRemembered) {
    struct Case {
        const char* what;
        const char* function;
        void* replacement;
        void** original;
    };
    const Case cases[] = {
        {"opening the settings key", "RegOpenKeyExW", reinterpret_cast<void*>(&OpenKeyDenied),
         reinterpret_cast<void**>(&g_openKey)},
        {"reading the CipherKey value", "RegQueryValueExW", reinterpret_cast<void*>(&QueryValueDenied),
         reinterpret_cast<void**>(&g_queryValue)},
    };
    static_assert(E_ACCESSDENIED == static_cast<HRESULT>(0x80070005), "E_ACCESSDENIED");
    for (const Case& c : cases) {
        {
            ImportPatch patch;
            *c.original = patch.Replace(module.Handle(), "advapi32.dll", c.function, c.replacement);
            ASSERT_NE(*c.original, nullptr) << "the module imports " << c.function;
            Bstr input(L"a text of two blocks and a tail, 40 b");
            BSTR output = reinterpret_cast<BSTR>(static_cast<uintptr_t>(1));
            EXPECT_EQ(object->Encrypt(input.get(), &output), E_ACCESSDENIED) << c.what;
            EXPECT_EQ(output, nullptr) << c.what;
            output = reinterpret_cast<BSTR>(static_cast<uintptr_t>(1));
            EXPECT_EQ(object->Decrypt(input.get(), &output), E_ACCESSDENIED) << c.what;
            EXPECT_EQ(output, nullptr) << c.what;
        }
        // Once it may read the key again, the next call reads it.
        Bstr input(L"sixteen letters!");
        Bstr cipherText;
        ASSERT_EQ(object->Encrypt(input.get(), cipherText.out()), S_OK) << c.what;
        EXPECT_EQ(std::wstring(cipherText.get(), SysStringLen(cipherText.get())), ReferenceCipherText(L"sixteen letters!"));
        // The key is kept now: drop the module's copy so that the next case reads again.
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

}  // namespace
}  // namespace velmora::test
