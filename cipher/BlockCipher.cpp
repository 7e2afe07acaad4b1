// CBlockCipher: key expansion, the 16-byte path (four local words, columns written out),
// the 24/32-byte path (state in the object, shift offsets per block size), and ECB over
// buffers. Bytes are assembled into words by shifts, never by casting pointers, so any
// alignment and either host byte order works, and the compiler turns them into single
// loads with a byte swap.
#include "cipher/BlockCipher.h"

#include "cipher/AesHardware.h"
#include "cipher/RijndaelTables.h"

#include <cstring>
#include <stdexcept>

using velmora::cipher::rijndael::ByteTable;
using velmora::cipher::rijndael::WordTable;

namespace {

// Kept out of line so that the throw sequence does not sit in the transforms.
[[noreturn]] void Fail(const char* message) {
    throw std::runtime_error(message);
}

inline uint32_t B0(uint32_t w) { return w >> 24; }
inline uint32_t B1(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t B2(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t B3(uint32_t w) { return w & 0xFF; }

// The same bytes as 8-bit values. Only the forward 16-byte rounds index with these: with
// GCC 12 at -O2 their unrolled form below runs 2 to 3 % faster with them, while the
// backward rounds measured 3 % slower with them than with B0..B3. Each direction keeps
// the form that is faster for it.
inline uint8_t Byte0(uint32_t w) { return static_cast<uint8_t>(w >> 24); }
inline uint8_t Byte1(uint32_t w) { return static_cast<uint8_t>(w >> 16); }
inline uint8_t Byte2(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
inline uint8_t Byte3(uint32_t w) { return static_cast<uint8_t>(w); }

inline uint32_t LoadWord(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreWord(unsigned char* p, uint32_t w) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

// The word of four S-box results, bytes in the order given, most significant first.
inline uint32_t BoxWord(const ByteTable& box, uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    return (uint32_t{box[b0]} << 24) | (uint32_t{box[b1]} << 16) | (uint32_t{box[b2]} << 8) |
           uint32_t{box[b3]};
}

using Schedule = const uint32_t (*)[8];

// The 16-byte transforms take Nr as a template parameter so that the round loop unrolls
// in full: every round key is then at a constant offset from `keys`, and no round counter
// or key pointer competes with the four state words for registers. Nr is 10, 12 or 14;
// Dispatch128 picks the instance. Measured over a 4 KiB buffer against the loop over r:
// forward 5 % faster (with Byte0..Byte3), backward 2 % faster.
template <template <int32_t> class Transform>
inline void Dispatch128(Schedule keys, int32_t rounds, const unsigned char* input,
                        unsigned char* output, int32_t blocks) {
    if (rounds == 10)
        Transform<10>::Run(keys, input, output, blocks);
    else if (rounds == 12)
        Transform<12>::Run(keys, input, output, blocks);
    else
        Transform<14>::Run(keys, input, output, blocks);
}

// `blocks` consecutive 16-byte blocks forward; the buffer loop lives here so that a
// buffer costs one call. Each block's input is read before its output is written, so
// input and output may be the same memory.
template <int32_t Nr>
struct Forward128 {
    static void Run(Schedule keys, const unsigned char* input, unsigned char* output,
                    int32_t blocks) {
        using namespace velmora::cipher::rijndael;
        for (; blocks > 0; --blocks, input += 16, output += 16) {
            uint32_t s0 = LoadWord(input) ^ keys[0][0];
            uint32_t s1 = LoadWord(input + 4) ^ keys[0][1];
            uint32_t s2 = LoadWord(input + 8) ^ keys[0][2];
            uint32_t s3 = LoadWord(input + 12) ^ keys[0][3];
#pragma GCC unroll 16
            for (int32_t r = 1; r < Nr; ++r) {
                const uint32_t* k = keys[r];
                const uint32_t t0 = Enc0[Byte0(s0)] ^ Enc1[Byte1(s1)] ^ Enc2[Byte2(s2)] ^
                                    Enc3[Byte3(s3)] ^ k[0];
                const uint32_t t1 = Enc0[Byte0(s1)] ^ Enc1[Byte1(s2)] ^ Enc2[Byte2(s3)] ^
                                    Enc3[Byte3(s0)] ^ k[1];
                const uint32_t t2 = Enc0[Byte0(s2)] ^ Enc1[Byte1(s3)] ^ Enc2[Byte2(s0)] ^
                                    Enc3[Byte3(s1)] ^ k[2];
                const uint32_t t3 = Enc0[Byte0(s3)] ^ Enc1[Byte1(s0)] ^ Enc2[Byte2(s1)] ^
                                    Enc3[Byte3(s2)] ^ k[3];
                s0 = t0;
                s1 = t1;
                s2 = t2;
                s3 = t3;
            }
            const uint32_t* k = keys[Nr];
            StoreWord(output, BoxWord(Sbox, Byte0(s0), Byte1(s1), Byte2(s2), Byte3(s3)) ^ k[0]);
            StoreWord(output + 4,
                      BoxWord(Sbox, Byte0(s1), Byte1(s2), Byte2(s3), Byte3(s0)) ^ k[1]);
            StoreWord(output + 8,
                      BoxWord(Sbox, Byte0(s2), Byte1(s3), Byte2(s0), Byte3(s1)) ^ k[2]);
            StoreWord(output + 12,
                      BoxWord(Sbox, Byte0(s3), Byte1(s0), Byte2(s1), Byte3(s2)) ^ k[3]);
        }
    }
};

// `blocks` consecutive 16-byte blocks backward with the equivalent inverse cipher: the
// decryption schedule already carries InvMixColumns, so the rounds have the shape of the
// forward ones with the column offsets running the other way.
template <int32_t Nr>
struct Backward128 {
    static void Run(Schedule keys, const unsigned char* input, unsigned char* output,
                    int32_t blocks) {
        using namespace velmora::cipher::rijndael;
        for (; blocks > 0; --blocks, input += 16, output += 16) {
            uint32_t s0 = LoadWord(input) ^ keys[0][0];
            uint32_t s1 = LoadWord(input + 4) ^ keys[0][1];
            uint32_t s2 = LoadWord(input + 8) ^ keys[0][2];
            uint32_t s3 = LoadWord(input + 12) ^ keys[0][3];
#pragma GCC unroll 16
            for (int32_t r = 1; r < Nr; ++r) {
                const uint32_t* k = keys[r];
                const uint32_t t0 =
                    Dec0[B0(s0)] ^ Dec1[B1(s3)] ^ Dec2[B2(s2)] ^ Dec3[B3(s1)] ^ k[0];
                const uint32_t t1 =
                    Dec0[B0(s1)] ^ Dec1[B1(s0)] ^ Dec2[B2(s3)] ^ Dec3[B3(s2)] ^ k[1];
                const uint32_t t2 =
                    Dec0[B0(s2)] ^ Dec1[B1(s1)] ^ Dec2[B2(s0)] ^ Dec3[B3(s3)] ^ k[2];
                const uint32_t t3 =
                    Dec0[B0(s3)] ^ Dec1[B1(s2)] ^ Dec2[B2(s1)] ^ Dec3[B3(s0)] ^ k[3];
                s0 = t0;
                s1 = t1;
                s2 = t2;
                s3 = t3;
            }
            const uint32_t* k = keys[Nr];
            StoreWord(output, BoxWord(InvSbox, B0(s0), B1(s3), B2(s2), B3(s1)) ^ k[0]);
            StoreWord(output + 4, BoxWord(InvSbox, B0(s1), B1(s0), B2(s3), B3(s2)) ^ k[1]);
            StoreWord(output + 8, BoxWord(InvSbox, B0(s2), B1(s1), B2(s0), B3(s3)) ^ k[2]);
            StoreWord(output + 12, BoxWord(InvSbox, B0(s3), B1(s2), B2(s1), B3(s0)) ^ k[3]);
        }
    }
};

// The 16-byte blocks go to the processor's AES instructions where it has them (see
// cipher/AesHardware.h) and to the tables otherwise; the schedules are the same for both.
void Encipher128(Schedule keys, int32_t rounds, const unsigned char* input,
                 unsigned char* output, int32_t blocks) {
#if VELMORA_X86_EXTENSIONS
    if (velmora::cipher::aes_hardware::Active()) {
        velmora::cipher::aes_hardware::Encipher(keys, rounds, input, output, blocks);
        return;
    }
#endif
    Dispatch128<Forward128>(keys, rounds, input, output, blocks);
}

void Decipher128(Schedule keys, int32_t rounds, const unsigned char* input,
                 unsigned char* output, int32_t blocks) {
#if VELMORA_X86_EXTENSIONS
    if (velmora::cipher::aes_hardware::Active()) {
        velmora::cipher::aes_hardware::Decipher(keys, rounds, input, output, blocks);
        return;
    }
#endif
    Dispatch128<Backward128>(keys, rounds, input, output, blocks);
}

// What distinguishes the two directions of the 24/32-byte path.
struct WideDirection {
    const WordTable& t0;
    const WordTable& t1;
    const WordTable& t2;
    const WordTable& t3;
    const ByteTable& box;
    int offsetColumn; // 0: encryption offsets, 1: decryption offsets
};

constexpr WideDirection kForward = {velmora::cipher::rijndael::Enc0, velmora::cipher::rijndael::Enc1, velmora::cipher::rijndael::Enc2,
                                velmora::cipher::rijndael::Enc3, velmora::cipher::rijndael::Sbox, 0};
constexpr WideDirection kBackward = {velmora::cipher::rijndael::Dec0, velmora::cipher::rijndael::Dec1, velmora::cipher::rijndael::Dec2,
                                 velmora::cipher::rijndael::Dec3, velmora::cipher::rijndael::InvSbox, 1};

// Nb columns, state kept in the object's two work arrays: each round computes `roundOut`
// from `state`, then `state` takes `roundOut`, and output is written only in the last
// round, so input and output may be the same memory.
//
// Nb (6 or 8) and the direction are template parameters so that the column loops unroll
// and every column index i + s mod Nb is a constant. Each round first reads the Nb state
// words into a local copy and computes from it: `state` and `roundOut` are words of one
// object, so without the copy every store into `roundOut` would make the compiler read
// the state words from memory again. The copy lives only within the round; `state` stays
// the home of the state between rounds.
template <int32_t Nb, const WideDirection& D>
void TransformWide(Schedule keys, int32_t rounds, uint32_t* state, uint32_t* roundOut,
                   const unsigned char* input, unsigned char* output) {
    constexpr int32_t group = Nb == 4 ? 0 : Nb == 6 ? 1 : 2;
    constexpr int32_t s1 = velmora::cipher::rijndael::ShiftOffsets[group][1][D.offsetColumn];
    constexpr int32_t s2 = velmora::cipher::rijndael::ShiftOffsets[group][2][D.offsetColumn];
    constexpr int32_t s3 = velmora::cipher::rijndael::ShiftOffsets[group][3][D.offsetColumn];
    // Column i + s mod Nb; every offset is below Nb, so one subtraction suffices.
    constexpr auto column = [](int32_t i, int32_t s) { return i + s < Nb ? i + s : i + s - Nb; };

#pragma GCC unroll 8
    for (int32_t i = 0; i < Nb; ++i) state[i] = LoadWord(input + 4 * i) ^ keys[0][i];
    for (int32_t r = 1; r < rounds; ++r) {
        uint32_t in[Nb];
#pragma GCC unroll 8
        for (int32_t i = 0; i < Nb; ++i) in[i] = state[i];
#pragma GCC unroll 8
        for (int32_t i = 0; i < Nb; ++i)
            roundOut[i] = D.t0[B0(in[i])] ^ D.t1[B1(in[column(i, s1)])] ^
                          D.t2[B2(in[column(i, s2)])] ^ D.t3[B3(in[column(i, s3)])] ^ keys[r][i];
#pragma GCC unroll 8
        for (int32_t i = 0; i < Nb; ++i) state[i] = roundOut[i];
    }
    // The last round reads its local copy too, since the byte stores into `output` could
    // otherwise be taken to change the state.
    uint32_t in[Nb];
#pragma GCC unroll 8
    for (int32_t i = 0; i < Nb; ++i) in[i] = state[i];
#pragma GCC unroll 8
    for (int32_t j = 0; j < Nb; ++j) {
        const uint32_t k = keys[rounds][j];
        output[4 * j] = static_cast<unsigned char>(D.box[B0(in[j])] ^ B0(k));
        output[4 * j + 1] = static_cast<unsigned char>(D.box[B1(in[column(j, s1)])] ^ B1(k));
        output[4 * j + 2] = static_cast<unsigned char>(D.box[B2(in[column(j, s2)])] ^ B2(k));
        output[4 * j + 3] = static_cast<unsigned char>(D.box[B3(in[column(j, s3)])] ^ B3(k));
    }
}

inline uint32_t SubWord(uint32_t w) {
    return BoxWord(velmora::cipher::rijndael::Sbox, B0(w), B1(w), B2(w), B3(w));
}

inline uint32_t InvMixColumn(uint32_t w) {
    using namespace velmora::cipher::rijndael;
    return InvMix0[B0(w)] ^ InvMix1[B1(w)] ^ InvMix2[B2(w)] ^ InvMix3[B3(w)];
}

// The schedule of a 16-byte key for 16-byte blocks, the one the text service makes on
// every call: the steps of the general loop in ExpandKey with Nk = Nb = 4 and Nr = 10,
// where each group of four key words is exactly one round key, so no word needs to be
// counted or placed one at a time and nothing needs zeroing first (every word of rows
// 0 .. 10 is written). The group is worked on in local words and each one is also left
// in `work`, as the general loop leaves it.
void ExpandKey128(const unsigned char* key, uint32_t (&enc)[15][8], uint32_t (&dec)[15][8],
                  uint32_t (&work)[8]) {
    constexpr int32_t nr = 10;
    uint32_t w0 = LoadWord(key);
    uint32_t w1 = LoadWord(key + 4);
    uint32_t w2 = LoadWord(key + 8);
    uint32_t w3 = LoadWord(key + 12);
    enc[0][0] = dec[nr][0] = work[0] = w0;
    enc[0][1] = dec[nr][1] = work[1] = w1;
    enc[0][2] = dec[nr][2] = work[2] = w2;
    enc[0][3] = dec[nr][3] = work[3] = w3;
    for (int32_t r = 1; r <= nr; ++r) {
        // RotWord, SubWord and the round constant on the group's last word, then the chain.
        w0 ^= BoxWord(velmora::cipher::rijndael::Sbox, B1(w3), B2(w3), B3(w3), B0(w3)) ^
              (uint32_t{velmora::cipher::rijndael::Rcon[static_cast<size_t>(r - 1)]} << 24);
        w1 ^= w0;
        w2 ^= w1;
        w3 ^= w2;
        enc[r][0] = work[0] = w0;
        enc[r][1] = work[1] = w1;
        enc[r][2] = work[2] = w2;
        enc[r][3] = work[3] = w3;
        // Decryption row Nr - r; InvMixColumns folded in for the inner rows, row 0 as placed.
        uint32_t* d = dec[nr - r];
        if (r == nr) {
            d[0] = w0;
            d[1] = w1;
            d[2] = w2;
            d[3] = w3;
        } else {
            d[0] = InvMixColumn(w0);
            d[1] = InvMixColumn(w1);
            d[2] = InvMixColumn(w2);
            d[3] = InvMixColumn(w3);
        }
    }
}

} // namespace

void CBlockCipher::ExpandKey(const unsigned char* key, int32_t keyLength, int32_t blockSize) {
    // All three checks come before the first field is written.
    if (key == nullptr) Fail("Empty key");
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) Fail("Incorrect key length");
    if (blockSize != 16 && blockSize != 24 && blockSize != 32) Fail("Incorrect block length");

    const int32_t nk = keyLength / 4;
    const int32_t nb = blockSize / 4;
    // 10, 12 or 14 rounds: the larger of key and block words, plus six.
    const int32_t nr = (nk > nb ? nk : nb) + 6;
    const int32_t total = (nr + 1) * nb;
    m_keyLength = keyLength;
    m_blockSize = blockSize;
    m_rounds = nr;

#if VELMORA_X86_EXTENSIONS
    if (nb == 4 && velmora::cipher::aes_hardware::Active()) {
        velmora::cipher::aes_hardware::ExpandKey(key, keyLength, m_encKeys, m_decKeys, m_keyWork);
        m_keyed = true;
        return;
    }
#endif
    if (nk == 4 && nb == 4) {
        ExpandKey128(key, m_encKeys, m_decKeys, m_keyWork);
        m_keyed = true;
        return;
    }

    for (int32_t r = 0; r <= nr; ++r)
        for (int32_t j = 0; j < nb; ++j) m_encKeys[r][j] = m_decKeys[r][j] = 0;

    for (int32_t i = 0; i < nk; ++i) m_keyWork[i] = LoadWord(key + 4 * i);

    // Schedule word t goes to encryption row t / Nb and to decryption row Nr - t / Nb, so
    // that decryption walks its rows forward.
    int32_t placed = 0;
    auto place = [&](uint32_t w) {
        m_encKeys[placed / nb][placed % nb] = w;
        m_decKeys[nr - placed / nb][placed % nb] = w;
        ++placed;
    };
    for (int32_t i = 0; i < nk; ++i) place(m_keyWork[i]);

    size_t k = 0; // round-constant index
    while (placed < total) {
        // RotWord, SubWord and the round constant on the group's last word.
        const uint32_t temp = m_keyWork[nk - 1];
        m_keyWork[0] ^= BoxWord(velmora::cipher::rijndael::Sbox, B1(temp), B2(temp), B3(temp), B0(temp)) ^
                        (uint32_t{velmora::cipher::rijndael::Rcon[k]} << 24);
        ++k;
        if (nk != 8) {
            for (int32_t i = 1; i < nk; ++i) m_keyWork[i] ^= m_keyWork[i - 1];
        } else {
            for (int32_t i = 1; i < 4; ++i) m_keyWork[i] ^= m_keyWork[i - 1];
            m_keyWork[4] ^= SubWord(m_keyWork[3]);
            for (int32_t i = 5; i < 8; ++i) m_keyWork[i] ^= m_keyWork[i - 1];
        }
        for (int32_t i = 0; i < nk && placed < total; ++i) place(m_keyWork[i]);
    }

    // The equivalent inverse cipher: InvMixColumns of the inner round keys, once here
    // rather than in every decryption.
    for (int32_t r = 1; r < nr; ++r)
        for (int32_t j = 0; j < nb; ++j) m_decKeys[r][j] = InvMixColumn(m_decKeys[r][j]);

    m_keyed = true;
}

void CBlockCipher::EncipherBlock128(const unsigned char* input, unsigned char* output) const {
    if (!m_keyed) Fail("Object not Initialized");
    Encipher128(m_encKeys, m_rounds, input, output, 1);
}

void CBlockCipher::DecipherBlock128(const unsigned char* input, unsigned char* output) const {
    if (!m_keyed) Fail("Object not Initialized");
    Decipher128(m_decKeys, m_rounds, input, output, 1);
}

// m_blockSize is 24 or 32 here: ExpandKey accepts no other size besides 16.
void CBlockCipher::EncipherBlockWide(const unsigned char* input, unsigned char* output) {
    if (m_blockSize == 24)
        TransformWide<6, kForward>(m_encKeys, m_rounds, m_state, m_roundOut, input, output);
    else
        TransformWide<8, kForward>(m_encKeys, m_rounds, m_state, m_roundOut, input, output);
}

void CBlockCipher::DecipherBlockWide(const unsigned char* input, unsigned char* output) {
    if (m_blockSize == 24)
        TransformWide<6, kBackward>(m_decKeys, m_rounds, m_state, m_roundOut, input, output);
    else
        TransformWide<8, kBackward>(m_decKeys, m_rounds, m_state, m_roundOut, input, output);
}

void CBlockCipher::EncipherBlock(const unsigned char* input, unsigned char* output) {
    if (!m_keyed) Fail("Object not Initialized");
    if (m_blockSize == 16)
        Encipher128(m_encKeys, m_rounds, input, output, 1);
    else
        EncipherBlockWide(input, output);
}

void CBlockCipher::DecipherBlock(const unsigned char* input, unsigned char* output) {
    if (!m_keyed) Fail("Object not Initialized");
    if (m_blockSize == 16)
        Decipher128(m_decKeys, m_rounds, input, output, 1);
    else
        DecipherBlockWide(input, output);
}

// The keyed check is made once for the whole buffer; the blocks then go straight to the
// transform of the block size. The tail uses memmove because input and output may be the
// same memory.
void CBlockCipher::EncipherBuffer(const unsigned char* input, unsigned char* output,
                                  int32_t length) {
    if (!m_keyed) Fail("Object not Initialized");
    if (length <= 0) return;
    if (m_blockSize == 16) {
        const int32_t blocks = length / 16;
        Encipher128(m_encKeys, m_rounds, input, output, blocks);
        input += 16 * blocks;
        output += 16 * blocks;
        length -= 16 * blocks;
    } else {
        for (; length >= m_blockSize; length -= m_blockSize, input += m_blockSize,
                                      output += m_blockSize)
            EncipherBlockWide(input, output);
    }
    if (length > 0) std::memmove(output, input, static_cast<size_t>(length));
}

void CBlockCipher::DecipherBuffer(const unsigned char* input, unsigned char* output,
                                  int32_t length) {
    if (!m_keyed) Fail("Object not Initialized");
    if (length <= 0) return;
    if (m_blockSize == 16) {
        const int32_t blocks = length / 16;
        Decipher128(m_decKeys, m_rounds, input, output, blocks);
        input += 16 * blocks;
        output += 16 * blocks;
        length -= 16 * blocks;
    } else {
        for (; length >= m_blockSize; length -= m_blockSize, input += m_blockSize,
                                      output += m_blockSize)
            DecipherBlockWide(input, output);
    }
    if (length > 0) std::memmove(output, input, static_cast<size_t>(length));
}
