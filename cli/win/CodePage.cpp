// The code-page conversion on Windows: the system's own, as the component uses it, but
// without best-fit characters, so that a character the code page lacks is refused.
#include "cli/CodePage.h"

#include <windows.h>

#include "cli/CliError.h"
#include "cli/Utf8.h"

namespace velmora::cli {

struct CodePageConverter::Engine {
    std::wstring wide;
};

namespace {

// UTF-16 of valid UTF-8.
void ToWide(std::string_view utf8, std::wstring& wide) {
    wide.clear();
    if (utf8.empty()) return;
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    wide.resize(static_cast<size_t>(size));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], size);
}

// Converts without best fit; false when some character took the default character.
bool ToBytes(UINT codePage, const wchar_t* wide, size_t count, std::string& out) {
    out.clear();
    if (count == 0) return true;
    BOOL usedDefault = FALSE;
    const int size = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(count), nullptr, 0,
                                         nullptr, &usedDefault);
    if (size <= 0) return false;
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(count), &out[0], size, nullptr,
                        &usedDefault);
    return !usedDefault;
}

}  // namespace

uint32_t DefaultCodePage() { return GetACP(); }

CodePageConverter::CodePageConverter(uint32_t codePage) : m_codePage(codePage), m_engine(new Engine) {
    const std::string number = std::to_string(codePage);
    if (!IsAnsiCodePage(codePage)) {
        throw UsageError("code page " + number + " is not a Windows ANSI code page (874, 932, 936, 949, 950, 1250 to 1258)");
    }
    if (!IsValidCodePage(codePage)) {
        throw CliError(kExitBadInput, "code page " + number + " is not installed on this system");
    }
}

CodePageConverter::~CodePageConverter() = default;

void CodePageConverter::ToCodePage(std::string_view utf8, std::string& out) {
    RequireUtf8(utf8);
    std::wstring& wide = m_engine->wide;
    ToWide(utf8, wide);
    if (ToBytes(m_codePage, wide.data(), wide.size(), out)) return;
    // Find the first character that took the default character.
    std::string one;
    char32_t character = 0;
    for (size_t at = 0, unit = 0; at < utf8.size();) {
        at += DecodeUtf8(utf8, at, character);
        const size_t units = character > 0xFFFF ? 2 : 1;
        if (!ToBytes(m_codePage, wide.data() + unit, units, one)) RefuseCharacter(m_codePage, character);
        unit += units;
    }
    throw CliError(kExitBadInput, "code page " + std::to_string(m_codePage) + " cannot hold this text exactly");
}

void CodePageConverter::FromCodePage(std::string_view bytes, std::string& out) {
    out.clear();
    if (bytes.empty()) return;
    std::wstring& wide = m_engine->wide;
    const int count = MultiByteToWideChar(m_codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    wide.resize(static_cast<size_t>(count));
    MultiByteToWideChar(m_codePage, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], count);
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, &out[0], size, nullptr, nullptr);
}

}  // namespace velmora::cli
