// UTF-8 and the system's UTF-16 (wide) texts, for the Windows calls that take names and paths.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace velmora::support {

// The UTF-16 form of a UTF-8 text; empty for an empty text and for bytes that are not UTF-8.
inline std::wstring WideFromUtf8(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], size);
    return wide;
}

// The UTF-8 form of `count` UTF-16 units.
inline std::string Utf8FromWide(const wchar_t* wide, size_t count) {
    if (count == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(count), &utf8[0], size, nullptr, nullptr);
    return utf8;
}

}  // namespace velmora::support
