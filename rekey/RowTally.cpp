/*
 * Counts values by class or verdict, keeps the keys of a limited number of doubtful ones, and
 * words the errors that stop a run because of them. Partial tallies are joined with Merge. Neither
 * Add touches nulls, changed or changedKeys, which Merge only carries over. The two Refuse
 * functions always raise and do not test whether refusing is right, so the caller must decide that
 * first; OldKeyLooksWrong is the test for RefuseWrongKey.
 */
#include "rekey/RowTally.h"

#include <atomic>

#include "rekey/RekeyError.h"
#include "service/TextCipher.h"

namespace velmora::rekey {

namespace {

// One limit for all lists, read again at each Add. Relaxed order is enough, as no other data
// depends on the number.
std::atomic<size_t> g_keptKeys{kKeptKeys};

// "1 value", "2 values".
std::string Counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

const std::string& TooLongNote() {
    // Built on the first call and kept, so a reference to it stays valid.
    static const std::string note =
        "decodes to more than " + std::to_string(service::kWorkingBufferSize) + " bytes, which the component refuses";
    return note;
}

}  // namespace

size_t KeptKeys() { return g_keptKeys.load(std::memory_order_relaxed); }
void SetKeptKeys(size_t most) { g_keptKeys.store(most, std::memory_order_relaxed); }

// keys and notes grow together, so one index serves both; past the limit only the number of keys
// left out is kept.
void KeyList::Add(const std::string& key, const std::string& note) {
    if (keys.size() < KeptKeys()) {
        keys.push_back(key);
        notes.push_back(note);
    } else {
        ++more;
    }
}

void KeyList::Merge(const KeyList& other) {
    // Goes through Add so that the limit holds for the joined list. With a limit of 3, two keys
    // here, and three there with more = 4, one key is kept and two are counted: more becomes 2 + 4
    // = 6.
    for (size_t i = 0; i < other.keys.size(); ++i) Add(other.keys[i], other.notes[i]);
    more += other.more;
}

void RowTally::Add(ValueClass valueClass, const std::string& key, const std::string& note) {
    switch (valueClass) {
        case ValueClass::Plausible:
            ++plausible;
            break;
        case ValueClass::Short:
            ++shortValues;
            break;
        case ValueClass::Undecided:
            ++undecided;
            undecidedKeys.Add(key);
            break;
        case ValueClass::Implausible:
            ++implausible;
            implausibleKeys.Add(key, note);
            break;
        case ValueClass::NotCipherText:
            ++notCipherText;
            notCipherTextKeys.Add(key, note);
            break;
        case ValueClass::TooLong:
            // Has no counter of its own; the note tells these values from the others in the list.
            ++notCipherText;
            notCipherTextKeys.Add(key, TooLongNote());
            break;
    }
}

void RowTally::Add(RowVerdict verdict, const std::string& key) {
    switch (verdict) {
        case RowVerdict::ReKey:
        case RowVerdict::Unsure:  // counted as the run will treat it once resolved
            ++plausible;
            break;
        case RowVerdict::AlreadyNew:
            ++alreadyNew;
            break;
        case RowVerdict::Short:
            ++shortValues;
            break;
        case RowVerdict::Undecided:
        case RowVerdict::MaybeNew:  // counted as the run will treat it without a prior
            ++undecided;
            undecidedKeys.Add(key);
            break;
        case RowVerdict::Implausible:
            ++implausible;
            implausibleKeys.Add(key);
            break;
        case RowVerdict::NotCipherText:
            ++notCipherText;
            notCipherTextKeys.Add(key);
            break;
        case RowVerdict::TooLong:
            ++notCipherText;
            notCipherTextKeys.Add(key, TooLongNote());
            break;
    }
}

void RowTally::Merge(const RowTally& other) {
    plausible += other.plausible;
    shortValues += other.shortValues;
    nulls += other.nulls;
    undecided += other.undecided;
    implausible += other.implausible;
    notCipherText += other.notCipherText;
    alreadyNew += other.alreadyNew;
    changed += other.changed;
    undecidedKeys.Merge(other.undecidedKeys);
    implausibleKeys.Merge(other.implausibleKeys);
    notCipherTextKeys.Merge(other.notCipherTextKeys);
    changedKeys.Merge(other.changedKeys);
}

bool OldKeyLooksWrong(const RowTally& tally) {
    // Short values, nulls and values that are no ciphertext are left out, as they do not tell one
    // key from another.
    const uint64_t told = tally.plausible + tally.implausible + tally.alreadyNew + tally.undecided;
    // More than half must be implausible: 5 of 10 is not enough (10 > 10 is false), 6 of 10 is (12
    // > 10).
    return told > 0 && tally.implausible * 2 > told;
}

void RefuseWrongKey(const RowTally& tally, const std::string& oldCheck) {
    // When told is 1, the message takes that one value to be implausible, which holds once
    // OldKeyLooksWrong has returned true.
    const uint64_t told = tally.plausible + tally.implausible + tally.alreadyNew + tally.undecided;
    throw RekeyError(RekeyFault::RowsLeft,
                     (told == 1 ? std::string("the only value long enough to tell is")
                                : std::to_string(tally.implausible) + " of the " + std::to_string(told) +
                                      " values long enough to tell are") +
                         " text under neither key: the old key (check value " +
                         oldCheck + ") is most likely not the key they were made under, and --allow-implausible does "
                         "not change that; nothing was re-keyed. 'velmora scan --key-file OTHER' tells whether "
                         "another key reads them");
}

void RefuseLeftAlone(const RowTally& tally) {
    // Goes by kind, not by row order: an undecided key is named only when no implausible one was
    // kept. The "?" stands when none of the three lists kept a key, for example with a limit of 0.
    const std::string first = !tally.implausibleKeys.keys.empty()  ? tally.implausibleKeys.keys.front()
                              : !tally.undecidedKeys.keys.empty()   ? tally.undecidedKeys.keys.front()
                              : !tally.notCipherTextKeys.keys.empty() ? tally.notCipherTextKeys.keys.front()
                                                                     : std::string("?");
    // Given only when nothing reads as text under the old key: 0 plausible and 40 already new give
    // the hint, 1 plausible and 40 already new do not.
    const std::string looksDone =
        tally.plausible == 0 && tally.alreadyNew > 0
            ? " (" + Counted(tally.alreadyNew, "value is", "values are") + " text under the new key only: this looks "
              "re-keyed already)"
            : std::string();
    throw RekeyError(RekeyFault::RowsLeft,
                     Counted(tally.implausible, "implausible value", "implausible values") + ", " +
                         std::to_string(tally.undecided) + " undecided and " +
                         Counted(tally.notCipherText, "value that is not a ciphertext", "that are not ciphertexts") +
                         " under the old key (the first: row " + first + ")" + looksDone +
                         "; nothing was re-keyed. 'velmora scan' lists them; --allow-implausible re-keys the "
                         "others and leaves these alone");
}

}  // namespace velmora::rekey
