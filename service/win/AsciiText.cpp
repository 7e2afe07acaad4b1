// The ASCII texts of the COM edge: a scalar form of each function and, on x86 processors
// with SSE2, a vector form chosen per call (the same results; see AsciiText.h).
#include "service/win/AsciiText.h"

#include <cstdint>

#include "cpu/CpuFeatures.h"

#if VELMORA_X86_EXTENSIONS
#include <emmintrin.h>
// Lets a single function use SSE2 instructions whatever the rest of the file is compiled for, so a
// function marked with it may run only after UseSse2 has returned true.
#define VELMORA_SSE2 __attribute__((target("sse2"))) VELMORA_REALIGN_STACK
#endif

namespace velmora::service {

namespace {

static_assert(sizeof(wchar_t) == 2, "the edge's texts are UTF-16");

// ORs all units together, so one comparison at the end answers for the whole text: 0x41 | 0xE9
// gives 0xE9, which is not below 0x80. An empty text gives {0, true}.
WideTextExtent MeasureScalar(const wchar_t* text) {
    size_t n = 0;
    unsigned bits = 0;
    for (; text[n] != 0; ++n) bits |= static_cast<unsigned>(text[n]);
    return {n, bits < 0x80};
}

#if VELMORA_X86_EXTENSIONS
// SSSE3 is the feature the processor check reports; every processor with it has SSE2.
bool UseSse2() { return cpu::Has(cpu::kSsse3); }

// The text must start at an even address: steps of two bytes from an odd one never reach a 16-byte
// boundary, and the first loop would not stop there. MeasureWideText checks this before calling.
VELMORA_SSE2 WideTextExtent MeasureSse2(const wchar_t* text) {
    size_t n = 0;
    unsigned bits = 0;
    // Unit by unit up to a 16-byte boundary, then whole aligned blocks, none of which
    // reaches into another page.
    for (; (reinterpret_cast<uintptr_t>(text + n) & 15) != 0; ++n) {
        if (text[n] == 0) return {n, bits < 0x80};
        bits |= static_cast<unsigned>(text[n]);
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i high = zero;
    for (;; n += 8) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(text + n));
        const int nuls = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero));
        if (nuls != 0) {
            // The mask has two bits per unit, hence the halving: a first NUL in unit 3 sets bits 6
            // and 7, the count of trailing zeros is 6, and before is 3.
            const size_t before = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(nuls))) / 2;
            // Only the units ahead of the NUL are taken from this block; whatever lies behind the
            // terminator must not affect the result.
            for (size_t i = 0; i < before; ++i) bits |= static_cast<unsigned>(text[n + i]);
            n += before;
            break;
        }
        high = _mm_or_si128(high, v);
    }
    // Keeps bits 7 to 15 of each unit; the text's whole blocks are ASCII only if these are zero in
    // all eight lanes.
    const __m128i above = _mm_and_si128(high, _mm_set1_epi16(static_cast<short>(0xFF80)));
    const bool blocksAscii = _mm_movemask_epi8(_mm_cmpeq_epi16(above, zero)) == 0xFFFF;
    return {n, blocksAscii && bits < 0x80};
}

VELMORA_SSE2 bool AllAsciiSse2(const unsigned char* bytes, size_t n) {
    __m128i any = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    // Collects the top bit of each of the 16 accumulated bytes; the tail loop adds its own top
    // bits, so zero means every byte was below 0x80.
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(any));
    for (; i < n; ++i) bits |= bytes[i] & 0x80u;
    return bits == 0;
}

VELMORA_SSE2 void NarrowSse2(const wchar_t* units, size_t n, unsigned char* bytes) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
        // Packing saturates where the tail's cast truncates: 0x0141 becomes 0xFF here but 0x41
        // there. The two agree for ASCII units, so callers must have established that first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
    }
    for (; i < n; ++i) bytes[i] = static_cast<unsigned char>(units[i]);
}

VELMORA_SSE2 void WidenSse2(const unsigned char* bytes, size_t n, wchar_t* units) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Interleaving with zero puts a zero high byte after each text byte: 0x41 becomes the unit
        // 0x0041.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i + 8), _mm_unpackhi_epi8(v, zero));
    }
    for (; i < n; ++i) units[i] = static_cast<wchar_t>(bytes[i]);
}
#endif

}  // namespace

WideTextExtent MeasureWideText(const wchar_t* text) {
    if (text == nullptr) return {0, true};
#if VELMORA_X86_EXTENSIONS
    // Aligned blocks need a text at an even address, as every BSTR is.
    if ((reinterpret_cast<uintptr_t>(text) & 1) == 0 && UseSse2()) return MeasureSse2(text);
#endif
    return MeasureScalar(text);
}

bool AllAsciiBytes(const unsigned char* bytes, size_t n) {
#if VELMORA_X86_EXTENSIONS
    if (UseSse2()) return AllAsciiSse2(bytes, n);
#endif
    unsigned bits = 0;
    for (size_t i = 0; i < n; ++i) bits |= bytes[i];
    return bits < 0x80;
}

// Writes exactly n bytes and no terminator.
void NarrowAscii(const wchar_t* units, size_t n, unsigned char* bytes) {
#if VELMORA_X86_EXTENSIONS
    if (UseSse2()) return NarrowSse2(units, n, bytes);
#endif
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(units[i]);
}

void WidenAscii(const unsigned char* bytes, size_t n, wchar_t* units) {
#if VELMORA_X86_EXTENSIONS
    if (UseSse2()) return WidenSse2(bytes, n, units);
#endif
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<wchar_t>(bytes[i]);
}

}  // namespace velmora::service
