/*
 * Runs scan and rekey over standard input and holds the tally, reports, progress line and key
 * loading that go with them. ReadStreamRows takes in the whole input and has ParseLines or
 * ParseCsv cut it into StreamRows, which remember the byte range of each value. ScanStream
 * classifies the values and prints the counts. RekeyStream first computes every new value in
 * memory and only then writes, copying the input unchanged around the replaced ranges. RunScan and
 * RunRekey send runs with a connection to the database functions instead.
 */
#include "cli/Rekey.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include <io.h>
// One name for both systems' terminal test; a result other than zero means a terminal.
#define VELMORA_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VELMORA_ISATTY(fd) isatty(fd)
#endif

#include "cli/CliError.h"
#include "cli/KeySource.h"
#include "cli/LineReader.h"
#include "cli/OdbcRows.h"
#include "cli/Platform.h"
#include "service/KeyFile.h"
#include "support/Wipe.h"

namespace velmora::cli {

namespace {

// Seconds on the steady clock: only differences between two calls mean anything, and setting the
// system's time does not disturb them.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void AppendKeys(std::string& out, const char* label, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) out += std::string(label) + ": " + key + "\n";
}

// One row of standard input: where its value stands in the input, and its key.
struct StreamRow {
    // Counted from 1; for a CSV record that spans several lines it is the first of them.
    uint64_t line = 0;
    size_t valueStart = 0;  // the field's bytes in the input, quotes included
    size_t valueEnd = 0;
    // Tells RekeyStream to put quotes around the new value, since the replaced range covers the
    // old ones.
    bool quoted = false;
    std::string value;  // unquoted
    std::string key;
};

// The message promises that nothing was written, so this may be called only before the first
// WriteOutput of a run.
[[noreturn]] void RefuseLine(uint64_t line, const std::string& what) {
    throw CliError(kExitBadInput, "line " + std::to_string(line) + ": " + what + "; nothing was written");
}

// Makes one row of each line, empty lines included; a newline at the very end adds no further row.
// The CR of a CRLF stays outside the value's range, so it is copied through when the value is
// replaced. For "ab\r\ncd" the first row covers bytes 0 to 2 and the second bytes 4 to 6.
void ParseLines(const std::string& data, std::vector<StreamRow>& rows) {
    uint64_t line = 0;
    for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\n', at);
        // Fixed before `end` is moved back over the CR, so that the next line starts after the
        // whole line ending.
        const size_t next = end == std::string::npos ? data.size() : end + 1;
        if (end == std::string::npos) end = data.size();
        if (end > at && data[end - 1] == '\r') --end;
        ++line;
        if (end - at > kMaxLineSize) RefuseLine(line, "longer than " + std::to_string(kMaxLineSize) + " bytes");
        StreamRow row;
        row.line = line;
        row.valueStart = at;
        row.valueEnd = end;
        row.value = data.substr(at, end - at);
        row.key = std::to_string(line);
        rows.push_back(std::move(row));
        at = next;
    }
}

// One CSV field as RFC 4180 has it.
struct CsvField {
    size_t start = 0;
    size_t end = 0;
    bool quoted = false;
    std::string value;
};

// Reads the record at `at` (which moves past its ending) into `fields`; `line` counts the
// physical lines and moves with the line breaks inside quoted fields.
void ReadCsvRecord(const std::string& data, size_t& at, uint64_t& line, std::vector<CsvField>& fields) {
    // For the record a,"x""y" followed by CRLF, the second field gets start 2, end 8 and the value
    // x"y: the range takes in both outer quotes, while the value has them removed and the doubled
    // quote made single.
    fields.clear();
    // Kept because `line` moves on inside quoted fields; an unclosed quote is reported where the
    // record began, not at the end of the input.
    const uint64_t startLine = line;
    for (;;) {
        CsvField field;
        field.start = at;
        if (at < data.size() && data[at] == '"') {
            field.quoted = true;
            ++at;
            for (;;) {
                if (at >= data.size()) RefuseLine(startLine, "a quoted CSV field is not closed");
                const char c = data[at++];
                if (c == '"') {
                    // A doubled quote stands for one quote in the value; a single one closes the
                    // field.
                    if (at < data.size() && data[at] == '"') {
                        field.value += '"';
                        ++at;
                    } else {
                        break;
                    }
                } else {
                    if (c == '\n') ++line;
                    field.value += c;
                }
            }
            // After the closing quote only a comma, a line ending, a lone CR at the end of the
            // input, or the end itself may follow.
            if (at < data.size() && data[at] != ',' && data[at] != '\n' &&
                !(data[at] == '\r' && at + 1 < data.size() && data[at + 1] == '\n') &&
                !(data[at] == '\r' && at + 1 == data.size())) {
                RefuseLine(line, "a CSV field goes on after its closing quote");
            }
        } else {
            while (at < data.size() && data[at] != ',' && data[at] != '\n') {
                if (data[at] == '"') RefuseLine(line, "a quote inside an unquoted CSV field");
                // A CR is accepted only as part of the record's ending: before LF or as the last
                // byte of the input.
                if (data[at] == '\r' && !(at + 1 == data.size() || data[at + 1] == '\n')) {
                    RefuseLine(line, "a CR inside an unquoted CSV field");
                }
                if (data[at] != '\r') field.value += data[at];
                ++at;
            }
        }
        field.end = at;
        // The loop above has stepped over the CR of the ending; taking it back out of the range
        // keeps it in the output when this field is replaced.
        if (!field.quoted && field.end > field.start && data[field.end - 1] == '\r') --field.end;
        fields.push_back(std::move(field));
        if (fields.back().value.size() > kMaxLineSize) {
            RefuseLine(startLine, "a CSV field is longer than " + std::to_string(kMaxLineSize) + " bytes");
        }
        if (at < data.size() && data[at] == ',') {
            ++at;
            continue;
        }
        // Only a quoted last field leaves its CR here, since an unquoted one has already passed
        // it.
        if (at < data.size() && data[at] == '\r') ++at;
        if (at < data.size() && data[at] == '\n') ++at;
        ++line;
        return;
    }
}

void ParseCsv(const std::string& data, const Options& options, std::vector<StreamRow>& rows) {
    size_t at = 0;
    uint64_t line = 1;
    std::vector<CsvField> fields;
    // An empty input is refused here because the header is read without a further test, and a
    // header line is what names the columns.
    if (data.empty()) throw CliError(kExitBadInput, "the CSV input is empty: it needs a header line");
    ReadCsvRecord(data, at, line, fields);
    const size_t columns = fields.size();
    std::optional<size_t> column, keyColumn;
    for (size_t i = 0; i < fields.size(); ++i) {
        // The value column must be found exactly once, since with two of the same name it would be
        // unclear which one to re-key.
        if (fields[i].value == options.column) {
            if (column) throw CliError(kExitBadInput, "line 1: the CSV header names column '" + options.column + "' twice");
            column = i;
        }
        if (options.keyColumn && fields[i].value == *options.keyColumn) keyColumn = i;
    }
    if (!column) throw CliError(kExitBadInput, "line 1: the CSV header has no column '" + options.column + "'");
    if (options.keyColumn && !keyColumn) {
        throw CliError(kExitBadInput, "line 1: the CSV header has no column '" + *options.keyColumn + "'");
    }
    while (at < data.size()) {
        const uint64_t recordLine = line;
        ReadCsvRecord(data, at, line, fields);
        // Checked before the fields are indexed: `*column` and `*keyColumn` are positions in the
        // header, and a shorter record would be read out of range. An empty line counts as a
        // record of one empty field, so it is refused when the header has more columns.
        if (fields.size() != columns) {
            RefuseLine(recordLine, "the CSV record has " + std::to_string(fields.size()) + " fields where the header has " +
                                       std::to_string(columns));
        }
        StreamRow row;
        row.line = recordLine;
        const CsvField& field = fields[*column];
        row.valueStart = field.start;
        row.valueEnd = field.end;
        row.quoted = field.quoted;
        row.value = field.value;
        row.key = keyColumn ? fields[*keyColumn].value : std::to_string(recordLine);
        rows.push_back(std::move(row));
    }
}

void ReadStreamRows(const Options& options, std::string& data, std::vector<StreamRow>& rows) {
    // The whole input: it is checked before anything is written.
    ReadAllInput(data, static_cast<size_t>(-1) / 2);
    if (options.csv) ParseCsv(data, options, rows);
    else ParseLines(data, rows);
}

// Nothing is refused for its class here: a value that is too long is counted as not a ciphertext,
// where RekeyStream stops at it. The status is kExitRowsLeft as soon as one row is implausible or
// not a ciphertext.
int ScanStream(const Options& options, const ServiceKey& key, text::CodePageConverter& converter) {
    std::string data;
    std::vector<StreamRow> rows;
    ReadStreamRows(options, data, rows);
    StoredValueReader reader(key, converter);
    RowTally tally;
    std::string text;
    const WipedText wipeText(text);
    for (const StreamRow& row : rows) tally.Add(reader.Read(row.value, text), row.key);
    WriteOutput(ScanReport(tally));
    FlushOutput();
    return tally.refused() > 0 ? kExitRowsLeft : kExitSuccess;
}

int RekeyStream(const Options& options, const RekeyKeys& keys, text::CodePageConverter& converter) {
    std::string data;
    std::vector<StreamRow> rows;
    ReadStreamRows(options, data, rows);
    StoredValueReader reader(keys.from, converter);
    std::string text;
    const WipedText wipeText(text);
    // First every value under the old key; then the output, all of it checked already.
    std::vector<std::string> newValues(rows.size());
    RowTally check;
    ProgressDisplay progress(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const ValueClass valueClass = reader.Read(rows[i].value, text);
        // Stops the run even with --allow-implausible, which covers only the rows that the tally
        // counts as refused.
        if (valueClass == ValueClass::TooLong) {
            RefuseLine(rows[i].line, "the ciphertext decodes to more than " + std::to_string(kWorkingBufferSize) + " bytes");
        }
        check.Add(valueClass, rows[i].key);
        if (valueClass == ValueClass::Plausible) {
            // Done in a dry run as well, so a failure to encrypt shows up there too.
            newValues[i] = EncryptVerified(keys.to, text);
            ++check.rekeyed;
        }
        progress.Update(i + 1);
    }
    // Ends the progress line before a refusal or the report is written to the same terminal.
    progress.Finish();
    // The last point at which the run can be refused with the output still untouched.
    if (check.refused() > 0 && !options.allowImplausible) RefuseImplausible(check);
    if (!options.dryRun) {
        // `done` is the input position up to which everything has been written. With "AAA\nBBB\n"
        // and only the second row changed to CCCC, the loop writes bytes 0 to 4, then CCCC, and
        // sets `done` to 7; the tail adds the last newline. Rows must be in input order, or the
        // length of the copied piece would wrap below zero.
        size_t done = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (newValues[i].empty()) continue;
            WriteOutput(std::string_view(data).substr(done, rows[i].valueStart - done));
            // The new value goes out as it is, with no doubling of quotes, so it must not contain
            // one.
            if (rows[i].quoted) WriteOutput("\"");
            WriteOutput(newValues[i]);
            if (rows[i].quoted) WriteOutput("\"");
            done = rows[i].valueEnd;
        }
        WriteOutput(std::string_view(data).substr(done));
        FlushOutput();
    }
    const std::string report = RekeyReport(check, options.dryRun);
    // Depends on RekeyReport ending its text with a newline: without one `end` would be npos and
    // `at` would wrap to 0.
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find('\n', at);
        WriteErrorLine(report.substr(at, end - at));
        at = end + 1;
    }
    return check.refused() > 0 ? kExitRowsLeft : kExitSuccess;
}

}  // namespace

// Counts the class only. NULL values, re-keyed rows and changed rows have their own counters,
// which the caller must raise. Keys are kept just for the refused classes, in the order the rows
// arrive.
void RowTally::Add(ValueClass valueClass, const std::string& key) {
    switch (valueClass) {
        case ValueClass::Plausible:
            ++plausible;
            break;
        case ValueClass::Short:
            ++shortValues;
            break;
        case ValueClass::Implausible:
            ++implausible;
            implausibleKeys.push_back(key);
            break;
        case ValueClass::NotCipherText:
        case ValueClass::TooLong:
            ++notCipherText;
            notCipherTextKeys.push_back(key);
            break;
    }
}

// Lists are appended behind the ones already here, so the order of merging decides which key
// RefuseImplausible names as the first.
void RowTally::Merge(const RowTally& other) {
    plausible += other.plausible;
    shortValues += other.shortValues;
    implausible += other.implausible;
    notCipherText += other.notCipherText;
    nulls += other.nulls;
    rekeyed += other.rekeyed;
    changed += other.changed;
    implausibleKeys.insert(implausibleKeys.end(), other.implausibleKeys.begin(), other.implausibleKeys.end());
    notCipherTextKeys.insert(notCipherTextKeys.end(), other.notCipherTextKeys.begin(), other.notCipherTextKeys.end());
    changedKeys.insert(changedKeys.end(), other.changedKeys.begin(), other.changedKeys.end());
}

// The counts always appear, even at zero, and the key lists follow without a limit on their
// length.
std::string ScanReport(const RowTally& tally) {
    std::string out;
    out += "rows: " + std::to_string(tally.rows()) + "\n";
    out += "plausible text: " + std::to_string(tally.plausible) + "\n";
    out += "shorter than 16 bytes: " + std::to_string(tally.shortValues) + "\n";
    out += "NULL: " + std::to_string(tally.nulls) + "\n";
    out += "implausible: " + std::to_string(tally.implausible) + "\n";
    out += "not a ciphertext: " + std::to_string(tally.notCipherText) + "\n";
    AppendKeys(out, "implausible row", tally.implausibleKeys);
    AppendKeys(out, "not a ciphertext row", tally.notCipherTextKeys);
    return out;
}

// One summary line, then one line for each row left alone. The re-keyed number is the separate
// `rekeyed` counter, not `plausible`; in a dry run it tells how many would have been re-keyed.
std::string RekeyReport(const RowTally& tally, bool dryRun) {
    std::string out = std::string("rekey: ") + (dryRun ? "would re-key " : "re-keyed ") + std::to_string(tally.rekeyed) +
                      "; unchanged, shorter than 16 bytes: " + std::to_string(tally.shortValues) +
                      "; NULL: " + std::to_string(tally.nulls) +
                      "; skipped, changed meanwhile: " + std::to_string(tally.changed) +
                      "; refused: " + std::to_string(tally.refused()) + " (" + std::to_string(tally.implausible) +
                      " implausible, " + std::to_string(tally.notCipherText) + " not a ciphertext)\n";
    AppendKeys(out, "rekey: changed meanwhile, left alone", tally.changedKeys);
    AppendKeys(out, "rekey: implausible, left alone", tally.implausibleKeys);
    AppendKeys(out, "rekey: not a ciphertext, left alone", tally.notCipherTextKeys);
    return out;
}

void RefuseImplausible(const RowTally& tally) {
    // Names an implausible row if there is one, otherwise one that is not a ciphertext; the
    // question mark stands in when both lists are empty.
    const std::string first = !tally.implausibleKeys.empty() ? tally.implausibleKeys.front()
                              : !tally.notCipherTextKeys.empty() ? tally.notCipherTextKeys.front()
                                                                 : std::string("?");
    throw CliError(kExitRowsLeft, std::to_string(tally.implausible) + " implausible values and " +
                                      std::to_string(tally.notCipherText) +
                                      " that are not ciphertexts under the old key (the first: row " + first +
                                      "); nothing was re-keyed. 'velmora scan' lists them; --allow-implausible "
                                      "re-keys the others and leaves these alone");
}

ProgressDisplay::ProgressDisplay(uint64_t total)
    : m_total(total), m_enabled(VELMORA_ISATTY(2) != 0), m_start(Now()) {}

// Ends an open progress line when an exception leaves the run early; nothing may escape from a
// destructor, hence the catch.
ProgressDisplay::~ProgressDisplay() {
    try {
        Finish();
    } catch (...) {
    }
}

void ProgressDisplay::Update(uint64_t done) {
    if (!m_enabled) return;
    const double now = Now();
    // Draws at most four times a second, but always lets the final count through.
    if (now - m_last < 0.25 && done < m_total) return;
    m_last = now;
    // The floor of a millisecond avoids a division by zero. With 500 of 2000 rows done after 2 s
    // the rate is 250 rows/s and the time left 1500 / 250 = 6 s.
    const double rate = done / std::max(now - m_start, 1e-3);
    char line[160];
    // The CR redraws the same line, and the trailing spaces cover what a longer earlier text left
    // behind. The min keeps the unsigned subtraction from wrapping if more rows are done than
    // announced.
    std::snprintf(line, sizeof line, "\r%llu of %llu rows, %.0f rows/s, %.0f s left   ",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(m_total), rate,
                  rate > 0 ? (m_total - std::min(done, m_total)) / rate : 0.0);
    std::fputs(line, stderr);
    std::fflush(stderr);
    m_shown = true;
}

// May be called repeatedly: `m_shown` drops after the newline, so the destructor adds no second
// one.
void ProgressDisplay::Finish() {
    if (m_shown) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
        m_shown = false;
    }
}

RekeyKeys::~RekeyKeys() {
    WipeBytes(&from, sizeof from);
    WipeBytes(&to, sizeof to);
}

void LoadRekeyKeys(const Options& options, RekeyKeys& keys) {
    auto load = [&](const std::optional<std::string>& file, bool setting, ServiceKey& key, const char* which) {
        // The setting wins over a file when both are given. A default Options is passed so that
        // nothing from the rekey command line takes part in the lookup.
        if (setting) {
            Options settingOptions;
            LoadServiceKey(settingOptions, key);
            return;
        }
        if (!file) throw CliError(kExitKeyProblem, std::string("rekey needs the ") + which + " key: --" + which + "-key-file PATH");
        try {
            ReadKeyFile(*file, key);
        } catch (const KeyFileError& error) {
            throw CliError(kExitKeyProblem, std::string(which) + " key: " + error.what());
        }
    };
    // The old key comes first, so when both are unusable the message is about that one.
    load(options.fromKeyFile, options.fromSetting, keys.from, "from");
    load(options.toKeyFile, options.toSetting, keys.to, "to");
    // Re-keying to the same key could change nothing, so it is reported as a key problem before
    // any input is read.
    if (std::memcmp(keys.from.bytes, keys.to.bytes, sizeof keys.from.bytes) == 0) {
        throw CliError(kExitKeyProblem, "the old and the new key are the same 16 bytes; nothing to do");
    }
}

// The presence of a connection alone chooses the database; otherwise standard input is read.
int RunScan(const Options& options, const ServiceKey& key, text::CodePageConverter& converter) {
    if (options.connect) return ScanDatabase(options, key, converter);
    return ScanStream(options, key, converter);
}

int RunRekey(const Options& options, const RekeyKeys& keys, text::CodePageConverter& converter) {
    if (options.connect) return RekeyDatabase(options, keys, converter);
    return RekeyStream(options, keys, converter);
}

}  // namespace velmora::cli
