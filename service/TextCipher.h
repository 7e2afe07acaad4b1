// The text encryption service, on bytes: the portable core behind Encrypt and Decrypt.
//
// The ciphertext of an N-byte text T (its ANSI code-page form, no terminator) is C in
// Base64, where C is T with its floor(N/16) whole 16-byte blocks enciphered one by one
// with AES-128 (ECB) and its last N mod 16 bytes left unchanged. Every call expands the
// key afresh into a CBlockCipher on its own frame and uses a zeroed 4096-byte working
// buffer; nothing outlives the call.
//
// Two layers. The steps (EncryptBytes, DecodeCipherText, DecipherToText) report failure by
// status and raise no C++ exception: the COM edge runs them in the order of the methods
// (conversion, length check and decoding before the key) under exhausted memory on any
// thread. EncryptText and DecryptText, for the command-line tool, run the same steps on
// std::string and raise exceptions: TextServiceError for a text or ciphertext over the
// buffer, std::bad_alloc for exhausted memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cipher/BlockCipher.h"
#include "keys/ServiceKey.h"

namespace velmora::service {

inline constexpr int32_t kWorkingBufferSize = 4096;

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

enum class TextStatus {
    Done,
    TextTooLong,        // more than kWorkingBufferSize text bytes
    CipherTextTooLong,  // the ciphertext decodes to more than kWorkingBufferSize bytes
    OutOfMemory,        // a codec buffer could not be allocated
};

// Enciphers n text bytes into a working buffer on this call's frame and encodes them:
// Done with *cipherText a new zero-terminated Base64 text of 4*ceil(n/3) characters (from
// malloc; the caller frees it) and their number in *characters, TextTooLong for n outside
// 0..kWorkingBufferSize, or OutOfMemory. *cipherText is null unless Done.
TextStatus EncryptBytes(const keys::ServiceKey& key, const unsigned char* text, int32_t n, char** cipherText,
                        int32_t* characters);

// The decoder's result for Decrypt: `bytes` from malloc (the caller frees them), or null
// when the decoder refused the ciphertext for a misplaced "=" (then nothing is
// deciphered and the text is empty).
struct DecodedCipherText {
    unsigned char* bytes = nullptr;
    int32_t length = 0;
};

// Decodes `length` bytes of ciphertext (reading stops at a zero byte; characters outside
// the alphabet are skipped). Done (bytes null for a misplaced "="), CipherTextTooLong when
// they decode to more than kWorkingBufferSize bytes or length exceeds the decoder's 32 bits,
// or OutOfMemory. Nothing is kept unless Done.
TextStatus DecodeCipherText(const char* cipherText, size_t length, DecodedCipherText* decoded);

// Deciphers m decoded bytes (0..kWorkingBufferSize) into `text`, the call's working buffer,
// zeroed first: the text is its first *length bytes, up to the first zero byte, or all
// kWorkingBufferSize bytes when there is none. The caller wipes `text` after use.
void DecipherToText(const keys::ServiceKey& key, const unsigned char* bytes, int32_t m,
                    unsigned char (&text)[kWorkingBufferSize], int32_t* length);

// A key expanded once for the many values of a scan or a re-keying by the command (the
// component's calls each expand the key afresh, as above). Decipher gives what
// DecipherToText gives for the same bytes, without expanding the key or zeroing a whole
// working buffer for every value. The schedule is wiped when the object goes; one thread
// at a time.
class ExpandedKey {
public:
    explicit ExpandedKey(const keys::ServiceKey& key);
    ~ExpandedKey();
    ExpandedKey(const ExpandedKey&) = delete;
    ExpandedKey& operator=(const ExpandedKey&) = delete;

    // Deciphers m decoded bytes (0..kWorkingBufferSize) into the first m bytes of `text`,
    // which it alone writes (the caller wipes them): the text is its first *length bytes, up
    // to the first zero byte, or all m when there is none.
    void Decipher(const unsigned char* bytes, int32_t m, unsigned char (&text)[kWorkingBufferSize],
                  int32_t* length);
    // EncryptText and DecryptText under this key, with the schedule made once.
    std::string Encrypt(std::string_view text);
    std::string Decrypt(std::string_view cipherText);

private:
    CBlockCipher m_cipher;
};

// Encrypt: text bytes (at most kWorkingBufferSize) to Base64 ciphertext.
std::string EncryptText(const keys::ServiceKey& key, std::string_view text);

// Decrypt: ciphertext (any bytes; outside characters skipped) to the text bytes, which end
// at the first zero byte of the deciphered data. A ciphertext the decoder refuses (a
// misplaced "=") gives an empty text. A ciphertext that decodes to more than
// kWorkingBufferSize bytes raises CipherTextTooLong; exactly kWorkingBufferSize bytes
// with no zero byte among them gives all of them.
std::string DecryptText(const keys::ServiceKey& key, std::string_view cipherText);

// The key's check value: the first three bytes of a zero block enciphered under it, as six
// lower-case hex digits. The usual way to tell keys apart, or to compare two copies of a key,
// without showing them.
std::string KeyCheckValue(const keys::ServiceKey& key);

}  // namespace velmora::service
