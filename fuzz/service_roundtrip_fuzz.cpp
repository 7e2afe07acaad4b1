// Fuzzes the service core's Encrypt followed by Decrypt with any bytes as the text.
//
// A text of at most 4096 bytes must encrypt to 4*ceil(N/3) Base64 characters whose decoded
// form is the text with its whole 16-byte blocks enciphered (checked with the cipher object)
// and its last N mod 16 bytes in the clear; decrypting that must give the text up to its
// first zero byte. A longer text must be refused with TextTooLong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/BlockCipher.h"
#include "codec/Base64.h"
#include "service/TextCipher.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    (void)what;
    std::abort();
}

const velmora::keys::ServiceKey kKey = {{'H', 'V', 'C', 'J', 'Y', 'G', 'S', 'U', 'A', 'F', 'I', 'O', 'E', 'N',
                                   'W', 'L'}};

bool IsCipherTextCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string cipherText;
    try {
        cipherText = velmora::service::EncryptText(kKey, text);
    } catch (const velmora::service::TextServiceError& e) {
        if (e.fault() != velmora::service::TextServiceFault::TextTooLong || size <= velmora::service::kWorkingBufferSize)
            Fail("refused a text that fits");
        return 0;
    }
    if (size > velmora::service::kWorkingBufferSize) Fail("accepted a text over the working buffer");
    if (cipherText.size() != 4 * ((size + 2) / 3)) Fail("wrong ciphertext length");
    for (char c : cipherText)
        if (!IsCipherTextCharacter(c)) Fail("ciphertext character outside Base64");

    // The ciphertext's bytes: ECB over the whole blocks, the tail in the clear.
    int32_t m = -1;
    unsigned char* c = Base64Decode(cipherText.c_str(), static_cast<int32_t>(cipherText.size()), &m);
    if (c == nullptr || m != static_cast<int32_t>(size)) Fail("ciphertext does not decode to N bytes");
    std::vector<unsigned char> expected(size + 1, 0);
    CBlockCipher cipher;
    cipher.ExpandKey(kKey.bytes, velmora::keys::kServiceKeyLength, 16);
    cipher.EncipherBuffer(data, expected.data(), static_cast<int32_t>(size));
    if (size != 0 && std::memcmp(c, expected.data(), size) != 0) Fail("ciphertext bytes are not ECB of the text");
    size_t whole = size - size % 16;
    if (size != whole && std::memcmp(c + whole, data + whole, size - whole) != 0) Fail("tail not in the clear");
    std::free(c);

    std::string back = velmora::service::DecryptText(kKey, cipherText);
    size_t end = 0;
    while (end < size && data[end] != 0) ++end;
    if (back != text.substr(0, end)) Fail("round trip lost the text");
    return 0;
}
