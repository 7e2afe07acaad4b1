// Fuzzes the service core's Decrypt with any bytes as the ciphertext.
//
// Decrypt must accept every text: it either returns the deciphered bytes up to their first
// zero byte, or an empty text when the decoder refuses the ciphertext, or raises
// CipherTextTooLong when the ciphertext decodes to more than the working buffer. The result
// is checked against the codec and the cipher object called directly.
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

const velmora::keys::ServiceKey kKey = {{'K', 'Q', 'X', 'D', 'W', 'M', 'B', 'T', 'R', 'A', 'Z', 'E', 'L', 'O',
                                   'N', 'P'}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::string_view cipherText(reinterpret_cast<const char*>(data), size);

    // What the codec makes of the text (it reads up to the first zero byte).
    std::string copy(cipherText);
    int32_t m = -1;
    unsigned char* decoded = Base64Decode(copy.c_str(), static_cast<int32_t>(copy.size()), &m);

    std::string result;
    bool tooLong = false;
    try {
        result = velmora::service::DecryptText(kKey, cipherText);
    } catch (const velmora::service::TextServiceError& e) {
        if (e.fault() != velmora::service::TextServiceFault::CipherTextTooLong) Fail("wrong fault");
        tooLong = true;
    }

    if (decoded == nullptr) {
        if (tooLong || !result.empty()) Fail("a refused ciphertext must give an empty text");
        return 0;
    }
    if (tooLong != (m > velmora::service::kWorkingBufferSize)) Fail("too-long refusal does not match the size");
    if (!tooLong) {
        std::vector<unsigned char> plain(static_cast<size_t>(m) + 1, 0);
        CBlockCipher cipher;
        cipher.ExpandKey(kKey.bytes, velmora::keys::kServiceKeyLength, 16);
        cipher.DecipherBuffer(decoded, plain.data(), m);
        size_t end = std::strlen(reinterpret_cast<const char*>(plain.data()));
        if (result.size() != end || std::memcmp(result.data(), plain.data(), end) != 0)
            Fail("result is not the deciphered bytes up to the first zero byte");
    }
    std::free(decoded);
    return 0;
}
