// Fuzzes the velmora command's code-page layer (text/CodePage.h) with random bytes in every
// code page it accepts.
//
// The first byte chooses the code page; the rest is the data, held in a heap copy of exactly
// its size so that AddressSanitizer sees any read past it. For every input:
// - FromCodePage reads the data as code-page bytes and must give valid UTF-8, never more
//   than three bytes of it per byte read (one UTF-16 unit per byte at most, or a pair for
//   four bytes of UTF-8).
// - When the data is valid UTF-8, the best-fit conversion must succeed, and the strict one
//   either gives the very same bytes, which read back as the text itself, or refuses a
//   character of the text that does not come back on its own; invalid UTF-8 is refused by
//   both, with TextError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "text/TextError.h"
#include "text/CodePage.h"
#include "text/Utf8.h"

namespace {

using velmora::text::TextError;
using velmora::text::CodePageConverter;

const uint32_t kCodePages[] = {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001};
constexpr size_t kCount = sizeof kCodePages / sizeof kCodePages[0];

[[noreturn]] void Fail(const char* what) {
    (void)what;  // a finding: libFuzzer records the input that got here
    std::abort();
}

bool IsUtf8(const std::string& text) {
    char32_t character;
    for (size_t at = 0; at < text.size();) {
        const size_t length = velmora::text::DecodeUtf8(text, at, character);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

bool Contains(const std::string& text, char32_t wanted) {
    char32_t character = 0;
    for (size_t at = 0; at < text.size();) {
        at += velmora::text::DecodeUtf8(text, at, character);
        if (character == wanted) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<std::unique_ptr<CodePageConverter>> converters;
    if (converters.empty()) {
        for (const uint32_t codePage : kCodePages) converters.emplace_back(new CodePageConverter(codePage));
    }
    if (size == 0) return 0;
    CodePageConverter& converter = *converters[data[0] % kCount];
    const size_t length = size - 1;
    std::unique_ptr<char[]> copy(new char[length == 0 ? 1 : length]);
    for (size_t i = 0; i < length; ++i) copy[i] = static_cast<char>(data[1 + i]);
    const std::string_view bytes(copy.get(), length);

    std::string text;
    converter.FromCodePage(bytes, text);
    if (!IsUtf8(text)) Fail("FromCodePage wrote invalid UTF-8");
    if (text.size() > 3 * length) Fail("FromCodePage wrote more than three bytes per byte");

    std::string bestFit, exact, back;
    bool validUtf8 = true;
    try {
        converter.ToCodePageWithBestFit(bytes, bestFit);
    } catch (const TextError&) {
        validUtf8 = false;
    }
    if (validUtf8 != IsUtf8(std::string(bytes))) Fail("best fit disagrees about UTF-8");
    char32_t refused = 0;
    bool held = false;
    try {
        held = converter.TryToCodePage(bytes, exact, refused);
        if (!validUtf8) Fail("the strict conversion took invalid UTF-8");
    } catch (const TextError&) {
        if (validUtf8) Fail("the strict conversion refused valid UTF-8 as such");
        return 0;
    }
    if (!validUtf8) return 0;
    if (held) {
        if (exact != bestFit) Fail("the strict bytes differ from the best-fit bytes");
        converter.FromCodePage(exact, back);
        if (back != bytes) Fail("a text taken exactly does not read back as itself");
    } else {
        if (!Contains(std::string(bytes), refused)) Fail("the refused character is not in the text");
        std::string one, alone;
        velmora::text::AppendUtf8(refused, one);
        char32_t again = 0;
        if (converter.TryToCodePage(one, alone, again)) Fail("the refused character is taken on its own");
    }
    return 0;
}
