// UTF-8, the form of every text the command reads and writes.
//
// Valid UTF-8 here is that of RFC 3629: shortest forms only, no surrogates, nothing
// above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::text {

// Decodes the character at text[at]: stores it in `character` and returns its length in
// bytes, or returns 0 when the bytes there are not valid UTF-8 (or at is past the end).
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& character);

// Raises TextError naming the first invalid byte and its offset, if any.
void RequireUtf8(std::string_view text);

// Appends the UTF-8 form of a character (a valid code point) to `out`.
void AppendUtf8(char32_t character, std::string& out);

// "U+00E9 'é'": the code point, and the character itself when it is visible.
std::string DescribeCharacter(char32_t character);

}  // namespace velmora::text
