// Fuzzes the vector forms of the Base64 encoder and decoder (SSSE3, AVX2) against the scalar
// code, with any bytes as the data to encode and as the text to decode.
//
// Encoding: the same text from every form. Decoding (the input up to its first zero byte,
// in a heap copy of exactly the input's size plus a terminator so that AddressSanitizer sees
// any read past it, L the input's size): the same refusal, the same length, the same bytes
// with the zero byte after them, and after a group ended by "=" the two bytes after them.
// On a processor without the instructions only the scalar code runs, against itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/Base64.h"
#include "cpu/CpuFeatures.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    (void)what;
    std::abort();
}

std::vector<uint32_t> Forms() {
    using namespace velmora::cpu;
    const uint32_t detected = Detected();
    std::vector<uint32_t> forms;
    if (detected & kSsse3) forms.push_back(kSsse3);
    if ((detected & (kSsse3 | kAvx2)) == (kSsse3 | kAvx2)) forms.push_back(kSsse3 | kAvx2);
    return forms;
}

std::string Encoded(const uint8_t* data, size_t size) {
    int32_t count = -1;
    char* text = Base64Encode(data, static_cast<int32_t>(size), &count);
    if (text == nullptr) Fail("encoder gave no text");
    std::string s(text, static_cast<size_t>(count));
    std::free(text);
    return s;
}

struct Decoded {
    bool ok;
    int32_t length;
    std::string defined;
};

Decoded DecodedOf(const char* text, int32_t L, bool endsAtPad) {
    int32_t length = -7;
    unsigned char* out = Base64Decode(text, L, &length);
    if (out == nullptr) return {false, length, ""};
    const size_t defined = static_cast<size_t>(length) + (endsAtPad ? 2 : 1);
    Decoded d{true, length, std::string(reinterpret_cast<const char*>(out), defined)};
    std::free(out);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size > 1 << 16) return 0;
    static const std::vector<uint32_t> forms = Forms();

    char* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    std::memcpy(text, input, size);
    text[size] = '\0';
    const size_t textLength = std::strlen(text);
    const bool endsAtPad = std::memchr(text, '=', textLength) != nullptr;
    const auto L = static_cast<int32_t>(size);

    velmora::cpu::Restrict(0);
    const std::string scalarText = Encoded(input, size);
    const Decoded scalar = DecodedOf(text, L, endsAtPad);
    for (uint32_t form : forms) {
        velmora::cpu::Restrict(form);
        if (Encoded(input, size) != scalarText) Fail("encoders differ");
        const Decoded vector = DecodedOf(text, L, endsAtPad);
        if (vector.ok != scalar.ok || vector.length != scalar.length || vector.defined != scalar.defined)
            Fail("decoders differ");
    }
    std::free(text);
    return 0;
}
