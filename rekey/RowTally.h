// The counts of a scan or a re-keying, and the keys of the rows that need attention.
//
// Keys are kept for the report up to KeptKeys() a list (kKeptKeys unless the command asks
// for every key, for a report file); the rest are counted, so that memory stays bounded on
// any table unless every key is wanted. A key may carry a note: why it is listed, when that
// is more than its class says (the other key it is text under, a value too long).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rekey/RowJudge.h"
#include "rekey/StoredValue.h"

namespace velmora::rekey {

inline constexpr size_t kKeptKeys = 10000;

// The number of keys a list keeps; set once before a run (SIZE_MAX: every key).
size_t KeptKeys();
void SetKeptKeys(size_t most);

struct KeyList {
    std::vector<std::string> keys;
    std::vector<std::string> notes;  // one a key, empty when the class says it all
    uint64_t more = 0;  // not kept

    void Add(const std::string& key, const std::string& note = std::string());
    void Merge(const KeyList& other);
    uint64_t count() const { return keys.size() + more; }
};

struct RowTally {
    // Under one key (scan), and rekey's classes under both.
    uint64_t plausible = 0;  // scan: text; rekey: text under the old key, re-keyed (or to be)
    uint64_t shortValues = 0;
    uint64_t nulls = 0;
    uint64_t undecided = 0;
    uint64_t implausible = 0;
    uint64_t notCipherText = 0;
    uint64_t alreadyNew = 0;  // rekey: text under the new key only
    uint64_t changed = 0;     // rekey on a database: changed by another writer meanwhile
    KeyList undecidedKeys, implausibleKeys, notCipherTextKeys, changedKeys;

    void Add(ValueClass valueClass, const std::string& key, const std::string& note = std::string());
    void Add(RowVerdict verdict, const std::string& key);
    void Merge(const RowTally& other);
    uint64_t rows() const {
        return plausible + shortValues + nulls + undecided + implausible + notCipherText + alreadyNew + changed;
    }
    // Rows left alone for a reason the user must look at.
    uint64_t leftAlone() const { return undecided + implausible + notCipherText; }
};

// Whether the old key is wrong, as far as the values can tell: more than half of the values
// long enough to tell are text under neither key.
bool OldKeyLooksWrong(const RowTally& tally);

// The refusals before anything is written (RekeyError, RowsLeft): an old key that looks
// wrong (whatever --allow-implausible says), and rows that would be left alone.
[[noreturn]] void RefuseWrongKey(const RowTally& tally, const std::string& oldCheck);
[[noreturn]] void RefuseLeftAlone(const RowTally& tally);

}  // namespace velmora::rekey
