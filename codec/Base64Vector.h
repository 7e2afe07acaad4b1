// The vector forms of the Base64 encoder's and decoder's inner loops (SSSE3, AVX2), used by
// codec/Base64.cpp where velmora::cpu::Enabled() has the features. Each works over a prefix
// of its input and says how much it did; the scalar code does the rest, so the results are
// exactly those of the scalar code. They exist only when VELMORA_X86_EXTENSIONS is 1.
#pragma once

#include <cstddef>

#include "cpu/CpuFeatures.h"

namespace base64_vector {

#if VELMORA_X86_EXTENSIONS

// Encodes whole groups of three bytes of `data` (n bytes) while enough bytes remain for a
// full vector load (the last few groups are left for the scalar loop): four characters per
// group into `text`. Returns the number of bytes encoded, a multiple of 3.
size_t EncodeSsse3(const unsigned char* data, size_t n, char* text);
size_t EncodeAvx2(const unsigned char* data, size_t n, char* text);

// Decodes whole runs of 16 (32) alphabet characters from `text`, of which `available` bytes
// may be read, at the start of a four-character group; stops before the first run that
// holds any other byte (a space, "=", a line break, anything skipped). Writes three bytes per
// four characters to `out`, and may write up to 4 (8) bytes more after them, inside the
// decoder's L + 1 bytes, which the scalar code overwrites or leaves as it leaves its own.
// Returns the number of characters decoded, a multiple of 16.
size_t DecodeSsse3(const unsigned char* text, size_t available, unsigned char* out);
size_t DecodeAvx2(const unsigned char* text, size_t available, unsigned char* out);

#endif

} // namespace base64_vector
