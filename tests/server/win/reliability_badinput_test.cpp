// The bad-input table of the component, end to end through Velmora.DLL: each row is an
// input that a client may hand to an object (early bound through IVelmora and late bound
// through IDispatch), to a module whose key setting is unusable, or to registration, and
// what the component answers. Every row also checks that nothing is written where it must
// not be (the caller's input string, the out pointer of a refused call) and nothing is
// lost. docs/reliability.md lists the same rows with the tests that show them.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/Base64.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/reference_cipher.h"
#include "tests/support/win/reliability_client.h"

namespace velmora::test {
namespace {

enum class Method { Encrypt, Decrypt };

// What a successful call must give.
enum class Expect {
    Refused,           // the row's HRESULT, *output null
    Empty,             // S_OK and an allocated empty string
    Exactly,           // S_OK and `expected`
    RoundTrip,         // Encrypt S_OK, and Decrypt of its result gives `expected`
    AtMost4096,        // S_OK and a string of at most 4096 characters (meaningless text)
};

struct Row {
    const char* name;
    Method method;
    std::function<std::wstring()> input;  // ignored when nullInput
    bool nullInput;
    Expect expect;
    HRESULT refusal;                      // for Expect::Refused
    std::function<std::wstring()> expected;
};

// Rows print as their names in the test output.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

// The Base64 text of n bytes of value b: a ciphertext that decodes to n bytes.
std::wstring CipherTextOfBytes(size_t n, unsigned char b) {
    std::vector<unsigned char> bytes(n, b);
    int32_t count = 0;
    char* text = Base64Encode(bytes.data(), static_cast<int32_t>(n), &count);
    std::wstring wide(text, text + count);
    std::free(text);
    return wide;
}

// What the ANSI code page makes of a text: to bytes and back (the platform's own answer).
std::wstring ThroughCodePage(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    int m = MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, nullptr, 0);
    std::wstring back(static_cast<size_t>(m), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, back.data(), m);
    return back;
}

std::wstring Text(const wchar_t* text) { return text; }

std::vector<Row> Rows() {
    auto in = [](std::wstring t) { return [t] { return t; }; };
    const std::wstring nulText(L"abc\0def", 7);
    const std::wstring lonelyHigh = std::wstring(1, static_cast<wchar_t>(0xD800)) + L"abc";
    const std::wstring lonelyLow = L"abc" + std::wstring(1, static_cast<wchar_t>(0xDC00));
    const std::wstring outsideCodePage = L"\u4e2d\u6587 \u0100 \u20ac";
    return {
        {"null_bstr_encrypt", Method::Encrypt, nullptr, true, Expect::Empty, S_OK, nullptr},
        {"null_bstr_decrypt", Method::Decrypt, nullptr, true, Expect::Empty, S_OK, nullptr},
        {"empty_bstr_encrypt", Method::Encrypt, in(L""), false, Expect::Empty, S_OK, nullptr},
        {"empty_bstr_decrypt", Method::Decrypt, in(L""), false, Expect::Empty, S_OK, nullptr},
        {"text_4095_bytes", Method::Encrypt, [] { return Repeat(L'a', 4095); }, false, Expect::RoundTrip, S_OK,
         [] { return Repeat(L'a', 4095); }},
        {"text_4096_bytes", Method::Encrypt, [] { return Repeat(L'b', 4096); }, false, Expect::RoundTrip, S_OK,
         [] { return Repeat(L'b', 4096); }},
        {"text_4097_bytes", Method::Encrypt, [] { return Repeat(L'c', 4097); }, false, Expect::Refused,
         E_INVALIDARG, nullptr},
        {"text_1000000_bytes", Method::Encrypt, [] { return Repeat(L'd', 1000000); }, false, Expect::Refused,
         E_INVALIDARG, nullptr},
        {"ciphertext_of_4096_bytes", Method::Decrypt, [] { return CipherTextOfBytes(4096, 0x41); }, false,
         Expect::AtMost4096, S_OK, nullptr},
        {"ciphertext_of_4097_bytes", Method::Decrypt, [] { return CipherTextOfBytes(4097, 0x41); }, false,
         Expect::Refused, E_INVALIDARG, nullptr},
        {"ciphertext_of_1000000_characters", Method::Decrypt, [] { return Repeat(L'A', 1000000); }, false,
         Expect::Refused, E_INVALIDARG, nullptr},
        {"non_base64_only", Method::Decrypt, in(L"!!!***###...---___"), false, Expect::Empty, S_OK, nullptr},
        {"non_base64_mixed", Method::Decrypt, in(L"h\u00e9llo, w\u00f6rld?"), false, Expect::AtMost4096, S_OK,
         nullptr},
        {"non_base64_million_skipped", Method::Decrypt, [] { return Repeat(L'!', 1000000); }, false,
         Expect::Empty, S_OK, nullptr},
        {"pad_alone", Method::Decrypt, in(L"="), false, Expect::Empty, S_OK, nullptr},
        {"pad_after_one_character", Method::Decrypt, in(L"Y="), false, Expect::Empty, S_OK, nullptr},
        {"pad_after_a_group", Method::Decrypt, in(L"YWJj="), false, Expect::Empty, S_OK, nullptr},
        {"embedded_nul_encrypt", Method::Encrypt, in(nulText), false, Expect::Exactly, S_OK, [] { return Text(L"YWJj"); }},
        {"embedded_nul_decrypt", Method::Decrypt, in(std::wstring(L"YWJj\0QUJD", 9)), false, Expect::Exactly, S_OK,
         [] { return Text(L"abc"); }},
        {"unpaired_high_surrogate", Method::Encrypt, in(lonelyHigh), false, Expect::RoundTrip, S_OK,
         [lonelyHigh] { return ThroughCodePage(lonelyHigh); }},
        {"unpaired_low_surrogate", Method::Encrypt, in(lonelyLow), false, Expect::RoundTrip, S_OK,
         [lonelyLow] { return ThroughCodePage(lonelyLow); }},
        {"outside_the_code_page", Method::Encrypt, in(outsideCodePage), false, Expect::RoundTrip, S_OK,
         [outsideCodePage] { return ThroughCodePage(outsideCodePage); }},
    };
}

// The object is made in SetUp, per test: a failure in SetUpTestSuite is reported as skipped
// tests, not as failed ones.
class BadInput : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(RegisterModuleAndKey());
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        m_initialized = true;
        ASSERT_EQ(CoCreateInstance(kVelmoraClassId, nullptr, CLSCTX_INPROC_SERVER, kVelmoraInterfaceId,
                                   reinterpret_cast<void**>(&s_object)),
                  S_OK);
    }
    void TearDown() override {
        if (s_object) s_object->Release();
        s_object = nullptr;
        if (m_initialized) CoUninitialize();
    }

    bool m_initialized = false;

    static HRESULT Early(Method method, BSTR input, BSTR* output) {
        return method == Method::Encrypt ? s_object->Encrypt(input, output) : s_object->Decrypt(input, output);
    }

    static IVelmoraClient* s_object;
};
IVelmoraClient* BadInput::s_object = nullptr;

// A value that no call may leave in a refused call's out pointer.
BSTR Sentinel() { return reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5EA1ED0)); }

TEST_P(BadInput, EarlyBound) {
    const Row& row = GetParam();
    const std::wstring text = row.nullInput ? std::wstring() : row.input();
    Bstr input;
    if (!row.nullInput) *input.out() = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    BSTR output = Sentinel();
    const HRESULT hr = Early(row.method, input.get(), &output);
    EXPECT_EQ(input.str(), text) << "the caller's string was changed";
    if (row.expect == Expect::Refused) {
        EXPECT_EQ(hr, row.refusal);
        EXPECT_EQ(output, nullptr) << "a refused call must leave a null out pointer";
        if (output != Sentinel()) SysFreeString(output);
        return;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(output, nullptr);
    ASSERT_NE(output, Sentinel());
    Bstr result;
    *result.out() = output;
    switch (row.expect) {
        case Expect::Empty:
            EXPECT_EQ(SysStringLen(result.get()), 0u);
            break;
        case Expect::Exactly:
            EXPECT_EQ(result.str(), row.expected());
            break;
        case Expect::AtMost4096:
            EXPECT_LE(SysStringLen(result.get()), 4096u);
            break;
        case Expect::RoundTrip: {
            Bstr back;
            ASSERT_EQ(s_object->Decrypt(result.get(), back.out()), S_OK);
            EXPECT_EQ(back.str(), row.expected());
            // The ciphertext is that of the text's ANSI form.
            EXPECT_EQ(result.str(), ReferenceCipherText(row.expected()));
            break;
        }
        case Expect::Refused:
            break;
    }
}

// Late bound, the same rows. A refused call comes back as the type information reports a failing member: the
// exception code carries the method's HRESULT and the result stays empty.
TEST_P(BadInput, LateBound) {
    const Row& row = GetParam();
    const std::wstring text = row.nullInput ? std::wstring() : row.input();
    Bstr input;
    if (!row.nullInput) *input.out() = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    VARIANTARG argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = input.get();
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    VARIANT value;
    VariantInit(&value);
    EXCEPINFO exception = {};
    UINT argError = 0;
    const HRESULT hr = s_object->Invoke(row.method == Method::Encrypt ? 1 : 2, IID_NULL, LOCALE_USER_DEFAULT,
                                        DISPATCH_METHOD, &params, &value, &exception, &argError);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    EXPECT_EQ(argument.vt, VT_BSTR);
    EXPECT_EQ(argument.bstrVal, input.get());
    EXPECT_EQ(input.str(), text) << "the caller's string was changed";
    if (row.expect == Expect::Refused) {
        EXPECT_EQ(hr, DISP_E_EXCEPTION);
        EXPECT_EQ(exception.scode, row.refusal);
        // No text comes back. Wine's type information copies the method's null string into
        // the result, which gives a VT_BSTR of length 0 that the caller clears as usual.
        EXPECT_TRUE(value.vt == VT_EMPTY || (value.vt == VT_BSTR && SysStringLen(value.bstrVal) == 0)) << value.vt;
        VariantClear(&value);
        return;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    Bstr result;
    *result.out() = value.bstrVal;
    BSTR early = nullptr;
    ASSERT_EQ(Early(row.method, input.get(), &early), S_OK);
    EXPECT_EQ(result.str(), std::wstring(early, SysStringLen(early))) << "late and early bound differ";
    SysFreeString(early);
    if (row.expect == Expect::RoundTrip) {
        EXPECT_EQ(result.str(), ReferenceCipherText(row.expected()));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A null out pointer (early bound; a late-bound caller has none of its own).
TEST_F(BadInput, NullOutPointerIsRefusedAndTheInputIsUntouched) {
    for (Method method : {Method::Encrypt, Method::Decrypt}) {
        Bstr input(L"YWJj");
        EXPECT_EQ(Early(method, input.get(), nullptr), E_POINTER);
        EXPECT_EQ(input.str(), L"YWJj");
    }
}

// ---- the key setting, through a module instance of its own

// A copy of the module under another file name: a separate module instance, so its kept
// key is its own, and unloading it forgets the key.
class ModuleCopy {
public:
    explicit ModuleCopy(const std::string& name)
        : m_path(std::string(VELMORA_BUILD_DIR) + "\\" + name + "-" + std::to_string(GetCurrentProcessId()) + ".dll") {
        m_copied = CopyFileA(VELMORA_DLL_PATH, m_path.c_str(), FALSE) != 0;
    }
    ~ModuleCopy() { DeleteFileA(m_path.c_str()); }
    bool copied() const { return m_copied; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_copied = false;
};

// Loads the copy, creates an object through its exports and calls both methods.
struct KeyRowResult {
    HRESULT encrypt = E_FAIL;
    HRESULT decrypt = E_FAIL;
    BSTR encryptOutput = nullptr;
    BSTR decryptOutput = nullptr;
};

KeyRowResult CallThroughCopy(const std::string& path) {
    KeyRowResult r;
    r.encryptOutput = r.decryptOutput = Sentinel();
    ModuleExports e = LoadModuleExports(path.c_str());
    if (!e.module) return r;
    IClassFactory* factory = nullptr;
    IVelmoraClient* object = nullptr;
    if (e.getClassObject(kVelmoraClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
        if (factory->CreateInstance(nullptr, kVelmoraInterfaceId, reinterpret_cast<void**>(&object)) == S_OK) {
            Bstr text(L"a text of over sixteen bytes"), cipherText(L"YWJjZGVmZ2hpamtsbW5vcHFy");
            r.encrypt = object->Encrypt(text.get(), &r.encryptOutput);
            r.decrypt = object->Decrypt(cipherText.get(), &r.decryptOutput);
            object->Release();
        }
        factory->Release();
    }
    FreeLibrary(e.module);
    return r;
}

class BadKey : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(copy.copied()) << GetLastError(); }
    void ExpectRefused(HRESULT expected) {
        KeyRowResult r = CallThroughCopy(copy.path());
        EXPECT_EQ(r.encrypt, expected);
        EXPECT_EQ(r.decrypt, expected);
        EXPECT_EQ(r.encryptOutput, nullptr);
        EXPECT_EQ(r.decryptOutput, nullptr);
    }

    ModuleCopy copy{"VelmoraBadKey"};
    KeySettingSandbox sandbox;  // HKEY_LOCAL_MACHINE of this process is a key of its own
};

TEST_F(BadKey, MissingKeyIsNoKey) { ExpectRefused(NTE_NO_KEY); }

TEST_F(BadKey, ShortKeyIsBadKey) {
    sandbox.WriteRawValue(REG_BINARY, ProtectForTest("fifteen letters"));
    ExpectRefused(NTE_BAD_KEY);
}

TEST_F(BadKey, CorruptedBlobIsBadKeyAndTheNextGoodSettingIsUsed) {
    std::vector<BYTE> blob = ProtectForTest(TestCipherKeySetting());
    for (size_t i = blob.size() / 2; i < blob.size(); i += 7) blob[i] ^= 0x5A;
    sandbox.WriteRawValue(REG_BINARY, blob);
    ExpectRefused(NTE_BAD_KEY);
    // Nothing is remembered of the failure: a good setting works at the next call.
    sandbox.WriteRawValue(REG_BINARY, ProtectForTest(TestCipherKeySetting()));
    KeyRowResult r = CallThroughCopy(copy.path());
    EXPECT_EQ(r.encrypt, S_OK);
    EXPECT_EQ(r.decrypt, S_OK);
    if (r.encrypt == S_OK) {
        EXPECT_EQ(std::wstring(r.encryptOutput, SysStringLen(r.encryptOutput)),
                  ReferenceCipherText(L"a text of over sixteen bytes"));
        SysFreeString(r.encryptOutput);
    }
    if (r.decrypt == S_OK) SysFreeString(r.decryptOutput);
}

TEST_F(BadKey, KeyInTheClearIsBadKey) {
    const std::string setting = TestCipherKeySetting();
    sandbox.WriteRawValue(REG_BINARY, std::vector<BYTE>(setting.begin(), setting.end()));
    ExpectRefused(NTE_BAD_KEY);
}

// ---- registration

// The registry keys below a root, as "PATH" lines, to compare before and after.
void CollectKeys(HKEY root, const std::string& path, std::vector<std::string>* keys) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::string child = path.empty() ? name : path + "\\" + name;
        keys->push_back(child);
        CollectKeys(root, child, keys);
    }
    RegCloseKey(key);
}

// HKEY_CLASSES_ROOT of this process redirected to a fresh key of its own for the test.
class RedirectedClassesRoot {
public:
    // The parent is made non-volatile first: a key created with REG_OPTION_VOLATILE would
    // otherwise also create its missing parents volatile, and nothing non-volatile could be
    // created below them afterwards.
    explicit RedirectedClassesRoot(DWORD options) {
        HKEY parent = nullptr;
        m_ok = RegCreateKeyExA(HKEY_CURRENT_USER, kParent, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &parent, nullptr) == ERROR_SUCCESS;
        m_name = "ClassesRoot-" + std::to_string(GetCurrentProcessId());
        if (m_ok) {
            RegDeleteTreeA(parent, m_name.c_str());
            m_ok = RegCreateKeyExA(parent, m_name.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &m_root,
                                   nullptr) == ERROR_SUCCESS &&
                   RegOverridePredefKey(HKEY_CLASSES_ROOT, m_root) == ERROR_SUCCESS;
            RegCloseKey(parent);
        }
    }
    ~RedirectedClassesRoot() {
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        if (m_root) RegCloseKey(m_root);
        HKEY parent = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kParent, 0, KEY_ALL_ACCESS, &parent) == ERROR_SUCCESS) {
            RegDeleteTreeA(parent, m_name.c_str());
            RegCloseKey(parent);
        }
    }
    bool ok() const { return m_ok; }
    HKEY root() const { return m_root; }

private:
    static constexpr const char* kParent = "Software\\VelmoraReliabilityTests";
    std::string m_name;
    HKEY m_root = nullptr;
    bool m_ok = false;
};

// Renames the copy's resource type "REGISTRY" to "REGISTRX" in its resource directory (a
// length-prefixed UTF-16 name), so that the script resource is not found. Wine's
// UpdateResource does not delete resources, so the file is patched directly.
bool RenameScriptResourceType(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::vector<char> bytes(GetFileSize(file, nullptr));
    DWORD done = 0;
    bool ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
    const char name[] = "\x08\0R\0E\0G\0I\0S\0T\0R\0Y\0";
    const std::string pattern(name, sizeof(name) - 1);
    const size_t at = std::string(bytes.begin(), bytes.end()).find(pattern);
    ok = ok && at != std::string::npos;
    if (ok) {
        const char patched = 'X';
        SetFilePointer(file, static_cast<LONG>(at + pattern.size() - 2), nullptr, FILE_BEGIN);
        ok = WriteFile(file, &patched, 1, &done, nullptr) && done == 1;
    }
    CloseHandle(file);
    return ok;
}

TEST(BadRegistration, MissingScriptResourceFailsAndWritesNothing) {
    ModuleCopy copy("VelmoraNoScript");
    ASSERT_TRUE(copy.copied());
    ASSERT_TRUE(RenameScriptResourceType(copy.path()));
    RedirectedClassesRoot classes(REG_OPTION_NON_VOLATILE);
    ASSERT_TRUE(classes.ok());
    ModuleExports e = LoadModuleExports(copy.path().c_str());
    ASSERT_NE(e.module, nullptr);
    ASSERT_EQ(FindResourceA(e.module, MAKEINTRESOURCEA(102), "REGISTRY"), nullptr) << "the copy still has its script";
    const HRESULT hr = e.registerServer();
    FreeLibrary(e.module);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND)) << Hex(hr);
    std::vector<std::string> keys;
    CollectKeys(classes.root(), "", &keys);
    EXPECT_EQ(keys, std::vector<std::string>()) << "nothing may be written, the type library included";
}

// Under Wine a read-only handle does not stop key creation; a volatile parent does (its
// subkeys must be volatile too), which is how the classes root is made unwritable here.
TEST(BadRegistration, UnwritableClassesRootFailsWithTheRegistrarsErrorAndWritesNothing) {
    RedirectedClassesRoot classes(REG_OPTION_VOLATILE);
    ASSERT_TRUE(classes.ok());
    ModuleExports e = LoadModuleExports(VELMORA_DLL_PATH);
    ASSERT_NE(e.module, nullptr);
    const HRESULT hr = e.registerServer();
    FreeLibrary(e.module);
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    std::vector<std::string> keys;
    CollectKeys(classes.root(), "", &keys);
    EXPECT_EQ(keys, std::vector<std::string>()) << "nothing may be written, the type library included";
}

}  // namespace
}  // namespace velmora::test
