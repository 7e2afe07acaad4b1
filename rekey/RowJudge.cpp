/*
 * Reads a value under the old key, and under the new key only if the first reading got as far as
 * judging its text, then turns the two classes into one verdict.
 */
#include "rekey/RowJudge.h"

#include <cstdio>
#include <cstring>

#include "support/Wipe.h"

namespace velmora::rekey {

RekeyKeys::~RekeyKeys() {
    support::WipeBytes(&from, sizeof from);
    support::WipeBytes(&to, sizeof to);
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
    // This reading goes to m_other, so that text keeps what the old key gave.
    const ValueClass now = m_new.Read(value, m_other);
    if (old == ValueClass::Implausible) {
        if (now == ValueClass::Plausible) return RowVerdict::AlreadyNew;
        return now == ValueClass::Undecided ? RowVerdict::MaybeNew : RowVerdict::Implausible;
    }
    if (old == ValueClass::Plausible && now == ValueClass::Implausible) return RowVerdict::ReKey;
    // Left here are values plausible under the old key but not ruled out under the new, and those
    // undecided under the old, whatever the new says.
    return RowVerdict::Unsure;
}

}  // namespace velmora::rekey
