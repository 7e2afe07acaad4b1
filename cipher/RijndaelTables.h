// The constant tables of the Rijndael cipher object.
//
// All are read-only data, produced by the compiler from the rules of the cipher (see
// RijndaelTables.cpp) and placed in the binary as constants: nothing is computed at run
// time, and any number of threads may read them. Words hold four bytes, the first (row 0
// of a column) most significant. • below is multiplication in GF(2^8) modulo
// x^8 + x^4 + x^3 + x + 1.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::cipher::rijndael {

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;

// The S-box (multiplicative inverse, then the affine transform) and its inverse.
extern const ByteTable Sbox;
extern const ByteTable InvSbox;

// The round tables of each direction are stored side by side, four tables in one
// 64-byte-aligned array, so that one base address serves all sixteen look-ups of a round:
// position-independent x86-64 code cannot index a table through its address relative to
// the instruction pointer, and four separate tables would need four base registers.
extern const WordTable EncTables[4];
extern const WordTable DecTables[4];

// SubBytes and MixColumns of one byte in one row: Enc0[x] = (02•s, s, s, 03•s) with
// s = Sbox[x]; Enc1..Enc3 are Enc0 rotated right by 8, 16 and 24 bits.
inline constexpr const WordTable& Enc0 = EncTables[0];
inline constexpr const WordTable& Enc1 = EncTables[1];
inline constexpr const WordTable& Enc2 = EncTables[2];
inline constexpr const WordTable& Enc3 = EncTables[3];

// InvSubBytes and InvMixColumns: Dec0[x] = (0e•v, 09•v, 0d•v, 0b•v) with v = InvSbox[x];
// Dec1..Dec3 rotated right by 8, 16 and 24 bits.
inline constexpr const WordTable& Dec0 = DecTables[0];
inline constexpr const WordTable& Dec1 = DecTables[1];
inline constexpr const WordTable& Dec2 = DecTables[2];
inline constexpr const WordTable& Dec3 = DecTables[3];

// InvMixColumns alone, for folding it into the decryption round keys:
// InvMix0[x] = (0e•x, 09•x, 0d•x, 0b•x); InvMix1..InvMix3 rotated right likewise.
extern const WordTable InvMix0, InvMix1, InvMix2, InvMix3;

// Round constants x^k for k = 0 .. 29; the largest schedule (16-byte key, 32-byte block)
// uses 29 of them.
extern const std::array<uint8_t, 30> Rcon;

// ShiftRows offsets by block size group (0: 16 bytes, 1: 24 bytes, 2: 32 bytes), row 0..3,
// then {encryption offset, decryption offset}; the decryption offset is Nb minus the
// encryption offset. Row 0 is never shifted. Rijndael's offsets are 1, 2, 3 for Nb = 4
// and 6, and 1, 3, 4 for Nb = 8. Defined here, not only declared, so that the 24/32-byte
// transform can use them as compile-time constants.
inline constexpr int32_t ShiftOffsets[3][4][2] = {
    {{0, 0}, {1, 3}, {2, 2}, {3, 1}},
    {{0, 0}, {1, 5}, {2, 4}, {3, 3}},
    {{0, 0}, {1, 7}, {3, 5}, {4, 4}},
};

}  // namespace velmora::cipher::rijndael
