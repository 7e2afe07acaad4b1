// What a stored value is under a key, for scan and rekey: the one place that decides
// whether a value may be re-keyed.
//
// A stored value is a ciphertext in its plain form: Base64 of the RFC 4648 alphabet with
// "=" padding, a multiple of 4 characters, nothing else (no line breaks, no spaces). Its
// decoded bytes are deciphered as Decrypt does, and judged by the text model of the code
// page (TextModel.h). The classes:
//   Plausible      the deciphered bytes are a text of the code page (the model's Text);
//   Short          fewer than 16 bytes: only encoded, the same under every key;
//   Undecided      long enough to be enciphered, but the model cannot tell text from
//                  another key's bytes;
//   Implausible    the model's NotText: most likely made under another key, or damaged;
//   NotCipherText  not in the plain form above;
//   TooLong        decodes to more than the service's 4096 bytes.
// Nothing in the form can prove a key right; docs/rekey.md gives the model's measured rates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/TextCipher.h"
#include "rekey/TextModel.h"

namespace velmora::rekey {

enum class ValueClass { Plausible, Short, Undecided, Implausible, NotCipherText, TooLong };

// A string that holds deciphered text: room for the longest one is made up front, so the
// text never moves (and leaves no copy behind), and all of that room is wiped when the
// holder goes, on every way out.
class WipedText {
public:
    explicit WipedText(std::string& text, size_t room = service::kWorkingBufferSize) : m_text(text) { m_text.reserve(room); }
    ~WipedText();
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

private:
    std::string& m_text;
};

class StoredValueReader {
public:
    StoredValueReader(const keys::ServiceKey& key, const TextModel& model) : m_key(key), m_model(model) {}
    StoredValueReader(const StoredValueReader&) = delete;
    StoredValueReader& operator=(const StoredValueReader&) = delete;

    // Classifies `value`; for Plausible, Undecided and Short, `text` receives the text bytes.
    ValueClass Read(std::string_view value, std::string& text);

    // Read without the text model's judgement, for a value judged before: true, with `text`
    // the deciphered text, when the value is of the plain form, long enough to be enciphered
    // and deciphers without a zero byte (what Plausible and Undecided need).
    bool Decipher(std::string_view value, std::string& text);

private:
    // Read's steps before the model: the class of a value they settle, or nothing when
    // `text` holds a deciphered text for the model to judge.
    std::optional<ValueClass> Unjudged(std::string_view value, std::string& text);

    service::ExpandedKey m_key;  // expanded once for every value read
    const TextModel& m_model;
};

// The ciphertext of `text` under `key`, checked before it is returned: it decrypts under
// `key` to `text` again. Raises RekeyError (Internal) if it does not.
std::string EncryptVerified(service::ExpandedKey& key, std::string_view text);

}  // namespace velmora::rekey
