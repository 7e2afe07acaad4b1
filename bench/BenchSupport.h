// Small helpers shared by the benchmark programs: deterministic test data, the key used
// by every benchmark, the names under which results are reported, and a correctness
// check that stops a program before it times anything that gives wrong results.
//
// Result names are "case/implementation/argument" (for example
// "aes128.encipher/openssl-vpaes/4096"); scripts/bench.sh pairs every "ours" row with the
// rows of the other implementations of the same case and argument.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::bench {

// The FIPS-197 appendix key 000102...0f (the benchmarks' results do not depend on it).
inline constexpr unsigned char kKey[32] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// n pseudo-random bytes, the same on every run.
inline std::vector<unsigned char> Pattern(size_t n, uint32_t seed = 0x2545F491u) {
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return bytes;
}

// n printable ASCII characters without a zero byte: a text as the service sees it.
inline std::string TextPattern(size_t n) {
    std::vector<unsigned char> bytes = Pattern(n, 0x9E3779B9u);
    std::string text(n, ' ');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(' ' + bytes[i] % 95);
    return text;
}

// The OpenSSL code path that the process's OPENSSL_ia32cap selects, as a result name.
inline std::string OpenSslVariant() {
    const char* cap = std::getenv("OPENSSL_ia32cap");
    if (cap == nullptr || *cap == '\0') return "openssl-aesni";
    if (std::strcmp(cap, "~0x200000200000000") == 0) return "openssl-vpaes";
    if (std::strcmp(cap, "~0x200020200000000") == 0) return "openssl-int";
    return "openssl-custom";
}

// Nettle's code path: its fat library reads NETTLE_FAT_OVERRIDE once at load.
inline std::string NettleVariant() {
    const char* over = std::getenv("NETTLE_FAT_OVERRIDE");
    return (over != nullptr && std::strcmp(over, "none") == 0) ? "nettle-ttable" : "nettle";
}

inline void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "benchmark self-check failed: %s\n", what);
        std::exit(1);
    }
}

}  // namespace velmora::bench
