// Base64 of RFC 4648 section 4: the standard alphabet, "=" padding, no line breaks.
//
// The decoder is tolerant: it skips every character outside the alphabet, reads a
// space as "+", and stops at the terminating zero byte or at the first "=". It refuses
// only a "=" at the first or second position of a four-character group.
//
// Results come from malloc, one allocation sized up front and never grown; the caller
// releases them with free. Both functions are safe to call from any number of threads:
// the only shared data are constant tables fixed when the module is built.
#pragma once

#include <cstddef>
#include <cstdint>

extern const char Base64Alphabet[65];
extern const char Base64Pad;

// Entry b is the position of byte b in Base64Alphabet, searched with its terminating
// zero byte included: 0..63 for the alphabet, 64 for the zero byte, -1 for all others
// ("=", the space and every byte from 0x80 up included).
extern const int16_t Base64ReverseTable[256];

// The size in bytes of the encoder's buffer for n bytes, 4*floor(n/3)+5, or 0 when there
// is no such buffer: n negative, 4*ceil(n/3) characters beyond a 32-bit count (n above
// 1,610,612,733), or a size that the platform's size_t cannot hold.
size_t Base64EncodedBufferSize(int32_t n);

// Encodes n >= 0 bytes into a new zero-terminated text of 4*ceil(n/3) characters, in a
// buffer of Base64EncodedBufferSize(n) bytes. Stores the character count in *count when
// count is not null. Returns null (and stores nothing) when memory is exhausted, or when
// there is no buffer size for n (see above).
char* Base64Encode(const unsigned char* data, int32_t n, int32_t* count);

// True when Base64Decode refuses the text for a "=" at the first or second position of a
// four-character group, reading as the decoder does (up to the zero byte or L bytes).
// Allocates nothing: it tells that refusal apart from exhausted memory when the decoder
// gives no buffer.
bool Base64DecodeRefuses(const char* text, int32_t L);

// Decodes the zero-terminated `text`. L sizes the result (L + 1 bytes) and must be at
// least the text's length; reading stops at the zero byte, at the first "=", or after L
// bytes, whichever comes first, so a text need not be terminated when L is its exact
// length. Returns the decoded bytes, storing their number in *decoded (when not null), or
// returns null for a misplaced "=", a negative L or exhausted memory, leaving *decoded
// untouched. The byte after the decoded ones is zero, except after a group ended by "="
// whose last character carries leftover bits (as in "YR=="): that byte keeps them.
unsigned char* Base64Decode(const char* text, int32_t L, int32_t* decoded);
