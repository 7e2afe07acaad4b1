#include "codec/Base64.h"

#include "codec/Base64Vector.h"
#include "cpu/CpuFeatures.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdint>

// All tables below are computed by the compiler and live in read-only data: they are
// complete before any thread can read them, so concurrent first use needs no once-only
// initialisation and no lock.
extern constexpr char Base64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
extern constexpr char Base64Pad = '=';

namespace {

constexpr const char* kAlphabet = Base64Alphabet;

// Where a search for byte b in the alphabet text stops, terminator included; -1 if absent.
constexpr int16_t ReverseEntry(int b) {
    for (int16_t position = 0; position <= 64; ++position) {
        if (static_cast<unsigned char>(kAlphabet[position]) == b) return position;
    }
    return -1;
}

// The two characters for every 12-bit value, for the encoder's main loop.
struct CharacterPairs {
    char chars[4096][2];
};

constexpr CharacterPairs MakeCharacterPairs() {
    CharacterPairs pairs{};
    for (int v = 0; v < 4096; ++v) {
        pairs.chars[v][0] = kAlphabet[v >> 6];
        pairs.chars[v][1] = kAlphabet[v & 63];
    }
    return pairs;
}

constexpr CharacterPairs kPairs = MakeCharacterPairs();

// For the decoder's main loop: the contribution of a character at each position of a group
// to the group's three bytes, laid out as b0 | b1 << 8 | b2 << 16, or kNotInGroup for a
// byte that is not an alphabet character (the space included: it needs the slow path).
constexpr uint32_t kNotInGroup = 0x01000000;

struct GroupTables {
    uint32_t position[4][256];
};

constexpr GroupTables MakeGroupTables() {
    GroupTables t{};
    for (int c = 0; c < 256; ++c) {
        const int v = ReverseEntry(c);
        if (v < 0 || v > 63) {
            for (auto& position : t.position) position[c] = kNotInGroup;
            continue;
        }
        const uint32_t u = static_cast<uint32_t>(v);
        t.position[0][c] = (u << 2) & 0xFF;
        t.position[1][c] = (u >> 4) | (((u & 15) << 4) << 8);
        t.position[2][c] = ((u >> 2) << 8) | (((u & 3) << 6) << 16);
        t.position[3][c] = u << 16;
    }
    return t;
}

constexpr GroupTables kGroups = MakeGroupTables();

}  // namespace

#define VELMORA_R4(b) ReverseEntry(b), ReverseEntry((b) + 1), ReverseEntry((b) + 2), ReverseEntry((b) + 3)
#define VELMORA_R16(b) VELMORA_R4(b), VELMORA_R4((b) + 4), VELMORA_R4((b) + 8), VELMORA_R4((b) + 12)
#define VELMORA_R64(b) VELMORA_R16(b), VELMORA_R16((b) + 16), VELMORA_R16((b) + 32), VELMORA_R16((b) + 48)

extern constexpr int16_t Base64ReverseTable[256] = {
    VELMORA_R64(0), VELMORA_R64(64), VELMORA_R64(128), VELMORA_R64(192)};

#undef VELMORA_R64
#undef VELMORA_R16
#undef VELMORA_R4

static_assert(Base64ReverseTable[int{'A'}] == 0 && Base64ReverseTable[int{'/'}] == 63, "alphabet positions");
static_assert(Base64ReverseTable[0] == 64, "the terminator is found by the search");
static_assert(Base64ReverseTable[int{'='}] == -1 && Base64ReverseTable[int{' '}] == -1 && Base64ReverseTable[0xFF] == -1,
              "bytes outside the alphabet");

size_t Base64EncodedBufferSize(int32_t n) {
    if (n < 0) return 0;
    // In 64 bits: on a 32-bit platform the size wraps in size_t from n = 1,073,741,823 on.
    const uint64_t bytes = static_cast<uint64_t>(n);
    // 4*ceil(n/3) characters must fit the 32-bit count.
    if ((bytes + 2) / 3 * 4 > static_cast<uint64_t>(INT32_MAX)) return 0;
    const uint64_t size = ((bytes - bytes % 3) * 4 + 12) / 3 + 1;
    if (size > static_cast<uint64_t>(SIZE_MAX)) return 0;
    return static_cast<size_t>(size);
}

char* Base64Encode(const unsigned char* data, int32_t n, int32_t* count) {
    const size_t size = Base64EncodedBufferSize(n);
    if (size == 0) return nullptr;
    const size_t whole = static_cast<size_t>(n) - static_cast<size_t>(n) % 3;
    char* const text = static_cast<char*>(std::malloc(size));
    if (text == nullptr) return nullptr;

    const char* const a = kAlphabet;
    const unsigned char* in = data;
    const unsigned char* const wholeEnd = data + whole;
    char* out = text;
#if VELMORA_X86_EXTENSIONS
    // Most whole groups in vector registers where the processor has them; the loop below
    // does the last few, which a vector load would read past.
    {
        using namespace velmora::cpu;
        const uint32_t features = Enabled();
        size_t done = 0;
        if ((features & (kAvx2 | kSsse3)) == (kAvx2 | kSsse3))
            done = velmora::codec::base64_vector::EncodeAvx2(in, whole, out);
        else if (features & kSsse3)
            done = velmora::codec::base64_vector::EncodeSsse3(in, whole, out);
        in += done;
        out += done / 3 * 4;
    }
#endif
    for (; in != wholeEnd; in += 3, out += 4) {
        // Two lookups of 12 bits each: characters for the group's upper and lower halves.
        const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, kPairs.chars[group >> 12], 2);
        std::memcpy(out + 2, kPairs.chars[group & 0xFFF], 2);
    }
    switch (n - static_cast<int32_t>(whole)) {
        case 1:
            out[0] = a[in[0] >> 2];
            out[1] = a[(in[0] & 3) << 4];
            out[2] = Base64Pad;
            out[3] = Base64Pad;
            out += 4;
            break;
        case 2:
            out[0] = a[in[0] >> 2];
            out[1] = a[((in[0] & 3) << 4) + (in[1] >> 4)];
            out[2] = a[(in[1] & 15) << 2];
            out[3] = Base64Pad;
            out += 4;
            break;
        default:
            break;
    }
    *out = '\0';
    if (count != nullptr) *count = static_cast<int32_t>(out - text);
    return text;
}

unsigned char* Base64Decode(const char* text, int32_t L, int32_t* decoded) {
    if (L < 0) return nullptr;
    unsigned char* const out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(L) + 1));
    if (out == nullptr) return nullptr;

    const int16_t* const table = Base64ReverseTable;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Reading ends at the terminator or after L bytes: every byte before `end` may be read
    // freely, and none of them is zero.
    // strnlen reads nothing after the terminator, so L may exceed the text's memory.
    const unsigned char* const end = p + (L > 0 ? strnlen(text, static_cast<size_t>(L)) : 0);
    size_t i = 0;       // index of the byte being assembled
    unsigned g = 0;     // alphabet characters accepted, modulo 4
#if VELMORA_X86_EXTENSIONS
    const uint32_t features = velmora::cpu::Enabled();
    const bool avx2 = (features & (velmora::cpu::kAvx2 | velmora::cpu::kSsse3)) ==
                      (velmora::cpu::kAvx2 | velmora::cpu::kSsse3);
    const bool ssse3 = (features & velmora::cpu::kSsse3) != 0;
#endif
    for (;;) {
        if (g == 0) {
#if VELMORA_X86_EXTENSIONS
            // Runs of 16 or 32 alphabet characters in vector registers, passing over line
            // breaks between whole groups; they stop at any other byte, which the loops
            // below then reach at the start of a group.
            if (avx2 || ssse3) {
                const size_t available = static_cast<size_t>(end - p);
                const velmora::codec::base64_vector::DecodeProgress done =
                    avx2 ? velmora::codec::base64_vector::DecodeAvx2(p, available, out + i)
                         : velmora::codec::base64_vector::DecodeSsse3(p, available, out + i);
                p += done.read;
                i += done.written;
            }
#endif
            // Whole groups of four alphabet characters, the common case. A group with any
            // other byte (skipped ones and "=" map to -1) is handled one byte at a time below.
            const uint32_t* const d0 = kGroups.position[0];
            const uint32_t* const d1 = kGroups.position[1];
            const uint32_t* const d2 = kGroups.position[2];
            const uint32_t* const d3 = kGroups.position[3];
            while (end - p >= 4) {
                const uint32_t group = d0[p[0]] | d1[p[1]] | d2[p[2]] | d3[p[3]];
                if (group & kNotInGroup) break;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                // One store of four bytes; the fourth is zero and stays inside the buffer
                // (i + 3 <= 3/4 of the bytes read so far <= L), to be overwritten next.
                std::memcpy(out + i, &group, 4);
#else
                out[i] = static_cast<unsigned char>(group);
                out[i + 1] = static_cast<unsigned char>(group >> 8);
                out[i + 2] = static_cast<unsigned char>(group >> 16);
#endif
                i += 3;
                p += 4;
            }
        }
        if (p == end) {
            // The bits of an incomplete group are dropped.
            out[i] = 0;
            break;
        }
        unsigned char c = *p++;
        if (c == static_cast<unsigned char>(Base64Pad)) {
            if (g < 2) {
                std::free(out);
                return nullptr;
            }
            // Finish the current three-byte group: with two characters, out[i] keeps the
            // second one's leftover bits (zero in text made by the encoder).
            if (g == 2) {
                out[i + 1] = 0;
                out[i + 2] = 0;
            } else {
                out[i] = 0;
                out[i + 1] = 0;
            }
            break;
        }
        if (c == ' ') c = '+';
        const int32_t v = table[c];
        if (v < 0) continue;
        switch (g) {
            case 0:
                out[i] = static_cast<unsigned char>(v << 2);
                break;
            case 1:
                out[i] |= static_cast<unsigned char>(v >> 4);
                out[++i] = static_cast<unsigned char>(v << 4);
                break;
            case 2:
                out[i] |= static_cast<unsigned char>(v >> 2);
                out[++i] = static_cast<unsigned char>(v << 6);
                break;
            default:
                out[i] |= static_cast<unsigned char>(v);
                ++i;
                break;
        }
        g = (g + 1) & 3;
    }
    if (decoded != nullptr) *decoded = static_cast<int32_t>(i);
    return out;
}

bool Base64DecodeRefuses(const char* text, int32_t L) {
    if (L <= 0) return false;
    unsigned g = 0;  // alphabet characters accepted, modulo 4
    for (const char* p = text; p != text + L && *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == static_cast<unsigned char>(Base64Pad)) return g < 2;
        if (c == ' ' || Base64ReverseTable[c] >= 0) g = (g + 1) & 3;
    }
    return false;
}
