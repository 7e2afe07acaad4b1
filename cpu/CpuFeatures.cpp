/*
 * Asks the processor through CPUID which extensions it has and keeps the usable set, as feature
 * bits plus a marker bit, in one atomic word. The first query reads the environment switch, and
 * unless that says portable, runs the detection and publishes the result with a
 * compare-and-exchange. A restriction repeats the detection and overwrites the word, so later
 * queries no longer consult the switch. Relaxed ordering is enough because the word guards no
 * other data.
 */
#include "cpu/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if VELMORA_X86_EXTENSIONS
#include <cpuid.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::cpu {

std::atomic<uint32_t> detail::g_enabled{0};

namespace {

using detail::g_enabled;
using detail::kKnown;

uint32_t Ask() {
#if VELMORA_X86_EXTENSIONS
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 1) return 0;
    __cpuid(1, a, b, c, d);
    uint32_t found = 0;
    if (c & bit_SSSE3) found |= kSsse3;
    if (c & bit_SSE4_1) found |= kSse41;
    if (c & bit_AES) found |= kAesNi;
    // AVX2 needs the processor's bit and the operating system's YMM state (XCR0 bits 1, 2).
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so that test comes first. Both
    // flags are saved beforehand because the leaf 7 query overwrites c.
    if (osxsave && avx && __get_cpuid_max(0, nullptr) >= 7) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        __cpuid_count(7, 0, a, b, c, d);
        if ((lo & 6) == 6 && (b & bit_AVX2)) found |= kAvx2;
    }
    return found;
#else
    return 0;
#endif
}

bool SwitchedToPortable() { return ReadSwitch() == SwitchValue::Portable; }

} // namespace

SwitchValue ParseSwitch(const char* value) {
    if (value == nullptr) return SwitchValue::Unset;
    const char* end = value + std::strlen(value);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (value < end && blank(*value)) ++value;
    while (end > value && blank(end[-1])) --end;
    if (value == end) return SwitchValue::Unset;
    // Folds only the value's letters, so `word` must be lower case. " Portable\r\n" is trimmed to
    // 8 characters and matches; "portable1" fails on length.
    auto is = [&](const char* word) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end - value) != n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = value[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (is(kSwitchPortable)) return SwitchValue::Portable;
    if (is("auto")) return SwitchValue::Auto;
    return SwitchValue::Unknown;
}

SwitchValue ReadSwitch(std::string* raw) {
#ifdef _WIN32
    // The process's environment itself, as a host may have changed it after the C runtime
    // took its copy (SetEnvironmentVariable, PowerShell's $env:).
    char value[64];
    const DWORD length = GetEnvironmentVariableA(kSwitchName, value, sizeof value);
    if (length == 0) return SwitchValue::Unset;
    // On success the length excludes the terminating zero, so it is at most 63 here; anything
    // larger means the buffer holds no usable text.
    if (length >= sizeof value) {
        if (raw) *raw = "(a value of " + std::to_string(length) + " characters)";
        return SwitchValue::Unknown;
    }
    if (raw) *raw = value;
    return ParseSwitch(value);
#else
    const char* value = std::getenv(kSwitchName);
    if (raw && value) *raw = value;
    return ParseSwitch(value);
#endif
}

uint32_t Detected() {
    return Ask();
}

uint32_t detail::ComputeEnabled() {
    uint32_t v = g_enabled.load(std::memory_order_relaxed);
    if ((v & kKnown) == 0) {
        // Threads racing here compute the same value; the first store wins, the rest agree.
        uint32_t fresh = (SwitchedToPortable() ? 0 : Ask()) | kKnown;
        // On failure the exchange loads the stored word into v, so a concurrent Restrict() is
        // kept, not overwritten.
        if (g_enabled.compare_exchange_strong(v, fresh, std::memory_order_relaxed)) v = fresh;
    }
    return v & ~kKnown;
}

void Restrict(uint32_t mask) {
    // Masks a new detection, not the current word, so a later call can re-enable what an earlier
    // one removed.
    g_enabled.store((Ask() & mask) | kKnown, std::memory_order_relaxed);
}

} // namespace velmora::cpu
