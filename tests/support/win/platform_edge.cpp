/*
 * Runs each text through two routes and expects the same HRESULT and text from both. One route
 * calls the service edge with real BSTRs; the other converts to ANSI bytes, runs the byte core and
 * converts back. The edge takes its key from the stored setting while the platform route gets one
 * built from an argument, so the two must agree before a comparison starts. Mismatches are
 * recorded as non-fatal gtest expectations, so a run goes on to the remaining texts.
 */
#include "tests/support/win/platform_edge.h"

#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstring>

#include "service/TextCipher.h"
#include "service/win/AsciiText.h"
#include "service/win/ServiceEdge.h"

namespace velmora::test {
namespace {

// Units follow 1 + (position * 37) % 127: 1, 38, 75, 112, 22 and so on. 127 is prime, so 127 units
// in a row hold each value from 0x01 to 0x7F once, and a NUL never appears by itself. `start`
// continues the sequence in a later piece.
std::wstring Ascii(size_t n, size_t start = 0) {
    std::wstring text(n, L'a');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<wchar_t>(1 + ((start + i) * 37) % 127);
    return text;
}

// The text's bytes in the ANSI code page, up to its first NUL (WideCharToMultiByte).
std::string AnsiBytes(const std::wstring& text) {
    const int n = static_cast<int>(std::wcslen(text.c_str()));
    // The conversion call treats a length of 0 as an error, so empty text must not reach it.
    if (n == 0) return std::string();
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
    EXPECT_GT(size, 0);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), n, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// Bytes in the ANSI code page as UTF-16 (MultiByteToWideChar).
std::wstring WideFromAnsi(const std::string& bytes) {
    if (bytes.empty()) return std::wstring();
    // The explicit length carries NULs inside the bytes through to the wide text.
    const int n = static_cast<int>(bytes.size());
    const int size = MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, nullptr, 0);
    EXPECT_GT(size, 0);
    std::wstring text(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, text.data(), size);
    return text;
}

// Outcome of one call on either route; a failure carries empty text, so failures compare equal by
// HRESULT alone.
struct Result {
    HRESULT hr;
    std::wstring text;
};

Result PlatformEncrypt(const velmora::keys::ServiceKey& key, const std::wstring& text) {
    const std::string bytes = AnsiBytes(text);
    // The limit applies to the converted bytes before the first NUL, not to UTF-16 units; exactly
    // kWorkingBufferSize bytes still pass.
    if (bytes.size() > static_cast<size_t>(service::kWorkingBufferSize)) return {E_INVALIDARG, L""};
    return {S_OK, WideFromAnsi(service::EncryptText(key, bytes))};
}

// Only TextServiceError maps to E_INVALIDARG; another exception would leave this function.
Result PlatformDecrypt(const velmora::keys::ServiceKey& key, const std::wstring& cipherText) {
    try {
        return {S_OK, WideFromAnsi(service::DecryptText(key, AnsiBytes(cipherText)))};
    } catch (const service::TextServiceError&) {
        return {E_INVALIDARG, L""};
    }
}

Result Edge(HRESULT (*operation)(BSTR, BSTR*), const std::wstring& input) {
    BSTR in = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    // A non-null start value shows that a failing call really set the output to null; it is not
    // freed on that path.
    BSTR out = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1234));
    const HRESULT hr = operation(in, &out);
    SysFreeString(in);
    Result result{hr, L""};
    if (SUCCEEDED(hr)) {
        EXPECT_NE(out, nullptr);
        // SysStringLen gives the full length, so text after an embedded NUL is compared too.
        if (out != nullptr) result.text.assign(out, SysStringLen(out));
        SysFreeString(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return result;
}

void ExpectSame(const Result& edge, const Result& platform) {
    EXPECT_EQ(edge.hr, platform.hr);
    EXPECT_EQ(edge.text.size(), platform.text.size());
    // Comparing inside EXPECT_TRUE keeps texts of thousands of characters out of the failure
    // output.
    EXPECT_TRUE(edge.text == platform.text) << "the texts differ";
}

}  // namespace

std::vector<EdgeText> AsciiEdgeTexts(wchar_t other) {
    std::vector<EdgeText> texts;
    for (size_t n : {0, 1, 15, 16, 17, 4095, 4096, 4097}) texts.push_back({std::to_string(n) + " ASCII", Ascii(n), true});
    const std::wstring nul(1, L'\0');
    const std::wstring one(1, other);
    texts.push_back({"NUL after 20", Ascii(20) + nul + Ascii(10, 20), true});
    // Still ASCII: measuring stops at the NUL, so the character behind it must not count.
    texts.push_back({"NUL after 17, other after it", Ascii(17) + nul + one, true});
    texts.push_back({"NUL after 4096", Ascii(4096) + nul + Ascii(30), true});
    texts.push_back({"NUL first", nul + Ascii(16), true});
    for (size_t n : {17, 4096}) {
        const std::string size = " of " + std::to_string(n);
        texts.push_back({"other at the start" + size, one + Ascii(n - 1), false});
        // The total stays n: for 17, 8 + 1 + 8 units; for 4096, 2048 + 1 + 2047.
        texts.push_back({"other in the middle" + size, Ascii(n / 2) + one + Ascii(n - 1 - n / 2, n / 2), false});
        texts.push_back({"other at the end" + size, Ascii(n - 1) + one, false});
    }
    texts.push_back({"other at the end of 4095", Ascii(4095) + one, false});
    texts.push_back({"U+007F", std::wstring(1, L'\x7f'), true});
    texts.push_back({"U+007F after 15", Ascii(15) + L'\x7f', true});
    texts.push_back({"U+0080", std::wstring(1, L'\x80'), false});
    texts.push_back({"U+0080 after 15", Ascii(15) + L'\x80', false});
    texts.push_back({"U+0080 first of 16", L'\x80' + Ascii(15), false});
    texts.push_back({"U+00FF after 4095", Ascii(4095) + L'\xff', false});
    return texts;
}

int CompareEdgeWithPlatform(const std::vector<EdgeText>& texts, const std::string& setting, wchar_t other) {
    velmora::keys::ServiceKey key{};
    // `setting` must hold at least sizeof key.bytes bytes, as the copy does not check its length.
    std::memcpy(key.bytes, setting.data(), sizeof key.bytes);
    int compared = 0;
    for (const EdgeText& t : texts) {
        SCOPED_TRACE(t.name);
        BSTR probe = SysAllocStringLen(t.text.data(), static_cast<UINT>(t.text.size()));
        EXPECT_EQ(service::MeasureWideText(probe).ascii, t.ascii) << "measured on the other path";
        EXPECT_EQ(service::MeasureWideText(probe).length, std::wcslen(t.text.c_str()));
        SysFreeString(probe);

        const Result encrypted = Edge(service::ServiceEncrypt, t.text);
        ExpectSame(encrypted, PlatformEncrypt(key, t.text));
        ExpectSame(Edge(service::ServiceDecrypt, t.text), PlatformDecrypt(key, t.text));
        compared += 2;
        // A refused text has no ciphertext to decrypt, so it adds 2 to the count where an
        // encrypted one adds 4.
        if (encrypted.hr != S_OK) continue;
        std::wstring mixed = encrypted.text;
        mixed.insert(mixed.size() / 2, 1, other);
        for (const std::wstring& cipherText : {encrypted.text, mixed}) {
            SCOPED_TRACE(cipherText == mixed ? "its ciphertext with the other character" : "its ciphertext");
            ExpectSame(Edge(service::ServiceDecrypt, cipherText), PlatformDecrypt(key, cipherText));
            ++compared;
        }
    }
    return compared;
}

}  // namespace velmora::test
