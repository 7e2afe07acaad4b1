// The service edge held against the platform's own conversions, for the tests of each
// code page: what Encrypt and Decrypt give when every conversion between UTF-16 and the
// ANSI code page is WideCharToMultiByte or MultiByteToWideChar and the rest is the byte
// core (EncryptText, DecryptText). The edge copies texts of characters below U+0080
// instead of converting them; its results must be these for every text.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

struct EdgeText {
    std::string name;
    std::wstring text;
    bool ascii;  // every unit before the first NUL is below U+0080
};

// Texts at the edges of the copy: 0, 1, 15, 16, 17, 4095, 4096 and 4097 ASCII characters
// (units 0x01 to 0x7F in turn), NULs inside, `other` (a character above U+007F) at the
// start, in the middle and at the end, and U+007F and U+0080 next to ASCII characters.
std::vector<EdgeText> AsciiEdgeTexts(wchar_t other);

// Encrypt and Decrypt of every text, Decrypt of every ciphertext made and of each with
// `other` inserted in its middle, each compared (HRESULT and text) with the platform's
// form under the setting currently stored, whose first 16 bytes are `setting`'s. Also
// checks that each text is measured as ASCII or not as the table says. Returns the
// number of calls compared; failures are reported through gtest.
int CompareEdgeWithPlatform(const std::vector<EdgeText>& texts, const std::string& setting, wchar_t other);

}  // namespace velmora::test
