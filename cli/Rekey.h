// velmora scan and velmora rekey: what they count, how they report, and their runs over
// standard input (--lines, --csv). The database run is in OdbcRows.h.
//
// scan reads every value under one key and prints the counts of each class (StoredValue.h)
// and the keys of the rows that are implausible or not ciphertexts; it exits with status 5
// when there are any. rekey re-enciphers every plausible value under the new key (checked
// before it is written: it decrypts to the same text), leaves values shorter than 16 bytes
// as they are (the same under every key) and NULL values alone, and prints a closing report
// on standard error. It refuses to start when values do not decrypt plausibly under the
// old key, unless --allow-implausible is given; those rows are then left alone and
// reported, and the exit status is 5.
//
// Over standard input the whole input is read and checked before anything is written: a
// malformed CSV record, a line or value over the limits, is refused with its line number
// (status 2) and nothing is written. A row's key is its line number (the line where its
// record starts), or with --key-column the value of that column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/CodePage.h"
#include "cli/Options.h"
#include "rekey/StoredValue.h"
#include "service/TextCipher.h"

namespace velmora::cli {

using rekey::EncryptVerified;
using rekey::StoredValueReader;
using rekey::ValueClass;
using rekey::WipedText;

struct RowTally {
    uint64_t plausible = 0;
    uint64_t shortValues = 0;
    uint64_t implausible = 0;
    uint64_t notCipherText = 0;  // TooLong included
    uint64_t nulls = 0;
    uint64_t rekeyed = 0;
    uint64_t changed = 0;  // rekey on a database: changed by another writer meanwhile, left alone
    std::vector<std::string> implausibleKeys;
    std::vector<std::string> notCipherTextKeys;
    std::vector<std::string> changedKeys;

    void Add(ValueClass valueClass, const std::string& key);
    void Merge(const RowTally& other);
    uint64_t rows() const { return plausible + shortValues + implausible + notCipherText + nulls; }
    uint64_t refused() const { return implausible + notCipherText; }
};

// scan's standard output.
std::string ScanReport(const RowTally& tally);

// rekey's closing report, lines for standard error.
std::string RekeyReport(const RowTally& tally, bool dryRun);

// The refusal to start a re-keying over rows that do not decrypt plausibly.
[[noreturn]] void RefuseImplausible(const RowTally& tally);

// A progress line on standard error when it is a terminal: rows done, rows a second, time
// left. Nothing otherwise.
class ProgressDisplay {
public:
    explicit ProgressDisplay(uint64_t total);
    ~ProgressDisplay();
    void Update(uint64_t done);
    void Finish();

private:
    uint64_t m_total;
    bool m_enabled;
    bool m_shown = false;
    double m_start;
    double m_last = 0;
};

struct RekeyKeys {
    ServiceKey from{};
    ServiceKey to{};
    ~RekeyKeys();
};

// The keys of rekey: --from-key-file and --to-key-file (or, on Windows, --from-setting
// and --to-setting, the machine's key setting). Failures are status 3.
void LoadRekeyKeys(const Options& options, RekeyKeys& keys);

// scan and rekey; returns the exit status.
int RunScan(const Options& options, const ServiceKey& key, text::CodePageConverter& converter);
int RunRekey(const Options& options, const RekeyKeys& keys, text::CodePageConverter& converter);

}  // namespace velmora::cli
