// The service edge under the Korean ANSI code page (949), where a character may take two
// bytes: the text's cp949 bytes are what is enciphered, and the limit counts those bytes.
// Runs in a Wine prefix of its own started with a ko_KR.UTF-8 locale (see
// codepage_tests.cmake); the expected ciphertexts are the 949 vectors of
// tests/data/service/vectors.txt, made with Python's cp949 codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/win/KeyStore.h"
#include "service/win/ServiceEdge.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/platform_edge.h"

namespace {

using velmora::service::ServiceDecrypt;
using velmora::service::ServiceEncrypt;

const wchar_t kKorean[] = L"\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8";  // "Korean text", 13 bytes in cp949
const wchar_t kHangul[] = L"\uD55C";                                  // one syllable, 2 bytes in cp949

// Runs an operation and returns its HRESULT and text; *output is checked against the result.
HRESULT Call(HRESULT (*operation)(BSTR, BSTR*), const std::wstring& input, std::wstring& text) {
    BSTR in = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    BSTR out = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1234));
    const HRESULT hr = operation(in, &out);
    SysFreeString(in);
    if (SUCCEEDED(hr)) {
        EXPECT_NE(out, nullptr);
        text.assign(out, SysStringLen(out));
        SysFreeString(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return hr;
}

class CodePage949 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GetACP(), 949u) << "the locale environment did not reach Wine"; }
    void UseSetting(const std::string& setting) {
        ASSERT_EQ(velmora::keys::WriteCipherKeySetting(reinterpret_cast<const unsigned char*>(setting.data()), setting.size()),
                  S_OK);
    }
    velmora::test::KeySettingSandbox sandbox;
};

TEST_F(CodePage949, KoreanTextsGiveTheCiphertextsOfTheirCp949Bytes) {
    int checked = 0;
    for (const auto& v : velmora::test::ReadServiceVectors()) {
        if (v.cls != "949") continue;
        UseSetting(v.setting);
        const std::wstring text = velmora::test::WideFromCodePage(949, v.text);
        if (checked == 0) {
            EXPECT_EQ(text, kKorean) << "the first 949 vector is the text given here";
        }
        std::wstring result;
        ASSERT_EQ(Call(ServiceEncrypt, text, result), S_OK);
        EXPECT_EQ(result, std::wstring(v.cipherText.begin(), v.cipherText.end()));
        ASSERT_EQ(Call(ServiceDecrypt, result, result), S_OK);
        EXPECT_EQ(result, text);
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

TEST_F(CodePage949, LimitCountsBytesNotCharacters) {
    UseSetting(velmora::test::TestCipherKeySetting());
    std::wstring full;
    for (int i = 0; i < 2048; ++i) full += kHangul;  // 4096 bytes
    std::wstring result;
    ASSERT_EQ(Call(ServiceEncrypt, full, result), S_OK);
    EXPECT_EQ(result.size(), 4u * 1366);
    ASSERT_EQ(Call(ServiceDecrypt, result, result), S_OK);
    EXPECT_EQ(result, full);
    EXPECT_EQ(Call(ServiceEncrypt, full + kHangul, result), E_INVALIDARG);
    EXPECT_EQ(Call(ServiceEncrypt, std::wstring(4095, L'a') + kHangul, result), E_INVALIDARG);
}

// Texts of characters below U+0080 are copied, not converted, also where other characters
// take two bytes: at the copy's edges every result is the platform conversion's, and a
// syllable at the end of 4095 ASCII characters makes the text too long.
TEST_F(CodePage949, AsciiCopyGivesThePlatformConversionsResults) {
    const std::string setting = velmora::test::TestCipherKeySetting();
    UseSetting(setting);
    const wchar_t other = kHangul[0];
    const std::vector<velmora::test::EdgeText> texts = velmora::test::AsciiEdgeTexts(other);
    EXPECT_GE(velmora::test::CompareEdgeWithPlatform(texts, setting, other), 3 * static_cast<int>(texts.size()));
}

}  // namespace
