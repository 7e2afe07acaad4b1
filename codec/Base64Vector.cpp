// Vector Base64 (SSSE3 for 16 characters at a time, AVX2 for 32). Every function carries
// the target attribute of the instructions it uses, so the rest of the build keeps the
// baseline instruction set; nothing here runs unless the processor has the instructions.
//
// Encoding: each group of three bytes a, b, c is shuffled into one 32-bit lane as the bytes
// b, a, c, b, so that the lane's low 16 bits are a:b and its high 16 bits b:c; two multiplies
// then move the four 6-bit fields into the four bytes of the lane, and a 16-entry table keyed
// by the field's range (A-Z, a-z, 0-9, +, /) gives the offset that makes its character.
//
// Decoding: a character is valid when the class bits of its low nibble and of its high
// nibble share no bit; the offset that turns it into its 6-bit value is looked up by its
// high nibble ("/" moved to an entry of its own); two multiply-adds pack four values into
// three bytes. No look-up here goes to memory: the tables are vector registers.
#include "codec/Base64Vector.h"

#if VELMORA_X86_EXTENSIONS

#include <immintrin.h>

#include <cstdint>

#define VELMORA_SSSE3 __attribute__((target("ssse3")))
#define VELMORA_AVX2 __attribute__((target("avx2")))

namespace velmora::codec::base64_vector {
namespace {

// True for a byte that the decoder skips without counting it: neither an alphabet character
// nor "=" (which ends the text) nor the space (read as "+"). The zero byte does not occur
// in the bytes the vector code may read. Written out rather than read from
// Base64ReverseTable, so that no look-up in this file goes to memory.
inline bool Skipped(unsigned char c) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    return !alphabet && c != '=' && c != ' ';
}

// After a run whose first `lead` characters were decoded: when they end a whole group and
// skipped bytes follow (a line break), moves past those and says to go on; otherwise the
// scalar code takes over at `done`.
inline bool SkipBreak(const unsigned char* text, size_t available, size_t& done, unsigned lead) {
    done += lead / 4 * 4;
    if (lead % 4 != 0 || done >= available || !Skipped(text[done])) return false;
    while (done < available && Skipped(text[done])) ++done;
    return true;
}

// --- 16 lanes --------------------------------------------------------------------------

VELMORA_SSSE3 inline __attribute__((always_inline)) __m128i Fields128(__m128i in) {
    // Bytes a b c of each group -> lane bytes b a c b.
    in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // a:b holds the fields 0 (bits 15..10) and 1 (bits 9..4); b:c holds 2 (11..6) and 3 (5..0).
    const __m128i f02 = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)),
                                        _mm_set1_epi32(0x04000040));
    const __m128i f13 = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)),
                                        _mm_set1_epi32(0x01000010));
    return _mm_or_si128(f02, f13);
}

VELMORA_SSSE3 inline __attribute__((always_inline)) __m128i Characters128(__m128i fields) {
    // Range index: 0 for 26..51, 1..12 for 52..63 (52..61 digits, 62 "+", 63 "/"), 13 below 26.
    __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), fields);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(fields, _mm_shuffle_epi8(offsets, range));
}

// Class bits: of the high nibble (0x10 for nibbles that hold no alphabet character), and of
// the low nibble (the classes in which it makes no alphabet character, 0x10 always).
VELMORA_SSSE3 inline __attribute__((always_inline)) __m128i HighClasses128() {
    return _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10);
}
VELMORA_SSSE3 inline __attribute__((always_inline)) __m128i LowClasses128() {
    return _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                         0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
}
// Offsets by high nibble; entry 1 is "/" (0x2F), which has the high nibble of "+".
VELMORA_SSSE3 inline __attribute__((always_inline)) __m128i Offsets128() {
    return _mm_setr_epi8(0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0,
                         0, 0, 0, 0, 0, 0);
}

// --- 32 lanes: the same steps in each 128-bit half ---------------------------------------

VELMORA_AVX2 inline __attribute__((always_inline)) __m256i Broadcast(__m128i v) {
    return _mm256_broadcastsi128_si256(v);
}

} // namespace

VELMORA_REALIGN_STACK VELMORA_SSSE3 size_t EncodeSsse3(const unsigned char* data, size_t n,
                                                       char* text) {
    size_t done = 0;
    // Twelve bytes are encoded, sixteen are loaded.
    for (; n - done >= 16; done += 12, text += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text), Characters128(Fields128(in)));
    }
    return done;
}

VELMORA_REALIGN_STACK VELMORA_AVX2 size_t EncodeAvx2(const unsigned char* data, size_t n,
                                                     char* text) {
    size_t done = 0;
    const __m256i shuffle = Broadcast(
        _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i offsets = Broadcast(_mm_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
    // Twenty-four bytes are encoded, twelve from each of two loads of sixteen.
    for (; n - done >= 28; done += 24, text += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + done));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + done + 12));
        __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        in = _mm256_shuffle_epi8(in, shuffle);
        const __m256i f02 = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                               _mm256_set1_epi32(0x04000040));
        const __m256i f13 = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                               _mm256_set1_epi32(0x01000010));
        const __m256i fields = _mm256_or_si256(f02, f13);
        __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(text), chars);
    }
    return done + EncodeSsse3(data + done, n - done, text);
}

VELMORA_REALIGN_STACK VELMORA_SSSE3 DecodeProgress DecodeSsse3(const unsigned char* text,
                                                               size_t available,
                                                               unsigned char* out) {
    unsigned char* const start = out;
    size_t done = 0;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    while (available - done >= 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + done));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
        const __m128i low = _mm_and_si128(in, nibble);
        const __m128i clash = _mm_and_si128(_mm_shuffle_epi8(LowClasses128(), low),
                                            _mm_shuffle_epi8(HighClasses128(), high));
        // Any byte whose two nibbles share a class bit is no alphabet character.
        const unsigned clean =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(clash, _mm_setzero_si128())));
        const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
        const __m128i values =
            _mm_add_epi8(in, _mm_shuffle_epi8(Offsets128(), _mm_add_epi8(high, slash)));
        // Four 6-bit values -> 24 bits per lane, then the lanes' three bytes, first most
        // significant, packed into the low twelve bytes.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes = _mm_shuffle_epi8(
            groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        if (clean != 0xFFFF) {
            // The whole groups before the first other byte are decoded all the same (a line
            // of 76 characters ends 12 characters into a run); the bytes stored for the rest
            // of the run lie beyond what is kept. Skipped bytes right after whole groups (a
            // line break) are passed over here; anything else goes to the scalar code.
            const unsigned lead = static_cast<unsigned>(__builtin_ctz(~clean));
            out += lead / 4 * 3;
            if (!SkipBreak(text, available, done, lead)) break;
            continue;
        }
        done += 16;
        out += 12;
    }
    return {done, static_cast<size_t>(out - start)};
}

VELMORA_REALIGN_STACK VELMORA_AVX2 DecodeProgress DecodeAvx2(const unsigned char* text,
                                                             size_t available,
                                                             unsigned char* out) {
    unsigned char* const start = out;
    size_t done = 0;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lowClasses = Broadcast(_mm_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
    const __m256i highClasses = Broadcast(_mm_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
    const __m256i offsets = Broadcast(_mm_setr_epi8(
        0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i pack = Broadcast(
        _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    while (available - done >= 32) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i low = _mm256_and_si256(in, nibble);
        const __m256i clash = _mm256_and_si256(_mm256_shuffle_epi8(lowClasses, low),
                                               _mm256_shuffle_epi8(highClasses, high));
        const auto clean = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(clash, _mm256_setzero_si256())));
        const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
        const __m256i values =
            _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // Twelve bytes in the low part of each half; the second half's moved up against the first.
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack),
                                                          _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
        if (clean != 0xFFFFFFFFu) {
            // As in the 16-character form.
            const unsigned lead = static_cast<unsigned>(__builtin_ctz(~clean));
            out += lead / 4 * 3;
            if (!SkipBreak(text, available, done, lead)) return {done, static_cast<size_t>(out - start)};
            continue;
        }
        done += 32;
        out += 24;
    }
    const DecodeProgress rest = DecodeSsse3(text + done, available - done, out);
    return {done + rest.read, static_cast<size_t>(out - start) + rest.written};
}

}  // namespace velmora::codec::base64_vector

#endif
