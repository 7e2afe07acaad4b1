// Conversion between the command's UTF-8 texts and the bytes of a Windows ANSI code page,
// the form the component enciphers.
//
// The goal is the bytes that Velmora.DLL makes on a Windows machine whose ANSI code page
// is the one chosen, with one difference on purpose: a character the code page cannot
// hold exactly is refused (CliError, status 2, naming the first such character as
// U+XXXX), where the component would put a replacement or best-fit character in its
// place. Text that is not valid UTF-8 is refused the same way.
//
// On Linux the conversion is iconv's (CPnnnn or WINDOWS-nnnn); on Windows it is the
// system's own (WideCharToMultiByte without best fit, MultiByteToWideChar).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::cli {

// The code page used when --codepage is not given: 1252 on Linux, the ANSI code page
// (GetACP) on Windows.
uint32_t DefaultCodePage();

class CodePageConverter {
public:
    // Raises CliError (status 2) when codePage is not a Windows ANSI code page (874, 932,
    // 936, 949, 950, 1250 to 1258) or this system cannot convert it.
    explicit CodePageConverter(uint32_t codePage);
    ~CodePageConverter();
    CodePageConverter(const CodePageConverter&) = delete;
    CodePageConverter& operator=(const CodePageConverter&) = delete;

    uint32_t codePage() const { return m_codePage; }

    // UTF-8 text to code-page bytes, replacing `out`. Refuses as described above.
    void ToCodePage(std::string_view utf8, std::string& out);

    // Code-page bytes to UTF-8, replacing `out`; never fails. On Linux every byte that
    // does not form a character of the code page becomes U+FFFD; on Windows the system
    // replaces such bytes as it does for the component.
    void FromCodePage(std::string_view bytes, std::string& out);

    struct Engine;

private:
    uint32_t m_codePage;
    std::unique_ptr<Engine> m_engine;
};

// True for the Windows ANSI code pages.
bool IsAnsiCodePage(uint32_t codePage);

// True for the ANSI code pages with characters of two bytes (932, 936, 949, 950).
bool IsDoubleByteCodePage(uint32_t codePage);

// The refusal of a character that `codePage` cannot hold.
[[noreturn]] void RefuseCharacter(uint32_t codePage, char32_t character);

}  // namespace velmora::cli
