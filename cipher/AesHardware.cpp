// AES-NI form of the 16-byte-block path. Every function carries the target attribute of
// the instructions it uses, so the rest of the build keeps the baseline instruction set
// and runs on any x86 processor; nothing here runs unless the processor has them.
//
// The schedule rows hold words whose first byte is most significant; in memory on x86 each
// word's bytes are therefore reversed against the byte order of a round key. One byte
// shuffle per row turns one into the other: once per row when a key is expanded, once per
// row per buffer call when a buffer is transformed.
#include "cipher/AesHardware.h"

#if VELMORA_X86_EXTENSIONS

#include <immintrin.h>

#include "cipher/RijndaelTables.h"

#define VELMORA_AES_TARGET __attribute__((target("aes,ssse3,sse4.1")))
#define VELMORA_AES_INLINE VELMORA_AES_TARGET inline __attribute__((always_inline))

namespace velmora::cipher::aes_hardware {
namespace {

// Reverses the four bytes of each 32-bit lane: a row in the object's word form <-> the same
// round key in the instructions' byte order.
VELMORA_AES_INLINE __m128i SwapWords(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

VELMORA_AES_INLINE __m128i LoadRow(const uint32_t* row) {
    return SwapWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

VELMORA_AES_INLINE void StoreRow(uint32_t* row, __m128i roundKey) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), SwapWords(roundKey));
}

inline uint32_t LoadWord(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// AESKEYGENASSIST of a word given in the object's form, placed in lane 1: lane 0 of the
// result is SubWord, lane 1 RotWord of SubWord (the round constant is added by the caller).
VELMORA_AES_INLINE __m128i KeyAssist(uint32_t word) {
    return _mm_aeskeygenassist_si128(_mm_set1_epi32(static_cast<int>(__builtin_bswap32(word))), 0);
}

// The next round key of a 16-byte key: word j is the xor of words 0 .. j of the previous
// round key (a prefix xor, in two shifted steps) xor RotWord(SubWord(last word)) xor the
// round constant, which `assist` carries in its lane 3.
VELMORA_AES_INLINE __m128i Next128(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, assist);
}

// A 16-byte key: each group of four key words is one round key, so the schedule is made in
// vector registers, and the round constant (an immediate of the instruction) written out.
VELMORA_AES_INLINE void Expand128(const unsigned char* key, uint32_t (&enc)[15][8],
                                  uint32_t (&dec)[15][8], uint32_t (&work)[8]) {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
#define VELMORA_NEXT(i, rcon) k[i] = Next128(k[i - 1], _mm_aeskeygenassist_si128(k[i - 1], rcon))
    VELMORA_NEXT(1, 0x01);
    VELMORA_NEXT(2, 0x02);
    VELMORA_NEXT(3, 0x04);
    VELMORA_NEXT(4, 0x08);
    VELMORA_NEXT(5, 0x10);
    VELMORA_NEXT(6, 0x20);
    VELMORA_NEXT(7, 0x40);
    VELMORA_NEXT(8, 0x80);
    VELMORA_NEXT(9, 0x1b);
    VELMORA_NEXT(10, 0x36);
#undef VELMORA_NEXT
    StoreRow(enc[0], k[0]);
    StoreRow(dec[10], k[0]);
#pragma GCC unroll 16
    for (int r = 1; r < 10; ++r) {
        StoreRow(enc[r], k[r]);
        StoreRow(dec[10 - r], _mm_aesimc_si128(k[r]));
    }
    StoreRow(enc[10], k[10]);
    StoreRow(dec[0], k[10]);
    StoreRow(work, k[10]);
}

// A 24- or 32-byte key: the recurrence word by word, as the table path runs it, with
// SubWord taken from AESKEYGENASSIST instead of the S-box table. Only the round-constant
// index, which is no secret, selects a table entry.
VELMORA_AES_INLINE void ExpandWords(const unsigned char* key, int32_t nk, uint32_t (&enc)[15][8],
                                    uint32_t (&dec)[15][8], uint32_t (&work)[8]) {
    const int32_t nr = nk + 6;
    const int32_t total = (nr + 1) * 4;
    uint32_t w[8];
    for (int32_t i = 0; i < nk; ++i) w[i] = LoadWord(key + 4 * i);
    int32_t placed = 0;
    for (int32_t i = 0; i < nk; ++i, ++placed)
        enc[placed / 4][placed % 4] = dec[nr - placed / 4][placed % 4] = w[i];
    size_t k = 0;
    while (placed < total) {
        const uint32_t rotSub = __builtin_bswap32(static_cast<uint32_t>(
            _mm_extract_epi32(KeyAssist(w[nk - 1]), 1)));
        w[0] ^= rotSub ^ (uint32_t{velmora::cipher::rijndael::Rcon[k]} << 24);
        ++k;
        if (nk == 6) {
            for (int32_t i = 1; i < 6; ++i) w[i] ^= w[i - 1];
        } else {
            for (int32_t i = 1; i < 4; ++i) w[i] ^= w[i - 1];
            w[4] ^= __builtin_bswap32(static_cast<uint32_t>(_mm_cvtsi128_si32(KeyAssist(w[3]))));
            for (int32_t i = 5; i < 8; ++i) w[i] ^= w[i - 1];
        }
        for (int32_t i = 0; i < nk && placed < total; ++i, ++placed)
            enc[placed / 4][placed % 4] = dec[nr - placed / 4][placed % 4] = w[i];
    }
    for (int32_t i = 0; i < nk; ++i) work[i] = w[i];
    for (int32_t r = 1; r < nr; ++r) StoreRow(dec[r], _mm_aesimc_si128(LoadRow(dec[r])));
}

// Blocks in groups of Lanes, each group's rounds interleaved so that the instructions of
// independent blocks overlap; then single blocks. Every block of a group is read before any
// is written, so input and output may be the same memory.
template <int Nr, int Lanes, bool Forward>
VELMORA_AES_INLINE void Run(const __m128i (&k)[15], const unsigned char* input,
                            unsigned char* output, int32_t blocks) {
    for (; blocks >= Lanes; blocks -= Lanes, input += 16 * Lanes, output += 16 * Lanes) {
        __m128i s[Lanes];
#pragma GCC unroll 8
        for (int j = 0; j < Lanes; ++j)
            s[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 16 * j)),
                                 k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < Nr; ++r) {
#pragma GCC unroll 8
            for (int j = 0; j < Lanes; ++j)
                s[j] = Forward ? _mm_aesenc_si128(s[j], k[r]) : _mm_aesdec_si128(s[j], k[r]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < Lanes; ++j) {
            s[j] = Forward ? _mm_aesenclast_si128(s[j], k[Nr]) : _mm_aesdeclast_si128(s[j], k[Nr]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 16 * j), s[j]);
        }
    }
    for (; blocks > 0; --blocks, input += 16, output += 16) {
        __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input)), k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < Nr; ++r)
            s = Forward ? _mm_aesenc_si128(s, k[r]) : _mm_aesdec_si128(s, k[r]);
        s = Forward ? _mm_aesenclast_si128(s, k[Nr]) : _mm_aesdeclast_si128(s, k[Nr]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output), s);
    }
}

// Eight blocks at a time: the AES units take a new instruction every cycle or two while
// one round of one block takes several, and eight states plus a round key still fit the
// vector registers of x86-64 (the 32-bit build reads the round keys from memory).
constexpr int kLanes = 8;

template <bool Forward>
VELMORA_AES_INLINE void Transform(const uint32_t (*keys)[8], int32_t rounds,
                                  const unsigned char* input, unsigned char* output,
                                  int32_t blocks) {
    __m128i k[15];
    for (int32_t r = 0; r <= rounds; ++r) k[r] = LoadRow(keys[r]);
    if (rounds == 10)
        Run<10, kLanes, Forward>(k, input, output, blocks);
    else if (rounds == 12)
        Run<12, kLanes, Forward>(k, input, output, blocks);
    else
        Run<14, kLanes, Forward>(k, input, output, blocks);
}

} // namespace

VELMORA_REALIGN_STACK VELMORA_AES_TARGET void ExpandKey(const unsigned char* key, int32_t keyLength,
                                                        uint32_t (&enc)[15][8],
                                                        uint32_t (&dec)[15][8],
                                                        uint32_t (&work)[8]) {
    if (keyLength == 16)
        Expand128(key, enc, dec, work);
    else
        ExpandWords(key, keyLength / 4, enc, dec, work);
}

VELMORA_REALIGN_STACK VELMORA_AES_TARGET void Encipher(const uint32_t (*keys)[8], int32_t rounds,
                                                       const unsigned char* input,
                                                       unsigned char* output, int32_t blocks) {
    Transform<true>(keys, rounds, input, output, blocks);
}

VELMORA_REALIGN_STACK VELMORA_AES_TARGET void Decipher(const uint32_t (*keys)[8], int32_t rounds,
                                                       const unsigned char* input,
                                                       unsigned char* output, int32_t blocks) {
    Transform<false>(keys, rounds, input, output, blocks);
}

}  // namespace velmora::cipher::aes_hardware

#endif
