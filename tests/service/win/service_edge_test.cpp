// The COM edge of the text service: BSTR in and out through the ANSI code page (1252 in
// the test prefix), the key from the key store, and the HRESULTs of every failure. The
// setting lives in a private HKLM (KeySettingSandbox), one per test process.
#include "service/win/ServiceEdge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/TextCipher.h"
#include "keys/win/KeyStore.h"
#include "support/ModuleState.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/platform_edge.h"

namespace {

using velmora::service::ServiceDecrypt;
using velmora::service::ServiceEncrypt;
using velmora::test::KeySettingSandbox;

// A BSTR owned by the test.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::wstring& text) : m_b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return m_b; }
    BSTR* out() {
        SysFreeString(m_b);
        m_b = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1234));  // must be overwritten
        return &m_b;
    }
    std::wstring text() const { return std::wstring(m_b, SysStringLen(m_b)); }

private:
    BSTR m_b = nullptr;
};

using Operation = HRESULT (*)(BSTR, BSTR*);

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string Setting16(const std::string& setting) { return setting.substr(0, 16); }

class ServiceEdge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 1252u) << "the test prefix runs with the Western code page";
        UseSetting(velmora::test::TestCipherKeySetting());
    }
    void UseSetting(const std::string& setting) {
        ASSERT_EQ(velmora::keys::WriteCipherKeySetting(reinterpret_cast<const unsigned char*>(setting.data()), setting.size()),
                  S_OK);
    }
    // Runs an operation that must succeed and returns its text.
    static std::wstring RunOn(Operation operation, BSTR input) {
        Bstr output;
        EXPECT_EQ(operation(input, output.out()), S_OK);
        EXPECT_NE(output.get(), nullptr);
        return output.get() ? output.text() : std::wstring();
    }
    static std::wstring Run(Operation operation, const std::wstring& input) {
        Bstr in(input);
        return RunOn(operation, in.get());
    }
    // Runs an operation that must fail with `expected` and leave the output null.
    static void Refused(Operation operation, const std::wstring& input, HRESULT expected) {
        Bstr in(input);
        Bstr output;
        EXPECT_EQ(operation(in.get(), output.out()), expected);
        EXPECT_EQ(output.get(), nullptr);
    }

    KeySettingSandbox sandbox;
};

TEST_F(ServiceEdge, SharedVectorsAgree) {
    int checked = 0;
    for (const auto& v : velmora::test::ReadServiceVectors()) {
        if (v.cls != "1252") continue;
        UseSetting(v.setting);
        const std::wstring text = velmora::test::WideFromCodePage(1252, v.text);
        EXPECT_EQ(Run(ServiceEncrypt, text), Wide(v.cipherText)) << v.cipherText;
        EXPECT_EQ(Run(ServiceDecrypt, Wide(v.cipherText)), text) << v.cipherText;
        ++checked;
    }
    EXPECT_GE(checked, 15);
}

TEST_F(ServiceEdge, NullAndEmptyInputGiveEmptyAllocatedString) {
    for (Operation operation : {ServiceEncrypt, ServiceDecrypt}) {
        Bstr empty(L"");
        for (BSTR input : {static_cast<BSTR>(nullptr), empty.get()}) {
            Bstr output;
            ASSERT_EQ(operation(input, output.out()), S_OK);
            ASSERT_NE(output.get(), nullptr);
            EXPECT_EQ(SysStringLen(output.get()), 0u);
        }
    }
}

TEST_F(ServiceEdge, ShortTextIsOnlyEncoded) {
    EXPECT_EQ(Run(ServiceEncrypt, L"abc"), L"YWJj");
    EXPECT_EQ(Run(ServiceDecrypt, L"YWJj"), L"abc");
}

TEST_F(ServiceEdge, InputEndsAtItsFirstNul) {
    EXPECT_EQ(Run(ServiceEncrypt, std::wstring(L"abc\0def", 7)), L"YWJj");
    const std::wstring cipherText = Run(ServiceEncrypt, L"a text of over sixteen bytes");
    EXPECT_EQ(Run(ServiceDecrypt, cipherText + std::wstring(L"\0QUJD", 5)), L"a text of over sixteen bytes");
}

TEST_F(ServiceEdge, NullOutputIsRefused) {
    Bstr input(L"abc");
    EXPECT_EQ(ServiceEncrypt(input.get(), nullptr), E_POINTER);
    EXPECT_EQ(ServiceDecrypt(input.get(), nullptr), E_POINTER);
}

TEST_F(ServiceEdge, LimitsAreInAnsiBytesAndNeverTruncate) {
    const std::wstring full(4096, L'\u00e9');  // one byte each in code page 1252
    const std::wstring cipherText = Run(ServiceEncrypt, full);
    EXPECT_EQ(cipherText.size(), 4u * 1366);
    EXPECT_EQ(Run(ServiceDecrypt, cipherText), full);
    Refused(ServiceEncrypt, std::wstring(4097, L'x'), E_INVALIDARG);
    Refused(ServiceEncrypt, std::wstring(4096, L'x') + L"\u20ac", E_INVALIDARG);
    // 5464 characters without padding decode to 4098 bytes.
    Refused(ServiceDecrypt, std::wstring(5464, L'Q'), E_INVALIDARG);
}

TEST_F(ServiceEdge, CharactersOutsideTheCodePageAreReplaced) {
    const std::wstring cipherText = Run(ServiceEncrypt, L"\u4e00\u3042 and \u20ac");
    EXPECT_EQ(Run(ServiceDecrypt, cipherText), L"?? and \u20ac");
    EXPECT_EQ(Run(ServiceEncrypt, L"\u4e00"), Run(ServiceEncrypt, L"?"));
}

TEST_F(ServiceEdge, MisplacedPadGivesEmptyText) {
    for (const wchar_t* text : {L"=", L"Y=", L"YWJj="}) EXPECT_EQ(Run(ServiceDecrypt, text), L"") << text;
}

TEST_F(ServiceEdge, SixteenLettersOfTheSettingDecide) {
    const std::string letters = velmora::test::TestCipherKeySetting();
    ASSERT_EQ(letters.size(), 256u);
    const std::wstring texts[] = {L"0123456789abcdef", L"A longer text that spans three blocks of sixteen bytes."};
    std::wstring long256[2], short16[2];
    for (int i = 0; i < 2; ++i) long256[i] = Run(ServiceEncrypt, texts[i]);
    UseSetting(Setting16(letters));
    for (int i = 0; i < 2; ++i) short16[i] = Run(ServiceEncrypt, texts[i]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(long256[i], short16[i]);
        EXPECT_EQ(Run(ServiceDecrypt, long256[i]), texts[i]);
    }
    UseSetting(letters.substr(1, 16));
    EXPECT_NE(Run(ServiceEncrypt, texts[0]), long256[0]) << "another key gives another ciphertext";
}

TEST_F(ServiceEdge, KeyProblemsFailTheCallWithNullOutput) {
    sandbox.DeleteValue();
    velmora::keys::ForgetServiceKey();
    Refused(ServiceEncrypt, L"abc", NTE_NO_KEY);
    Refused(ServiceDecrypt, L"YWJj", NTE_NO_KEY);
    sandbox.WriteRawValue(REG_BINARY, velmora::test::ProtectForTest("fifteen letters"));
    Refused(ServiceEncrypt, L"abc", NTE_BAD_KEY);  // a failed read is not remembered
    Refused(ServiceDecrypt, L"YWJj", NTE_BAD_KEY);
    UseSetting(velmora::test::TestCipherKeySetting());
    EXPECT_EQ(Run(ServiceEncrypt, L"abc"), L"YWJj");
}

// The input is converted, its length checked and (Decrypt) decoded before the key is
// read: without a key, what the input alone decides comes out as it would with one, and
// only a call that needs the key fails for the key.
TEST_F(ServiceEdge, InputIsCheckedBeforeTheKeyIsRead) {
    sandbox.DeleteValue();
    velmora::keys::ForgetServiceKey();
    struct Case {
        Operation operation;
        std::wstring input;
        HRESULT expected;
    };
    const Case cases[] = {
        {ServiceEncrypt, std::wstring(4097, L'x'), E_INVALIDARG},
        {ServiceEncrypt, std::wstring(100000, L'x'), E_INVALIDARG},
        {ServiceEncrypt, std::wstring(4096, L'x') + L"\u20ac", E_INVALIDARG},
        {ServiceDecrypt, std::wstring(5464, L'Q'), E_INVALIDARG},  // decodes to 4098 bytes
        {ServiceDecrypt, L"=", S_OK},                                // a misplaced "=": empty text
        {ServiceDecrypt, L"YWJj=", S_OK},
        {ServiceEncrypt, std::wstring(4096, L'x'), NTE_NO_KEY},
        {ServiceEncrypt, L"abc", NTE_NO_KEY},
        {ServiceEncrypt, L"", NTE_NO_KEY},
        {ServiceDecrypt, L"YWJj", NTE_NO_KEY},
        {ServiceDecrypt, L"", NTE_NO_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.operation == ServiceEncrypt ? "Encrypt" : "Decrypt") << " of "
                                          << c.input.size() << " characters");
        if (c.expected == S_OK) {
            EXPECT_EQ(Run(c.operation, c.input), L"");
        } else {
            Refused(c.operation, c.input, c.expected);
        }
    }
}

// Texts of characters below U+0080 are copied, not converted: at the copy's edges (the
// lengths around a block and the working buffer, a NUL inside, one other character at the
// start, middle or end, U+007F and U+0080) every result is the platform conversion's.
// The other characters: one whose byte is its own low byte (U+00E9, 0xE9 in 1252) and one
// whose byte is not (U+20AC, 0x80), so a copy taken for either shows in the ciphertext.
TEST_F(ServiceEdge, AsciiCopyGivesThePlatformConversionsResults) {
    for (const wchar_t other : {L'\u00e9', L'\u20ac'}) {
        const std::vector<velmora::test::EdgeText> texts = velmora::test::AsciiEdgeTexts(other);
        EXPECT_GE(velmora::test::CompareEdgeWithPlatform(texts, velmora::test::TestCipherKeySetting(), other),
                  3 * static_cast<int>(texts.size()));
    }
}

TEST_F(ServiceEdge, CallerModuleStateIsBackAfterEveryExit) {
    velmora::support::ModuleState callers;
    velmora::support::ModuleStateGuard guard(callers);
    EXPECT_EQ(Run(ServiceEncrypt, L"abc"), L"YWJj");
    EXPECT_EQ(velmora::support::CurrentModuleState(), &callers);
    Refused(ServiceEncrypt, std::wstring(4097, L'x'), E_INVALIDARG);
    EXPECT_EQ(velmora::support::CurrentModuleState(), &callers);
}

}  // namespace
