// Texts of characters below U+0080: the same bytes in every ANSI code page.
//
// Every ANSI code page of Windows (874, 932, 936, 949, 950, 1250 to 1258) and UTF-8 as the
// ANSI code page (65001) map the units U+0000 to U+007F to the bytes 0x00 to 0x7F and
// back, one for one. So the COM edge copies a text made only of them instead of calling
// WideCharToMultiByte, and bytes all below 0x80 instead of calling MultiByteToWideChar;
// a text with any other unit or byte goes through the platform's conversion as before.
//
// These functions allocate nothing and raise nothing. Where the processor check reports
// SSSE3 (which implies SSE2; not under VELMORA_CPU=portable) they take 8 or 16 units at a
// time with SSE2.
#pragma once

#include <cstddef>

namespace velmora::service {

// The units of a wide text before its first NUL (none for a null pointer), and whether
// every one of them is below U+0080. Reads in aligned 16-byte steps, never past the
// 16-byte block that holds the NUL.
struct WideTextExtent {
    size_t length;
    bool ascii;
};
WideTextExtent MeasureWideText(const wchar_t* text);

// Whether each of the n bytes is below 0x80.
bool AllAsciiBytes(const unsigned char* bytes, size_t n);

// n units, each below U+0080, as n bytes of the same values.
void NarrowAscii(const wchar_t* units, size_t n, unsigned char* bytes);

// n bytes, each below 0x80, as n units of the same values.
void WidenAscii(const unsigned char* bytes, size_t n, wchar_t* units);

}  // namespace velmora::service
