// The tables are built by constexpr functions from the definitions in GF(2^8), so that
// their values come from the rules rather than from transcribed data. Each table is a
// constexpr object: constant-initialised, stored read-only, no start-up code.
#include "cipher/RijndaelTables.h"

namespace velmora::cipher::rijndael {
namespace {

constexpr uint8_t Xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00));
}

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) product ^= a;
        a = Xtime(a);
    }
    return product;
}

// a^254, which is a^-1 for a != 0 (the multiplicative group has order 255) and 0 for 0.
constexpr uint8_t Inverse(uint8_t a) {
    uint8_t result = 1;
    for (unsigned exponent = 254; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = Multiply(result, a);
        a = Multiply(a, a);
    }
    return result;
}

constexpr uint8_t RotateLeft8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// b'_i = b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^ b_(i+7) ^ c_i with c = 0x63.
constexpr uint8_t Affine(uint8_t b) {
    return static_cast<uint8_t>(b ^ RotateLeft8(b, 1) ^ RotateLeft8(b, 2) ^ RotateLeft8(b, 3) ^
                                RotateLeft8(b, 4) ^ 0x63);
}

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

constexpr uint32_t RotateRight(uint32_t w, int bits) {
    return bits == 0 ? w : (w >> bits) | (w << (32 - bits));
}

constexpr ByteTable MakeSbox() {
    ByteTable table{};
    for (unsigned x = 0; x < 256; ++x) table[x] = Affine(Inverse(static_cast<uint8_t>(x)));
    return table;
}

constexpr ByteTable MakeInverse(const ByteTable& box) {
    ByteTable table{};
    for (unsigned x = 0; x < 256; ++x) table[box[x]] = static_cast<uint8_t>(x);
    return table;
}

// Column (m0•v, m1•v, m2•v, m3•v) with v = box[x] (or x itself when box is null),
// rotated right by 8·rotation bits.
constexpr WordTable MakeColumnTable(const ByteTable* box, uint8_t m0, uint8_t m1, uint8_t m2,
                                    uint8_t m3, int rotation) {
    WordTable table{};
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t v = box ? (*box)[x] : static_cast<uint8_t>(x);
        table[x] = RotateRight(
            Word(Multiply(m0, v), Multiply(m1, v), Multiply(m2, v), Multiply(m3, v)), 8 * rotation);
    }
    return table;
}

constexpr std::array<uint8_t, 30> MakeRcon() {
    std::array<uint8_t, 30> table{};
    uint8_t power = 1;
    for (auto& entry : table) {
        entry = power;
        power = Xtime(power);
    }
    return table;
}

} // namespace

// Cache-line aligned, so that each table covers as few lines as its size allows.
alignas(64) constexpr ByteTable Sbox = MakeSbox();
alignas(64) constexpr ByteTable InvSbox = MakeInverse(Sbox);

// Each table is 1 KiB, so every one of the four in an array starts on a cache line too.
alignas(64) constexpr WordTable EncTables[4] = {
    MakeColumnTable(&Sbox, 0x02, 0x01, 0x01, 0x03, 0),
    MakeColumnTable(&Sbox, 0x02, 0x01, 0x01, 0x03, 1),
    MakeColumnTable(&Sbox, 0x02, 0x01, 0x01, 0x03, 2),
    MakeColumnTable(&Sbox, 0x02, 0x01, 0x01, 0x03, 3),
};

alignas(64) constexpr WordTable DecTables[4] = {
    MakeColumnTable(&InvSbox, 0x0E, 0x09, 0x0D, 0x0B, 0),
    MakeColumnTable(&InvSbox, 0x0E, 0x09, 0x0D, 0x0B, 1),
    MakeColumnTable(&InvSbox, 0x0E, 0x09, 0x0D, 0x0B, 2),
    MakeColumnTable(&InvSbox, 0x0E, 0x09, 0x0D, 0x0B, 3),
};

alignas(64) constexpr WordTable InvMix0 = MakeColumnTable(nullptr, 0x0E, 0x09, 0x0D, 0x0B, 0);
alignas(64) constexpr WordTable InvMix1 = MakeColumnTable(nullptr, 0x0E, 0x09, 0x0D, 0x0B, 1);
alignas(64) constexpr WordTable InvMix2 = MakeColumnTable(nullptr, 0x0E, 0x09, 0x0D, 0x0B, 2);
alignas(64) constexpr WordTable InvMix3 = MakeColumnTable(nullptr, 0x0E, 0x09, 0x0D, 0x0B, 3);

constexpr std::array<uint8_t, 30> Rcon = MakeRcon();

namespace {

// Compile-time guards on the generation: published S-box entries (FIPS-197, Figure 7),
// the two boxes being inverse permutations, the round-constant sequence past x^7, and the
// decryption offsets being Nb minus the encryption offsets.
constexpr bool BoxesAreInverse() {
    for (unsigned x = 0; x < 256; ++x)
        if (InvSbox[Sbox[x]] != x || Sbox[InvSbox[x]] != x) return false;
    return true;
}
static_assert(Sbox[0x00] == 0x63 && Sbox[0x01] == 0x7C && Sbox[0x53] == 0xED && Sbox[0xFF] == 0x16,
              "S-box differs from FIPS-197");
static_assert(BoxesAreInverse(), "S-box and inverse S-box are not inverse permutations");
static_assert(Enc0[0x00] == 0xC66363A5 && Enc3[0x00] == 0x6363A5C6 && Dec0[0x00] == 0x51F4A750,
              "round tables do not match their definition");
static_assert(Rcon[8] == 0x1B && Rcon[9] == 0x36 && Rcon[10] == 0x6C && Rcon[11] == 0xD8,
              "round constants are not the powers of x");

constexpr bool OffsetsAreComplementary() {
    const int32_t columns[3] = {4, 6, 8};
    for (int group = 0; group < 3; ++group) {
        if (ShiftOffsets[group][0][0] != 0 || ShiftOffsets[group][0][1] != 0) return false;
        for (int row = 1; row < 4; ++row)
            if (ShiftOffsets[group][row][0] + ShiftOffsets[group][row][1] != columns[group])
                return false;
    }
    return true;
}
static_assert(OffsetsAreComplementary(), "decryption offsets must be Nb minus encryption offsets");

} // namespace
}  // namespace velmora::cipher::rijndael
