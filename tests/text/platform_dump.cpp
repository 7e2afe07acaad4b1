// The platform's conversions for the code-page comparison: a Windows program that calls
// WideCharToMultiByte and MultiByteToWideChar as the component's edge does (no flags, no
// default character), for every code page in one process, and writes the files described
// in DumpCases.h into the folder given.
//   platform_dump.exe FOLDER
#include <windows.h>

#include <cstdio>
#include <string>

#include "DumpCases.h"

using namespace velmora::codepage_dump;

namespace {

// Writes the same record layout as the layer's dump, but finds the exact flag by a round trip: the
// bytes are converted back and must give the same units.
bool DumpToBytes(uint32_t codePage, const std::string& path) {
    DumpFile file(path.c_str());
    if (!file.ok()) return false;
    bool failed = false;
    CodePoints([&](uint32_t, const uint16_t* units, size_t count) {
        // wchar_t is 16 bits wide on Windows, so the UTF-16 units can be passed as they are.
        const wchar_t* wide = reinterpret_cast<const wchar_t*>(units);
        char bytes[16];
        // Without a used-default pointer the call does not tell whether it substituted a
        // character, which is why the conversion back is needed. A result longer than the 16-byte
        // buffer makes the call return 0 and so counts as a failure.
        const int size = WideCharToMultiByte(codePage, 0, wide, static_cast<int>(count), bytes, sizeof bytes,
                                             nullptr, nullptr);
        wchar_t back[16];
        const int backSize = size > 0 ? MultiByteToWideChar(codePage, 0, bytes, size, back, 16) : 0;
        bool exact = backSize == static_cast<int>(count);
        // The units are compared only when the counts agree. A character that became a similar
        // letter comes back as that letter, and the flag stays clear.
        for (int i = 0; exact && i < backSize; ++i) exact = back[i] == wide[i];
        if (size <= 0 || size > 0x7F) failed = true;
        // A failed conversion is recorded as a count of 0 with no bytes after it, so the records
        // that follow keep their place.
        file.Add(static_cast<unsigned char>((exact ? 0x80 : 0) | (size > 0 ? size : 0)));
        for (int i = 0; i < size; ++i) file.Add(static_cast<unsigned char>(bytes[i]));
    });
    return file.Close() && !failed;
}

bool DumpToText(uint32_t codePage, const std::string& path) {
    DumpFile file(path.c_str());
    if (!file.ok()) return false;
    bool failed = false;
    Sequences(codePage, [&](const unsigned char* bytes, size_t count) {
        wchar_t wide[16];
        // Without MB_ERR_INVALID_CHARS, invalid bytes are converted to some character instead of
        // being refused, so they do not by themselves make the size 0.
        const int size = MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(bytes),
                                             static_cast<int>(count), wide, 16);
        if (size <= 0) failed = true;
        file.Add(static_cast<unsigned char>(size > 0 ? size : 0));
        for (int i = 0; i < size; ++i) file.AddUnit(static_cast<uint16_t>(wide[i]));
    });
    return file.Close() && !failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: platform_dump FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    for (const uint32_t codePage : kCodePages) {
        const std::string number = std::to_string(codePage);
        // Checked before either file of this code page is opened; files of the code pages before
        // it stay in the folder.
        if (!IsValidCodePage(codePage)) {
            std::fprintf(stderr, "platform_dump: code page %s is not installed\n", number.c_str());
            return 1;
        }
        if (!DumpToBytes(codePage, folder + "/to-bytes-" + number + ".bin") ||
            !DumpToText(codePage, folder + "/to-text-" + number + ".bin")) {
            std::fprintf(stderr, "platform_dump: code page %s: a conversion or a write failed\n", number.c_str());
            return 1;
        }
    }
    return 0;
}
