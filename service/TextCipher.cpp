// The text encryption service on bytes. Both directions follow the same fixed order:
// Encrypt zeroes the working buffer, keys the cipher, enciphers into the buffer and
// encodes it; Decrypt decodes first, then zeroes the buffer, keys the cipher and
// deciphers into it. The working buffer and the cipher object live on the call's frame
// and are wiped on every exit, since they hold key schedule and text bytes.
#include "service/TextCipher.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cipher/BlockCipher.h"
#include "codec/Base64.h"
#include "support/Wipe.h"

namespace velmora {

namespace {

const char* FaultMessage(TextServiceFault fault) {
    switch (fault) {
        case TextServiceFault::TextTooLong:
            return "text longer than 4096 bytes";
        case TextServiceFault::CipherTextTooLong:
            return "ciphertext decodes to more than 4096 bytes";
    }
    return "text service error";
}

// A codec result, released with free on every exit.
template <typename T>
class CodecBuffer {
public:
    explicit CodecBuffer(T* p) : m_p(p) {}
    ~CodecBuffer() { Release(); }
    CodecBuffer(const CodecBuffer&) = delete;
    CodecBuffer& operator=(const CodecBuffer&) = delete;
    T* get() const { return m_p; }
    void Release() {
        std::free(m_p);
        m_p = nullptr;
    }

private:
    T* m_p;
};

// Wipes a region of the frame when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    WipeOnExit(void* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    ~WipeOnExit() { WipeBytes(m_bytes, m_size); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* m_bytes;
    size_t m_size;
};

void KeyCipher(CBlockCipher& cipher, const ServiceKey& key) {
    cipher.ExpandKey(key.bytes, kServiceKeyLength, 16);
}

}  // namespace

TextServiceError::TextServiceError(TextServiceFault fault)
    : std::runtime_error(FaultMessage(fault)), m_fault(fault) {}

std::string EncryptText(const ServiceKey& key, std::string_view text) {
    if (text.size() > static_cast<size_t>(kWorkingBufferSize)) throw TextServiceError(TextServiceFault::TextTooLong);
    const int32_t n = static_cast<int32_t>(text.size());

    unsigned char buffer[kWorkingBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    // Only the first n bytes can change: the clear tail of the text lands there.
    WipeOnExit wipeBuffer(buffer, static_cast<size_t>(n));

    CBlockCipher cipher;
    WipeOnExit wipeCipher(&cipher, sizeof cipher);
    KeyCipher(cipher, key);
    cipher.EncipherBuffer(reinterpret_cast<const unsigned char*>(text.data()), buffer, n);

    CodecBuffer<char> encoded(Base64Encode(buffer, n, nullptr));
    if (encoded.get() == nullptr) throw std::bad_alloc();
    return std::string(encoded.get());
}

std::string DecryptText(const ServiceKey& key, std::string_view cipherText) {
    // The decoder reads at most the given length, so the view needs no terminator; a zero
    // byte inside it ends the ciphertext, as the first NUL ends any text.
    // Beyond the decoder's 32-bit length; no ciphertext of ours comes near it.
    if (cipherText.size() > static_cast<size_t>(INT32_MAX)) throw TextServiceError(TextServiceFault::CipherTextTooLong);
    int32_t m = 0;
    CodecBuffer<unsigned char> decoded(
        Base64Decode(cipherText.data(), static_cast<int32_t>(cipherText.size()), &m));
    // No buffer: a misplaced "=" (or exhausted memory), so there is nothing to decipher.
    if (decoded.get() == nullptr) return std::string();
    // Checked before anything is deciphered: the buffer must never be overrun.
    if (m > kWorkingBufferSize) throw TextServiceError(TextServiceFault::CipherTextTooLong);

    unsigned char buffer[kWorkingBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    WipeOnExit wipeBuffer(buffer, static_cast<size_t>(m));

    CBlockCipher cipher;
    WipeOnExit wipeCipher(&cipher, sizeof cipher);
    KeyCipher(cipher, key);
    cipher.DecipherBuffer(decoded.get(), buffer, m);
    decoded.Release();

    // The text ends at the first zero byte; with none in all 4096 bytes, it is all of them.
    const void* zero = std::memchr(buffer, 0, sizeof buffer);
    const size_t length = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - buffer) : sizeof buffer;
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

}  // namespace velmora
