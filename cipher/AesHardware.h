// The 16-byte-block path of CBlockCipher on the processor's AES instructions (AES-NI with
// SSSE3 and SSE4.1), for keys of 16, 24 and 32 bytes.
//
// The schedules are those of the table path, word for word, in the object's own layout
// (rows of words, first byte most significant): the encryption schedule of FIPS-197 and
// the decryption schedule of the equivalent inverse cipher, InvMixColumns folded into the
// inner rows, which is exactly the form that AESDEC takes. So either path may expand a key
// and either may use it. No look-up here depends on the key or the data.
//
// Callers check Active() (velmora::cpu::Has(kFeatures)) first; these functions exist only
// when VELMORA_X86_EXTENSIONS is 1.
#pragma once

#include <cstdint>

#include "cpu/CpuFeatures.h"

namespace velmora::cipher::aes_hardware {

inline constexpr uint32_t kFeatures =
    velmora::cpu::kAesNi | velmora::cpu::kSsse3 | velmora::cpu::kSse41;

// True when the 16-byte blocks and their key expansion run here now: the build has this
// path, the processor has the features and the switch has not forced the portable code.
inline bool Active() {
#if VELMORA_X86_EXTENSIONS
    return velmora::cpu::Has(kFeatures);
#else
    return false;
#endif
}

#if VELMORA_X86_EXTENSIONS

// Both schedules of `key` (keyLength 16, 24 or 32 bytes, already checked) for 16-byte
// blocks: rows 0 .. Nr of enc and dec, the first four words of each. `work` is left with
// the last group of key words, as the table path leaves it.
void ExpandKey(const unsigned char* key, int32_t keyLength, uint32_t (&enc)[15][8],
               uint32_t (&dec)[15][8], uint32_t (&work)[8]);

// `blocks` consecutive 16-byte blocks with Nr = rounds (10, 12 or 14), in place or not.
void Encipher(const uint32_t (*keys)[8], int32_t rounds, const unsigned char* input,
              unsigned char* output, int32_t blocks);
void Decipher(const uint32_t (*keys)[8], int32_t rounds, const unsigned char* input,
              unsigned char* output, int32_t blocks);

#endif

}  // namespace velmora::cipher::aes_hardware
