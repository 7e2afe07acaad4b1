// What re-keying does with one stored value, judged under both keys: the one place that
// decides whether a value is written.
//
// A value is re-keyed only when it is text under the old key. It is left alone when it is
// text under the new key and not under the old (already re-keyed: a run that stopped, or a
// writer that uses the new key), when it is text under neither (another key, or damage),
// and when the test cannot tell which key it is under (Unsure: text or undecided under the
// old key, and not surely no text under the new; MaybeNew: no text under the old key,
// undecided under the new). What those are taken for is decided for the whole table
// (UnsurePolicy); a MaybeNew value is never re-keyed:
// - under the new key, when the table's last run was verified to end under the new key;
// - under the old key, in a clean table, where every value long enough to tell is text under
//   the old key, so that values the test cannot decide alone (short ones) are re-keyed too;
// - neither, in a mixed table (some values are under another key): left alone and reported,
//   never re-keyed on a guess.
#pragma once

#include <string>
#include <string_view>

#include "rekey/StoredValue.h"
#include "service/TextCipher.h"

namespace velmora::rekey {

// The two keys of a re-keying, wiped when they go.
struct RekeyKeys {
    keys::ServiceKey from{};
    keys::ServiceKey to{};
    ~RekeyKeys();
};

enum class RowVerdict {
    ReKey,          // text under the old key: to be re-keyed
    Unsure,         // most likely under the old key, but the test cannot be sure (see Resolve)
    MaybeNew,       // no text under the old key, undecided under the new: never re-keyed
    AlreadyNew,     // text under the new key only
    Short,          // fewer than 16 bytes: the same under every key
    Undecided,      // cannot be told in a mixed part
    Implausible,    // text under neither key
    NotCipherText,  // not a ciphertext's plain form
    TooLong,        // decodes to more than the service's 4096 bytes
};

class RowJudge {
public:
    RowJudge(const RekeyKeys& keys, const TextModel& model);
    RowJudge(const RowJudge&) = delete;
    RowJudge& operator=(const RowJudge&) = delete;

    // Judges `value` (trailing pad blanks already removed); for ReKey and Unsure, `text`
    // holds the text under the old key.
    RowVerdict Judge(std::string_view value, std::string& text);

    // For a value judged before to be re-keyed (ReKey, or Unsure taken for the old key): its
    // text under the old key into `text`; false when the value no longer reads as one that
    // could be (StoredValueReader::Decipher).
    bool OldText(std::string_view value, std::string& text) { return m_old.Decipher(value, text); }

private:
    StoredValueReader m_old, m_new;
    std::string m_other;
    WipedText m_wipeOther{m_other};
};

enum class UnsurePolicy { UnderOldKey, UnderNewKey, LeaveAlone };

// The policy for a table: `mixed` when some value long enough to tell is no text under the
// old key; `lastRunToNewKey` when the table's last run ended verified under the new key.
inline UnsurePolicy PolicyFor(bool mixed, bool lastRunToNewKey) {
    if (lastRunToNewKey) return UnsurePolicy::UnderNewKey;
    return mixed ? UnsurePolicy::LeaveAlone : UnsurePolicy::UnderOldKey;
}

// The policy as the progress table keeps it, so that every process of a run applies the one
// its start chose; an unknown name is the safest policy.
inline const char* PolicyName(UnsurePolicy policy) {
    switch (policy) {
        case UnsurePolicy::UnderOldKey:
            return "old";
        case UnsurePolicy::UnderNewKey:
            return "new";
        case UnsurePolicy::LeaveAlone:
            break;
    }
    return "leave";
}

inline UnsurePolicy PolicyNamed(std::string_view name) {
    if (name == "old") return UnsurePolicy::UnderOldKey;
    if (name == "new") return UnsurePolicy::UnderNewKey;
    return UnsurePolicy::LeaveAlone;
}

// An unsure value as the policy takes it.
inline RowVerdict Resolve(RowVerdict verdict, UnsurePolicy policy) {
    if (verdict == RowVerdict::MaybeNew) {
        return policy == UnsurePolicy::UnderNewKey ? RowVerdict::AlreadyNew : RowVerdict::Undecided;
    }
    if (verdict != RowVerdict::Unsure) return verdict;
    switch (policy) {
        case UnsurePolicy::UnderOldKey:
            return RowVerdict::ReKey;
        case UnsurePolicy::UnderNewKey:
            return RowVerdict::AlreadyNew;
        case UnsurePolicy::LeaveAlone:
            break;
    }
    return RowVerdict::Undecided;
}

// Whether a verdict shows that a part is mixed: a value long enough to tell that is no text
// under the old key.
inline bool ShowsMixture(RowVerdict verdict) {
    return verdict == RowVerdict::AlreadyNew || verdict == RowVerdict::Implausible || verdict == RowVerdict::MaybeNew;
}

}  // namespace velmora::rekey
