// Conversion between the command's UTF-8 texts and the bytes of a Windows ANSI code page,
// the form the component enciphers, exactly as the platform converts them for the
// component (WideCharToMultiByte and MultiByteToWideChar with no flags, no default
// character given).
//
// The conversions are the command's own, the same on every system, driven by tables
// generated from the platform's code-page data (text/generated/CodePageTables.h) and, for 65001, by
// UTF-8 itself. A test compares them with the platform under Wine, character by character
// and byte sequence by byte sequence.
//
// Encrypting has one difference from the component on purpose: a character the code page
// cannot hold exactly is refused (TextError, naming the first such character as
// U+XXXX), where the component would put a best-fit or default character in its place.
// "Exactly" is the platform's own round trip: the character's bytes read back as the
// character. Text that is not valid UTF-8 is refused the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::text {

class CodePageConverter {
public:
    // Raises TextError when codePage is not one of the
    // accepted code pages (IsAnsiCodePage).
    explicit CodePageConverter(uint32_t codePage);
    ~CodePageConverter();
    CodePageConverter(const CodePageConverter&) = delete;
    CodePageConverter& operator=(const CodePageConverter&) = delete;

    uint32_t codePage() const { return m_codePage; }

    // UTF-8 text to code-page bytes, replacing `out`, as the component converts a text it
    // encrypts; refuses invalid UTF-8 and a character that would not come back (above).
    void ToCodePage(std::string_view utf8, std::string& out);

    // ToCodePage without the exception: false, with the first character that the code page
    // cannot hold in `refused`, where ToCodePage refuses that character. Invalid UTF-8
    // still raises TextError.
    bool TryToCodePage(std::string_view utf8, std::string& out, char32_t& refused);

    // UTF-8 text to code-page bytes, replacing `out`, as the component converts every text
    // it is given, best-fit and default characters included (a ciphertext to decrypt);
    // refuses only invalid UTF-8.
    void ToCodePageWithBestFit(std::string_view utf8, std::string& out);

    // Code-page bytes (any bytes) to UTF-8, replacing `out`, as the component converts its
    // result: a byte or pair that is no character becomes what the platform makes of it
    // (the code page's default character, U+FFFD in 65001). Never fails.
    void FromCodePage(std::string_view bytes, std::string& out);

    struct Engine;

private:
    uint32_t m_codePage;
    std::unique_ptr<Engine> m_engine;
};

// True for the code pages the command accepts: the Windows ANSI code pages 874, 932, 936,
// 949, 950 and 1250 to 1258, and 65001 (UTF-8, the ANSI code page of a Windows machine
// set to use UTF-8 for worldwide language support).
bool IsAnsiCodePage(uint32_t codePage);

// True for the ANSI code pages with characters of two bytes (932, 936, 949, 950).
bool IsDoubleByteCodePage(uint32_t codePage);

// The refusal of a character that `codePage` cannot hold.
[[noreturn]] void RefuseCharacter(uint32_t codePage, char32_t character);

}  // namespace velmora::text
