#include "rekey/RowJudge.h"

#include <cstdio>
#include <cstring>

#include "support/Wipe.h"

namespace velmora::rekey {

RekeyKeys::~RekeyKeys() {
    support::WipeBytes(&from, sizeof from);
    support::WipeBytes(&to, sizeof to);
}

std::string CheckValue(const keys::ServiceKey& key) {
    // The zero block enciphered as the service does (one whole block, Base64); its first
    // four characters are its first three bytes.
    const std::string cipherText = service::EncryptText(key, std::string(16, '\0'));
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char* at = std::strchr(kAlphabet, cipherText[static_cast<size_t>(i)]);
        value = (value << 6) | static_cast<unsigned>(at - kAlphabet);
    }
    char hex[7];
    std::snprintf(hex, sizeof hex, "%06x", value);
    return hex;
}

RowJudge::RowJudge(const RekeyKeys& keys, const TextModel& model) : m_old(keys.from, model), m_new(keys.to, model) {}

RowVerdict RowJudge::Judge(std::string_view value, std::string& text) {
    const ValueClass old = m_old.Read(value, text);
    switch (old) {
        case ValueClass::Short:
            return RowVerdict::Short;
        case ValueClass::NotCipherText:
            return RowVerdict::NotCipherText;
        case ValueClass::TooLong:
            return RowVerdict::TooLong;
        case ValueClass::Plausible:
        case ValueClass::Undecided:
        case ValueClass::Implausible:
            break;
    }
    const ValueClass now = m_new.Read(value, m_other);
    if (old == ValueClass::Implausible) {
        if (now == ValueClass::Plausible) return RowVerdict::AlreadyNew;
        return now == ValueClass::Undecided ? RowVerdict::MaybeNew : RowVerdict::Implausible;
    }
    if (old == ValueClass::Plausible && now == ValueClass::Implausible) return RowVerdict::ReKey;
    return RowVerdict::Unsure;
}

}  // namespace velmora::rekey
