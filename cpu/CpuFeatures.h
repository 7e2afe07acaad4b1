// Which instruction-set extensions the code paths of the cipher and the codec may use.
//
// The processor is asked once (CPUID, and XGETBV for the AVX state), at the first call of
// Enabled() in the process; the answer is kept in one atomic word, so that the question is
// safe from any thread, takes no lock and allocates nothing. Every path gives the same
// results; the extensions only make them faster and, for AES, free of table look-ups.
//
// The switch: when the environment variable VELMORA_CPU is "portable" at that first call
// (compared without regard to case or surrounding blanks), no extension is enabled and every caller takes the portable code (the table-driven
// cipher, the scalar Base64), as on a processor without the extensions. A build configured
// with -DVELMORA_CPU_EXTENSIONS=OFF (or for a processor other than x86) contains only the
// portable code. "auto", or no value, lets the processor decide; any other value is taken as
// "auto" too, and the command warns of it (ReadSwitch).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(VELMORA_PORTABLE_ONLY)
#define VELMORA_X86_EXTENSIONS 1
#else
#define VELMORA_X86_EXTENSIONS 0
#endif

// On 32-bit x86 the caller's stack may be aligned to 4 bytes only (Windows promises no
// more); the entry of every function that keeps 16-byte vectors on the stack realigns it.
#if VELMORA_X86_EXTENSIONS && defined(__i386__)
#define VELMORA_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define VELMORA_REALIGN_STACK
#endif

namespace velmora::cpu {

enum Feature : uint32_t {
    kSsse3 = 1u << 0,
    kSse41 = 1u << 1,
    kAesNi = 1u << 2, // the AES round instructions (AESENC, AESDEC, AESIMC, AESKEYGENASSIST)
    kAvx2 = 1u << 3,  // AVX2 with the operating system saving the YMM state
};

// What the processor offers, of the features above; 0 in a portable-only build.
uint32_t Detected();

namespace detail {
// Enabled() with kKnown set once computed, 0 until then: constant-initialised, so there is
// no guarded static and nothing to construct; the first call computes it.
inline constexpr uint32_t kKnown = 1u << 31;
extern std::atomic<uint32_t> g_enabled;
uint32_t ComputeEnabled();
} // namespace detail

// What the code paths use: Detected(), or 0 when VELMORA_CPU=portable was set at the first
// call, unless Restrict() has set it since. After the first call, one relaxed load.
inline uint32_t Enabled() {
    const uint32_t v = detail::g_enabled.load(std::memory_order_relaxed);
    return (v & detail::kKnown) != 0 ? v & ~detail::kKnown : detail::ComputeEnabled();
}

inline bool Has(uint32_t features) { return (Enabled() & features) == features; }

// Sets Enabled() to Detected() & mask from now on, whatever the switch said: for the tests,
// fuzzers and benchmarks that run several paths in one process. Any thread may call it; a
// call already running finishes on the path it chose.
void Restrict(uint32_t mask);

// The environment variable and the value that force the portable code.
inline constexpr const char* kSwitchName = "VELMORA_CPU";
inline constexpr const char* kSwitchPortable = "portable";

// What a value of the switch means: not set (or only blanks), "auto", "portable", or a
// value it does not know (which leaves the extensions on, as "auto" does).
enum class SwitchValue { Unset, Auto, Portable, Unknown };
SwitchValue ParseSwitch(const char* value);

// The switch as the process's environment holds it now; `raw` receives its text.
SwitchValue ReadSwitch(std::string* raw = nullptr);

} // namespace velmora::cpu
