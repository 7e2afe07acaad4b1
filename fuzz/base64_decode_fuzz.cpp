// Fuzzes Base64Decode with any bytes.
//
// The text is the input up to its first zero byte, held in a heap copy of exactly the
// input's size plus a terminator, so that AddressSanitizer sees any read past it. L is the
// whole input's size, which is at least the text's length and larger whenever a zero byte
// sits inside the input. Every result is checked against a small model of the decoding
// rules: which texts are refused, how many bytes come back and what they are, and that the
// length place is written only when a buffer is returned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/Base64.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    // A finding: libFuzzer records the input that got here.
    (void)what;
    std::abort();
}

int SixBitValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == ' ') return 62;
    if (c == '/') return 63;
    return -1;
}

struct Expected {
    bool refused = false;
    bool terminated = true;            // a zero byte follows the decoded bytes
    std::vector<unsigned char> bytes;  // the complete bytes, as many as the decoded length
};

// The decoding rules, written plainly: collect the accepted 6-bit values up to the
// terminator or the first "=", refuse a "=" at the first or second place of a group, and
// pack the values into whole bytes.
Expected Model(const char* text) {
    Expected e;
    std::vector<int> values;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    bool stoppedAtPad = false;
    for (; *p != 0; ++p) {
        if (*p == '=') {
            stoppedAtPad = true;
            break;
        }
        int v = SixBitValue(*p);
        if (v >= 0) values.push_back(v);
    }
    size_t g = values.size();
    if (stoppedAtPad && (g % 4 == 0 || g % 4 == 1)) {
        e.refused = true;
        return e;
    }
    // A "=" after the second character of a group leaves that character's low bits in the
    // byte after the decoded ones; every other way of stopping puts a zero byte there.
    e.terminated = !(stoppedAtPad && g % 4 == 2);
    uint32_t acc = 0;
    int bits = 0;
    for (int v : values) {
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            e.bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    if (size != 0) std::memcpy(text, data, size);
    text[size] = 0;
    const int32_t L = static_cast<int32_t>(size);

    const int32_t untouched = -12345;
    int32_t decoded = untouched;
    unsigned char* out = Base64Decode(text, L, &decoded);
    Expected e = Model(text);

    if (out == nullptr) {
        if (!e.refused) Fail("refused a text the rules accept");
        if (decoded != untouched) Fail("stored a length without returning a buffer");
    } else {
        if (e.refused) Fail("accepted a misplaced \"=\"");
        if (decoded < 0 || decoded > L) Fail("decoded length outside [0, L]");
        if (static_cast<size_t>(decoded) != e.bytes.size()) Fail("wrong decoded length");
        if (decoded != 0 && std::memcmp(out, e.bytes.data(), e.bytes.size()) != 0)
            Fail("wrong decoded bytes");
        if (e.terminated && out[decoded] != 0) Fail("no zero byte after the decoded bytes");
        // The buffer holds L + 1 bytes; reading its last byte lets ASan check the size.
        volatile unsigned char last = out[L];
        (void)last;
        std::free(out);
    }

    // Without a length place the decoder must behave the same.
    unsigned char* again = Base64Decode(text, L, nullptr);
    if ((again == nullptr) != (out == nullptr)) Fail("result depends on the length place");
    std::free(again);

    std::free(text);
    return 0;
}
