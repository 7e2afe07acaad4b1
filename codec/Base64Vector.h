// The vector forms of the Base64 encoder's and decoder's inner loops (SSSE3, AVX2), used by
// codec/Base64.cpp where velmora::cpu::Enabled() has the features. Each works over a prefix
// of its input and says how much it did; the scalar code does the rest, so the results are
// exactly those of the scalar code. They exist only when VELMORA_X86_EXTENSIONS is 1.
#pragma once

#include <cstddef>

#include "cpu/CpuFeatures.h"

namespace velmora::codec::base64_vector {

#if VELMORA_X86_EXTENSIONS

// Encodes whole groups of three bytes of `data` (n bytes) while enough bytes remain for a
// full vector load (the last few groups are left for the scalar loop): four characters per
// group into `text`. Returns the number of bytes encoded, a multiple of 3.
size_t EncodeSsse3(const unsigned char* data, size_t n, char* text);
size_t EncodeAvx2(const unsigned char* data, size_t n, char* text);

// Decodes runs of 16 (32) alphabet characters from `text`, of which `available` bytes may be
// read, starting at a four-character group. In a run that holds any other byte it decodes the
// whole groups before that byte; when those end a group and the byte is one the decoder skips
// (not "=", not the space: a line break, say), it passes over the skipped bytes and goes on,
// and otherwise it stops there. Writes three bytes per four characters to `out`, and may write
// up to 16 (32) bytes from there on, inside the decoder's L + 1 bytes (16 (32) characters are
// left to read, each giving at most 3/4 of a byte), which the scalar code overwrites or leaves
// beyond its result. Says how many bytes of `text` it read and how many bytes of the result
// it completed; the scalar code goes on from there at the start of a group.
struct DecodeProgress {
    size_t read;
    size_t written;
};
DecodeProgress DecodeSsse3(const unsigned char* text, size_t available, unsigned char* out);
DecodeProgress DecodeAvx2(const unsigned char* text, size_t available, unsigned char* out);

#endif

}  // namespace velmora::codec::base64_vector
