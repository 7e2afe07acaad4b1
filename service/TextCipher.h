// The text encryption service, on bytes: the portable core behind Encrypt and Decrypt.
//
// The ciphertext of an N-byte text T (its ANSI code-page form, no terminator) is C in
// Base64, where C is T with its floor(N/16) whole 16-byte blocks enciphered one by one
// with AES-128 (ECB) and its last N mod 16 bytes left unchanged. Every call expands the
// key afresh into a CBlockCipher on its own frame and uses a zeroed 4096-byte working
// buffer; nothing outlives the call.
//
// Errors are exceptions: TextServiceError for a text or ciphertext over the buffer, and
// std::bad_alloc for exhausted memory. The COM edge turns them into HRESULTs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr int32_t kWorkingBufferSize = 4096;
inline constexpr int32_t kServiceKeyLength = 16;

// The 16 bytes of the CipherKey setting that take part: its first 16, as they stand.
struct ServiceKey {
    unsigned char bytes[kServiceKeyLength];
};

enum class TextServiceFault {
    TextTooLong,        // Encrypt: the text's bytes exceed the working buffer
    CipherTextTooLong,  // Decrypt: the ciphertext decodes to more than the working buffer
};

class TextServiceError : public std::runtime_error {
public:
    explicit TextServiceError(TextServiceFault fault);
    TextServiceFault fault() const { return m_fault; }

private:
    TextServiceFault m_fault;
};

// Encrypt: text bytes (at most kWorkingBufferSize) to Base64 ciphertext.
std::string EncryptText(const ServiceKey& key, std::string_view text);

// Decrypt: ciphertext (any bytes; outside characters skipped) to the text bytes, which end
// at the first zero byte of the deciphered data. A ciphertext the decoder refuses (a
// misplaced "=") gives an empty text. A ciphertext that decodes to more than
// kWorkingBufferSize bytes raises CipherTextTooLong; exactly kWorkingBufferSize bytes
// with no zero byte among them gives all of them.
std::string DecryptText(const ServiceKey& key, std::string_view cipherText);

}  // namespace velmora
