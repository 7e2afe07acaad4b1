// Base64 of RFC 4648 section 4: the standard alphabet, "=" padding, no line breaks.
//
// The decoder is tolerant: it skips every character outside the alphabet, reads a
// space as "+", and stops at the terminating zero byte or at the first "=". It refuses
// only a "=" at the first or second position of a four-character group.
//
// Results come from malloc; the caller releases them with free.
#pragma once

#include <cstdint>

extern const char Base64Alphabet[65];
extern const char Base64Pad;

// Encodes n >= 0 bytes into a new zero-terminated text of 4*ceil(n/3) characters, in a
// buffer of 4*floor(n/3)+5 bytes. Stores the character count in *count when count is not
// null. Returns null (and stores nothing) when memory is exhausted.
char* Base64Encode(const unsigned char* data, int32_t n, int32_t* count);

// Decodes the zero-terminated `text`. L sizes the result (L + 1 bytes) and must be at
// least the text's length; it does not limit the reading. Returns the bytes followed by a
// zero byte, storing their number in *decoded (when not null), or returns null for a
// misplaced "=" or exhausted memory, leaving *decoded untouched.
unsigned char* Base64Decode(const char* text, int32_t L, int32_t* decoded);
