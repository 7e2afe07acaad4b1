// The text encryption service on bytes. Both directions follow the same fixed order:
// Encrypt zeroes the working buffer, keys the cipher, enciphers into the buffer and
// encodes it; Decrypt decodes first, then zeroes the buffer, keys the cipher and
// deciphers into it. The steps raise no C++ exception (the cipher's refusals cannot come
// from a key of 16 bytes and a block of 16); only the std::string wrappers do. The working
// buffer and the cipher object live on the call's frame and are wiped on every exit, since
// they hold key schedule and text bytes.
#include "service/TextCipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cipher/BlockCipher.h"
#include "codec/Base64.h"
#include "support/Wipe.h"

namespace velmora::service {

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
    ~WipeOnExit() { support::WipeBytes(m_bytes, m_size); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* m_bytes;
    size_t m_size;
};

void KeyCipher(CBlockCipher& cipher, const keys::ServiceKey& key) {
    cipher.ExpandKey(key.bytes, keys::kServiceKeyLength, 16);
}

// Decrypt's steps around its deciphering: decode (the decoder's refusals raised), then
// decipher into a working buffer that is wiped on every exit. The decoder reads at most the
// given length, so the view needs no terminator; a zero byte inside it ends the
// ciphertext, as the first NUL ends any text.
template <typename DecipherInto>
std::string DecodeAndDecipher(std::string_view cipherText, DecipherInto decipher) {
    DecodedCipherText decoded;
    switch (DecodeCipherText(cipherText.data(), cipherText.size(), &decoded)) {
        case TextStatus::Done:
            break;
        case TextStatus::OutOfMemory:
            throw std::bad_alloc();
        default:
            throw TextServiceError(TextServiceFault::CipherTextTooLong);
    }
    CodecBuffer<unsigned char> bytes(decoded.bytes);
    if (bytes.get() == nullptr) return std::string();

    unsigned char buffer[kWorkingBufferSize];
    // Only its first m bytes can hold text, and those are wiped.
    WipeOnExit wipeBuffer(buffer, static_cast<size_t>(decoded.length));
    int32_t length = 0;
    decipher(bytes.get(), decoded.length, buffer, &length);
    bytes.Release();
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

}  // namespace

TextServiceError::TextServiceError(TextServiceFault fault)
    : std::runtime_error(FaultMessage(fault)), m_fault(fault) {}

TextStatus EncryptBytes(const keys::ServiceKey& key, const unsigned char* text, int32_t n, char** cipherText,
                        int32_t* characters) {
    *cipherText = nullptr;
    *characters = 0;
    if (n < 0 || n > kWorkingBufferSize) return TextStatus::TextTooLong;

    unsigned char buffer[kWorkingBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    // Only the first n bytes can change: the clear tail of the text lands there.
    WipeOnExit wipeBuffer(buffer, static_cast<size_t>(n));

    CBlockCipher cipher;
    WipeOnExit wipeCipher(&cipher, sizeof cipher);
    KeyCipher(cipher, key);
    cipher.EncipherBuffer(text, buffer, n);

    *cipherText = Base64Encode(buffer, n, characters);
    return *cipherText != nullptr ? TextStatus::Done : TextStatus::OutOfMemory;
}

TextStatus DecodeCipherText(const char* cipherText, size_t length, DecodedCipherText* decoded) {
    *decoded = DecodedCipherText{};
    // Beyond the decoder's 32-bit length; no ciphertext of ours comes near it.
    if (length > static_cast<size_t>(INT32_MAX)) return TextStatus::CipherTextTooLong;
    const int32_t L = static_cast<int32_t>(length);
    int32_t m = 0;
    unsigned char* bytes = Base64Decode(cipherText, L, &m);
    if (bytes == nullptr) {
        // No buffer: a misplaced "=" (nothing to decipher), or exhausted memory.
        return Base64DecodeRefuses(cipherText, L) ? TextStatus::Done : TextStatus::OutOfMemory;
    }
    // Checked before anything is deciphered: the working buffer must never be overrun.
    if (m > kWorkingBufferSize) {
        std::free(bytes);
        return TextStatus::CipherTextTooLong;
    }
    *decoded = DecodedCipherText{bytes, m};
    return TextStatus::Done;
}

void DecipherToText(const keys::ServiceKey& key, const unsigned char* bytes, int32_t m,
                    unsigned char (&text)[kWorkingBufferSize], int32_t* length) {
    std::memset(text, 0, sizeof text);
    CBlockCipher cipher;
    WipeOnExit wipeCipher(&cipher, sizeof cipher);
    KeyCipher(cipher, key);
    cipher.DecipherBuffer(bytes, text, m);
    // The text ends at the first zero byte; with none in all 4096 bytes, it is all of them.
    const void* zero = std::memchr(text, 0, sizeof text);
    *length = zero ? static_cast<int32_t>(static_cast<const unsigned char*>(zero) - text) : kWorkingBufferSize;
}

ExpandedKey::ExpandedKey(const keys::ServiceKey& key) { KeyCipher(m_cipher, key); }

ExpandedKey::~ExpandedKey() { support::WipeBytes(&m_cipher, sizeof m_cipher); }

void ExpandedKey::Decipher(const unsigned char* bytes, int32_t m, unsigned char (&text)[kWorkingBufferSize],
                           int32_t* length) {
    // DecipherToText's buffer is zero after the m bytes, so its first zero byte is the first
    // among them, or the one at m; with m = kWorkingBufferSize and none, the text is all m.
    m_cipher.DecipherBuffer(bytes, text, m);
    const void* zero = std::memchr(text, 0, static_cast<size_t>(m));
    *length = zero ? static_cast<int32_t>(static_cast<const unsigned char*>(zero) - text) : m;
}

std::string ExpandedKey::Encrypt(std::string_view text) {
    if (text.size() > static_cast<size_t>(kWorkingBufferSize)) throw TextServiceError(TextServiceFault::TextTooLong);
    const int32_t n = static_cast<int32_t>(text.size());
    unsigned char buffer[kWorkingBufferSize];  // its first n bytes are written, and only those are read
    WipeOnExit wipeBuffer(buffer, static_cast<size_t>(n));
    m_cipher.EncipherBuffer(reinterpret_cast<const unsigned char*>(text.data()), buffer, n);
    int32_t characters = 0;
    CodecBuffer<char> encoded(Base64Encode(buffer, n, &characters));
    if (encoded.get() == nullptr) throw std::bad_alloc();
    return std::string(encoded.get(), static_cast<size_t>(characters));
}

std::string ExpandedKey::Decrypt(std::string_view cipherText) {
    return DecodeAndDecipher(cipherText, [this](const unsigned char* bytes, int32_t m,
                                                unsigned char (&text)[kWorkingBufferSize], int32_t* length) {
        Decipher(bytes, m, text, length);
    });
}

std::string EncryptText(const keys::ServiceKey& key, std::string_view text) {
    if (text.size() > static_cast<size_t>(kWorkingBufferSize)) throw TextServiceError(TextServiceFault::TextTooLong);
    char* cipherText = nullptr;
    int32_t characters = 0;
    const TextStatus status = EncryptBytes(key, reinterpret_cast<const unsigned char*>(text.data()),
                                           static_cast<int32_t>(text.size()), &cipherText, &characters);
    if (status != TextStatus::Done) throw std::bad_alloc();
    CodecBuffer<char> encoded(cipherText);
    return std::string(encoded.get(), static_cast<size_t>(characters));
}

std::string DecryptText(const keys::ServiceKey& key, std::string_view cipherText) {
    return DecodeAndDecipher(cipherText, [&key](const unsigned char* bytes, int32_t m,
                                                unsigned char (&text)[kWorkingBufferSize], int32_t* length) {
        DecipherToText(key, bytes, m, text, length);
    });
}

std::string KeyCheckValue(const keys::ServiceKey& key) {
    unsigned char block[16] = {};
    WipeOnExit wipeBlock(block, sizeof block);
    CBlockCipher cipher;
    WipeOnExit wipeCipher(&cipher, sizeof cipher);
    KeyCipher(cipher, key);
    cipher.EncipherBlock128(block, block);
    char hex[7];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", block[0], block[1], block[2]);
    return hex;
}

}  // namespace velmora::service
