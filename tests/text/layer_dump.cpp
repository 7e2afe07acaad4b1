// The command's code-page layer for the code-page comparison: the same conversions as
// platform_dump.cpp, through text/CodePage.h, into the files described in DumpCases.h.
//   layer_dump FOLDER
#include <cstdio>
#include <string>

#include "DumpCases.h"
#include "text/CodePage.h"
#include "text/Utf8.h"

using namespace velmora::codepage_dump;
using velmora::text::CodePageConverter;

namespace {

// Writes one record for each character that CodePoints hands over: a head byte, then the bytes of
// the best-fit conversion. The exact conversion adds no bytes of its own; it only decides the head
// byte's top bit and checks the best-fit result.
bool DumpToBytes(CodePageConverter& converter, const std::string& path) {
    DumpFile file(path.c_str());
    if (!file.ok()) return false;
    bool failed = false;
    std::string text, bestFit, exact;
    CodePoints([&](uint32_t character, const uint16_t*, size_t) {
        text.clear();
        velmora::text::AppendUtf8(character, text);
        converter.ToCodePageWithBestFit(text, bestFit);
        char32_t refused = 0;
        const bool held = converter.TryToCodePage(text, exact, refused);
        // Refusing the character, or writing the bytes of the best-fit conversion: anything
        // else is marked so that it cannot match the platform's record.
        const bool consistent = held ? exact == bestFit : refused == character;
        // The head byte has seven bits for the count, so a longer result would run into the flag
        // bit. The dump still goes on to its end and reports the failure in the return value.
        if (bestFit.size() > 0x7F) failed = true;
        // A character held in one byte gives 0x81, one replaced by a single best-fit byte gives
        // 0x01. An inconsistent pair gives 0xFF or 0x7F, still followed by the best-fit bytes.
        file.Add(static_cast<unsigned char>((held ? 0x80 : 0) | (consistent ? bestFit.size() : 0x7F)));
        for (const char byte : bestFit) file.Add(static_cast<unsigned char>(byte));
    });
    // Close comes first in the condition so that it runs even when a conversion has failed.
    return file.Close() && !failed;
}

// The layer gives UTF-8, while the record holds UTF-16 units, so each result is decoded and split
// into units again before it is written.
bool DumpToText(CodePageConverter& converter, const std::string& path) {
    DumpFile file(path.c_str());
    if (!file.ok()) return false;
    std::string text;
    bool failed = false;
    Sequences(converter.codePage(), [&](const unsigned char* bytes, size_t count) {
        converter.FromCodePage(std::string_view(reinterpret_cast<const char*>(bytes), count), text);
        std::vector<uint16_t> units;
        char32_t character = 0;
        // The step is the decoded length, so a length of 0 has to leave the loop or it would never
        // end. The units decoded before that point are still written.
        for (size_t at = 0; at < text.size();) {
            const size_t length = velmora::text::DecodeUtf8(text, at, character);
            if (length == 0) {  // the layer wrote invalid UTF-8
                failed = true;
                break;
            }
            at += length;
            if (character > 0xFFFF) {
                // U+1F600 less 0x10000 is 0xF600: the upper part 0x3D gives 0xD83D, the lower ten
                // bits 0x200 give 0xDE00.
                units.push_back(static_cast<uint16_t>(0xD800 + ((character - 0x10000) >> 10)));
                units.push_back(static_cast<uint16_t>(0xDC00 + ((character - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<uint16_t>(character));
            }
        }
        // This counts units, not characters: a surrogate pair counts as two.
        file.Add(static_cast<unsigned char>(units.size()));
        for (const uint16_t unit : units) file.AddUnit(unit);
    });
    return file.Close() && !failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: layer_dump FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    try {
        for (const uint32_t codePage : kCodePages) {
            const std::string number = std::to_string(codePage);
            // One converter serves both dumps of a code page. It is built inside the try block, so
            // an exception from its constructor also ends in a message and exit code 1.
            CodePageConverter converter(codePage);
            if (!DumpToBytes(converter, folder + "/to-bytes-" + number + ".bin") ||
                !DumpToText(converter, folder + "/to-text-" + number + ".bin")) {
                std::fprintf(stderr, "layer_dump: code page %s: the layer wrote invalid UTF-8, or a write failed\n",
                             number.c_str());
                return 1;
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "layer_dump: %s\n", error.what());
        return 1;
    }
    return 0;
}
