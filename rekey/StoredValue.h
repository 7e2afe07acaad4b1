// What a stored value is under a key, for scan and rekey: the one place that decides
// whether a value may be re-keyed.
//
// A stored value is a ciphertext in its plain form: Base64 of the RFC 4648 alphabet with
// "=" padding, a multiple of 4 characters, nothing else (no line breaks, no spaces). Its
// decoded bytes are deciphered as Decrypt does. The classes:
//   Plausible      the deciphered bytes are a text of the code page: no zero byte, no
//                  control character (but tab, CR and LF), every byte part of a character
//                  that reads back as the same bytes (double-byte code pages: no lone lead
//                  byte, no pair that is no character);
//   Short          fewer than 16 bytes: only encoded, the same under every key;
//   Undecided      long enough to be enciphered, but too short for the test to tell text
//                  from another key's bytes;
//   Implausible    anything else: most likely made under another key, or damaged;
//   NotCipherText  not in the plain form above;
//   TooLong        decodes to more than the service's 4096 bytes.
// Nothing in the form can prove a key right: a wrong key gives a plausible text now and
// then (more often the shorter the text), see docs/rekey.md.
#pragma once

#include <string>
#include <string_view>

#include "service/TextCipher.h"
#include "text/CodePage.h"

namespace velmora::rekey {

enum class ValueClass { Plausible, Short, Undecided, Implausible, NotCipherText, TooLong };

// A string that holds deciphered text: room for the longest one is made up front, so the
// text never moves (and leaves no copy behind), and all of that room is wiped when the
// holder goes, on every way out.
class WipedText {
public:
    explicit WipedText(std::string& text, size_t room = kWorkingBufferSize) : m_text(text) { m_text.reserve(room); }
    ~WipedText();
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

private:
    std::string& m_text;
};

class StoredValueReader {
public:
    StoredValueReader(const ServiceKey& key, text::CodePageConverter& converter) : m_key(key), m_converter(converter) {}
    StoredValueReader(const StoredValueReader&) = delete;
    StoredValueReader& operator=(const StoredValueReader&) = delete;

    // Classifies `value`; for Plausible, Undecided and Short, `text` receives the text bytes.
    ValueClass Read(std::string_view value, std::string& text);

private:
    const ServiceKey& m_key;
    text::CodePageConverter& m_converter;
    // The text in UTF-8 (at most three bytes for each of its bytes) and converted back.
    std::string m_utf8;
    std::string m_back;
    WipedText m_wipeUtf8{m_utf8, 3 * kWorkingBufferSize};
    WipedText m_wipeBack{m_back};
};

// The ciphertext of `text` under `key`, checked before it is returned: it decrypts under
// `key` to `text` again. Raises RekeyError (Internal) if it does not.
std::string EncryptVerified(const ServiceKey& key, std::string_view text);

}  // namespace velmora::rekey
