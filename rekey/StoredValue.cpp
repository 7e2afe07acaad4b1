/*
 * Sorts a stored value into its class by form, decoded length, decipherment and, last, the text
 * model. Read and Decipher share Unjudged, which settles whatever needs no model; Read hands the
 * rest to the model, while Decipher only reports that a deciphered text remains. EncryptVerified
 * goes the other way, from text to ciphertext.
 */
#include "rekey/StoredValue.h"

#include <cstdlib>

#include "rekey/RekeyError.h"
#include "support/Wipe.h"

namespace velmora::rekey {

namespace {

constexpr bool IsBase64Letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The alphabet as a table, 1 for a letter: the check of a value is one look-up a character
// with no branch.
struct LetterTable {
    unsigned char letter[256];
    constexpr LetterTable() : letter() {
        for (int c = 0; c < 256; ++c) letter[c] = IsBase64Letter(static_cast<unsigned char>(c)) ? 1 : 0;
    }
};
constexpr LetterTable kLetters;

bool IsPlainBase64(std::string_view value) {
    if (value.size() % 4 != 0) return false;
    // At most two "=" come off the end: "QUI=" leaves three letters, but "Q===" leaves "Q=", whose
    // "=" then fails the table. An empty value passes.
    size_t letters = value.size();
    while (letters > 0 && value[letters - 1] == '=' && value.size() - letters < 2) --letters;
    unsigned all = 1;
    // The cast matters where char is signed: a byte above 127 would index before the table.
    for (size_t i = 0; i < letters; ++i) all &= kLetters.letter[static_cast<unsigned char>(value[i])];
    return all != 0;
}

// Wipes a deciphered text on every way out: the bytes written, which are the first `used`.
struct TextBuffer {
    unsigned char bytes[service::kWorkingBufferSize];
    size_t used = 0;
    ~TextBuffer() { support::WipeBytes(bytes, used); }
};

}  // namespace

WipedText::~WipedText() {
    // A short text may have followed a longer one; growing to the capacity brings the tail past
    // the current size under the wipe as well.
    m_text.resize(m_text.capacity());  // within its room: nothing is allocated
    support::WipeBytes(m_text.data(), m_text.size());
    m_text.clear();
}

std::optional<ValueClass> StoredValueReader::Unjudged(std::string_view value, std::string& text) {
    text.clear();
    if (!IsPlainBase64(value)) return ValueClass::NotCipherText;
    service::DecodedCipherText decoded;
    const service::TextStatus status = service::DecodeCipherText(value.data(), value.size(), &decoded);
    // Running out of memory says nothing about the value, so it is thrown rather than given a
    // class.
    if (status == service::TextStatus::OutOfMemory) throw std::bad_alloc();
    if (status == service::TextStatus::CipherTextTooLong) return ValueClass::TooLong;
    if (decoded.bytes == nullptr) return value.empty() ? ValueClass::Short : ValueClass::NotCipherText;
    const int32_t m = decoded.length;
    // 20 characters without padding decode to 15 bytes and end here; 24 characters ending in "=="
    // decode to 16 and go on.
    if (m < 16) {
        text.assign(reinterpret_cast<const char*>(decoded.bytes), static_cast<size_t>(m));
        std::free(decoded.bytes);
        return ValueClass::Short;
    }
    TextBuffer buffer;
    // Set before Decipher writes, so the destructor covers the whole range however this scope is
    // left.
    buffer.used = static_cast<size_t>(m);
    int32_t length = 0;
    m_key.Decipher(decoded.bytes, m, buffer.bytes, &length);
    std::free(decoded.bytes);
    text.assign(reinterpret_cast<const char*>(buffer.bytes), static_cast<size_t>(length));
    if (length != m) return ValueClass::Implausible;  // a zero byte: Encrypt never makes one
    return std::nullopt;
}

ValueClass StoredValueReader::Read(std::string_view value, std::string& text) {
    if (const std::optional<ValueClass> settled = Unjudged(value, text)) return *settled;
    switch (m_model.Judge(text)) {
        case TextVerdict::Text:
            return ValueClass::Plausible;
        case TextVerdict::Undecided:
            return ValueClass::Undecided;
        case TextVerdict::NotText:
            break;
    }
    return ValueClass::Implausible;
}

// False for Short too, although `text` is then filled.
bool StoredValueReader::Decipher(std::string_view value, std::string& text) { return !Unjudged(value, text); }

std::string EncryptVerified(service::ExpandedKey& key, std::string_view text) {
    std::string cipherText = key.Encrypt(text);
    std::string back;
    // Declared after `back`, so it is destroyed first, while the string it wipes still exists.
    const WipedText wipeBack(back);
    back = key.Decrypt(cipherText);  // takes over the result's own buffer, wiped with it
    if (back != text) {
        throw RekeyError(RekeyFault::Internal, "a new ciphertext did not decrypt to its text; nothing was written for it");
    }
    return cipherText;
}

}  // namespace velmora::rekey
