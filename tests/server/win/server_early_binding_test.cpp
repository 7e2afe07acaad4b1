// Early-bound Encrypt and Decrypt: the functions at slots 7 and 8 of every IVelmora table
// (standalone and contained in an aggregate) run the text service and give the
// ciphertexts of the shared service vectors, the same as the service itself gives.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/VelmoraIdl.h"
#include "service/win/ServiceEdge.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/server_module.h"
#include "tests/support/win/server_outer.h"

namespace velmora::test {
namespace {

using TextMethod = HRESULT(STDMETHODCALLTYPE*)(IVelmora*, BSTR, BSTR*);
constexpr int kEncryptSlot = 7;
constexpr int kDecryptSlot = 8;

// Calls the function at `slot` of the object's table directly, as an early-bound client
// compiled against the table layout does.
std::wstring CallSlot(IVelmora* object, int slot, const std::wstring& input, HRESULT expected = S_OK) {
    auto* table = *reinterpret_cast<void***>(object);
    auto method = reinterpret_cast<TextMethod>(table[slot]);
    BSTR in = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    BSTR out = nullptr;
    EXPECT_EQ(method(object, in, &out), expected);
    SysFreeString(in);
    std::wstring result = out ? std::wstring(out, SysStringLen(out)) : std::wstring();
    if (expected == S_OK) {
        EXPECT_NE(out, nullptr);
    }
    SysFreeString(out);
    return result;
}

std::wstring CallService(HRESULT (*operation)(BSTR, BSTR*), const std::wstring& input) {
    BSTR in = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    BSTR out = nullptr;
    EXPECT_EQ(operation(in, &out), S_OK);
    SysFreeString(in);
    std::wstring result = out ? std::wstring(out, SysStringLen(out)) : std::wstring();
    SysFreeString(out);
    return result;
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class EarlyBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 1252u) << "the vectors used here are code page 1252 texts";
        ASSERT_EQ(InstallTestCipherKey(), S_OK);
        const std::string key = TestCipherKeySetting().substr(0, 16);
        for (const ServiceVector& v : ReadServiceVectors()) {
            if (v.cls == "1252" && v.setting.substr(0, 16) == key) vectors.push_back(v);
        }
        ASSERT_FALSE(vectors.empty());
        factory = module.Factory(CLSID_Velmora);
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        if (factory) factory->Release();
    }

    void ExpectVectors(IVelmora* object) {
        for (const ServiceVector& v : vectors) {
            const std::wstring text = WideFromCodePage(1252, v.text);
            const std::wstring cipherText = Wide(v.cipherText);
            const std::wstring encrypted = CallSlot(object, kEncryptSlot, text);
            EXPECT_EQ(encrypted, cipherText);
            EXPECT_EQ(encrypted, CallService(service::ServiceEncrypt, text));
            // Decrypt ends at the first zero byte of the text.
            const std::wstring expected = text.substr(0, text.find(L'\0'));
            EXPECT_EQ(CallSlot(object, kDecryptSlot, cipherText), expected);
            EXPECT_EQ(CallService(service::ServiceDecrypt, cipherText), expected);
        }
    }

    ServerModule module;
    IClassFactory* factory = nullptr;
    std::vector<ServiceVector> vectors;
};

TEST_F(EarlyBindingTest, StandaloneObjectRunsTheService) {
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &out), S_OK);
    auto* object = static_cast<IVelmora*>(out);
    ExpectVectors(object);
    // The slots are the interface's own methods, and the object keeps no state between calls.
    BSTR input = SysAllocString(L"early bound");
    BSTR first = nullptr, second = nullptr;
    EXPECT_EQ(object->Encrypt(input, &first), S_OK);
    EXPECT_EQ(object->Encrypt(input, &second), S_OK);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::wstring(first), std::wstring(second));
    EXPECT_EQ(CallSlot(object, kEncryptSlot, L"early bound"), std::wstring(first));
    SysFreeString(input);
    SysFreeString(first);
    SysFreeString(second);
    EXPECT_EQ(object->Encrypt(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(object->Release(), 0u);
}

TEST_F(EarlyBindingTest, ContainedObjectRunsTheService) {
    TestOuter outer;
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), S_OK);
    outer.inner = static_cast<IUnknown*>(out);
    void* contained = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IVelmora, &contained), S_OK);
    ExpectVectors(static_cast<IVelmora*>(contained));
    EXPECT_EQ(outer.references, 2);  // the calls took and left no references
    static_cast<IVelmora*>(contained)->Release();
    EXPECT_EQ(outer.inner->Release(), 0u);
}

}  // namespace
}  // namespace velmora::test
