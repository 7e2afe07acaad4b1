// The code-page conversion on Linux, through iconv.
#include "cli/CodePage.h"

#include <iconv.h>

#include <cerrno>

#include "cli/CliError.h"
#include "cli/Utf8.h"

namespace velmora::cli {

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
constexpr size_t kFailed = static_cast<size_t>(-1);

// Runs iconv over `in` from where it stands, appending to `out`, until all of `in` is
// converted (true, and the shift state flushed) or a sequence cannot be (false, with
// `in` starting at it and what came before it flushed). Adds to `irreversible` what
// iconv reports as converted inexactly.
bool Convert(iconv_t cd, std::string_view& in, std::string& out, size_t& irreversible) {
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    bool converted = true;
    for (bool flushing = false;;) {
        const size_t written = out.size();
        out.resize(written + inLeft * 2 + 16);
        char* outPtr = &out[written];
        size_t outLeft = out.size() - written;
        const size_t result = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                                       : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        out.resize(out.size() - outLeft);
        if (result == kFailed && error == E2BIG) continue;
        if (result == kFailed && !flushing) {
            converted = false;  // EILSEQ or EINVAL: flush the state, then report it
        } else if (result != kFailed) {
            irreversible += result;
        }
        if (flushing) break;
        flushing = true;
    }
    in.remove_prefix(in.size() - inLeft);
    return converted;
}

void Reset(iconv_t cd) { iconv(cd, nullptr, nullptr, nullptr, nullptr); }

}  // namespace

struct CodePageConverter::Engine {
    iconv_t toCodePage = kNoConverter;
    iconv_t fromCodePage = kNoConverter;
    std::string bytes;  // working buffers of the checks
    std::string text;

    bool ConvertsExactly(std::string_view character, bool singleByte);

    void Close() {
        if (toCodePage != kNoConverter) iconv_close(toCodePage);
        if (fromCodePage != kNoConverter) iconv_close(fromCodePage);
        toCodePage = fromCodePage = kNoConverter;
    }
    ~Engine() { Close(); }
};

uint32_t DefaultCodePage() { return 1252; }

CodePageConverter::CodePageConverter(uint32_t codePage) : m_codePage(codePage), m_engine(new Engine) {
    const std::string number = std::to_string(codePage);
    if (!IsAnsiCodePage(codePage)) {
        throw UsageError("code page " + number + " is not a Windows ANSI code page (874, 932, 936, 949, 950, 1250 to 1258)");
    }
    for (const std::string& name : {"CP" + number, "WINDOWS-" + number}) {
        m_engine->toCodePage = iconv_open(name.c_str(), "UTF-8");
        m_engine->fromCodePage = iconv_open("UTF-8", name.c_str());
        if (m_engine->toCodePage != kNoConverter && m_engine->fromCodePage != kNoConverter) return;
        m_engine->Close();
    }
    throw CliError(kExitBadInput, "code page " + number + " is not available on this system (iconv knows neither CP" +
                                      number + " nor WINDOWS-" + number + ")");
}

CodePageConverter::~CodePageConverter() = default;

// Converts one character exactly: to a byte sequence that converts back to it alone,
// one byte long in a single-byte code page, with nothing that iconv calls inexact.
bool CodePageConverter::Engine::ConvertsExactly(std::string_view character, bool singleByte) {
    size_t irreversible = 0;
    std::string_view rest = character;
    bytes.clear();
    Reset(toCodePage);
    if (!Convert(toCodePage, rest, bytes, irreversible) || irreversible != 0) return false;
    if (singleByte && bytes.size() != 1) return false;
    std::string_view back = bytes;
    text.clear();
    Reset(fromCodePage);
    return Convert(fromCodePage, back, text, irreversible) && text == character;
}

void CodePageConverter::ToCodePage(std::string_view utf8, std::string& out) {
    // A text of ASCII characters alone is its own code-page form: every code page accepted
    // here maps the bytes 0x00 to 0x7F to U+0000 to U+007F and back, on Windows and in
    // glibc's iconv alike (checked for each of them, 932's backslash and tilde included),
    // so such a text needs neither iconv nor the checks below. Most texts are of this kind.
    unsigned char any = 0;
    for (const char c : utf8) any |= static_cast<unsigned char>(c);
    if (any < 0x80) {
        out.assign(utf8.data(), utf8.size());
        return;
    }
    RequireUtf8(utf8);
    char32_t character = 0;
    size_t irreversible = 0;
    std::string_view rest = utf8;
    out.clear();
    Reset(m_engine->toCodePage);
    if (!Convert(m_engine->toCodePage, rest, out, irreversible)) {
        DecodeUtf8(rest, 0, character);
        RefuseCharacter(m_codePage, character);
    }
    // iconv may still have been inexact without failing: a character it calls converted
    // "irreversibly", one it maps to the bytes of another (glibc's 932 writes U+00A5 as
    // "\\"), or, in a single-byte code page, one written as a letter and a combining mark
    // (glibc's 1258). The component's conversion makes none of these from the text, so
    // the first such character is refused. Whole-text checks first, for speed.
    const bool singleByte = !IsDoubleByteCodePage(m_codePage);
    size_t characters = 0;
    for (size_t at = 0; at < utf8.size(); ++characters) at += DecodeUtf8(utf8, at, character);
    std::string_view bytes = out;
    std::string& back = m_engine->text;
    back.clear();
    Reset(m_engine->fromCodePage);
    const bool readsBack = Convert(m_engine->fromCodePage, bytes, back, irreversible) && back == utf8;
    if (irreversible == 0 && readsBack && (!singleByte || out.size() == characters)) return;
    for (size_t at = 0; at < utf8.size();) {
        const size_t length = DecodeUtf8(utf8, at, character);
        if (!m_engine->ConvertsExactly(utf8.substr(at, length), singleByte)) RefuseCharacter(m_codePage, character);
        at += length;
    }
    // Every character is exact on its own; what differs is how iconv reads neighbours
    // back together (1258 composes a letter and its mark), which the bytes do not change.
}

void CodePageConverter::FromCodePage(std::string_view bytes, std::string& out) {
    out.clear();
    size_t irreversible = 0;
    Reset(m_engine->fromCodePage);
    while (!Convert(m_engine->fromCodePage, bytes, out, irreversible)) {
        // A byte that starts no character of the code page (or an unfinished one at the end).
        AppendUtf8(0xFFFD, out);
        bytes.remove_prefix(1);
    }
}

}  // namespace velmora::cli
