/*
 * Runs scan and rekey over a table or a stream and presents the result as text, JSON or a report
 * file. RunScan and RunRekey load the keys, open the report file, translate Options for the rekey
 * engine and pass it an observer for notes and progress. The tally that comes back is sorted into
 * Attention classes, which feed all three forms of output. The report file has to be opened before
 * the run, because that also lifts the limit on the keys the lists keep. The text report of rekey
 * goes to standard error, apart from a re-keyed stream.
 */
#include "cli/RowCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "cli/CliError.h"
#include "cli/Json.h"
#include "cli/KeySource.h"
#include "cli/Platform.h"
#include "rekey/RekeyError.h"
#include "rekey/StreamRun.h"
#include "rekey/TableRun.h"
#include "rekey/TableTarget.h"
#include "keys/KeyFile.h"
#include "service/TextCipher.h"
#include "support/Wipe.h"

namespace velmora::cli {

namespace {

using rekey::KeyList;
using rekey::RowTally;

// The steady clock, so that a change of the system's time cannot bend rates or elapsed seconds.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The progress line on standard error when it is a terminal and --quiet is not given (rows
// done, rows a second, time left), and the engine's notes.
class TerminalObserver : public rekey::RunObserver {
public:
    // Quiet switches off the progress line alone; notes are still written.
    explicit TerminalObserver(bool quiet) : m_enabled(!quiet && ErrorIsTerminal()), m_start(Now()) {}
    // Also runs when the engine throws: the open line is ended before the error message is written
    // by a handler further up.
    ~TerminalObserver() override { Finish(); }

    // Ends the progress line first, or the note would be glued to it; the next Progress call
    // starts a fresh one.
    void Note(const std::string& line) override {
        Finish();
        WriteErrorLine(line);
    }

    void Progress(uint64_t done, uint64_t total) override {
        if (!m_enabled) return;
        const double now = Now();
        // At most four redraws a second. With a known total the last call is always drawn; a
        // stream passes total 0 and is throttled throughout.
        if (now - m_last < 0.25 && (total == 0 || done < total)) return;
        m_last = now;
        // The millisecond floor prevents a division by zero at the start. For 1000 of 5000 rows
        // after 4 s this gives 250 rows/s, and the estimate below 4000 / 250 = 16 s.
        const double rate = done / std::max(now - m_start, 1e-3);
        char line[160];
        if (total == 0) {  // a stream, whose size is known only at its end
            std::snprintf(line, sizeof line, "\r%llu rows read, %.0f rows/s   ", static_cast<unsigned long long>(done),
                          rate);
        } else {
            // The spaces at the end wipe the rest of a longer line drawn before. The min stops the
            // unsigned difference from wrapping when rows were added and `done` passes `total`.
            std::snprintf(line, sizeof line, "\r%llu of %llu rows, %.0f rows/s, %.0f s left   ",
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate,
                          rate > 0 ? (total - std::min(done, total)) / rate : 0.0);
        }
        std::fputs(line, stderr);
        std::fflush(stderr);
        m_shown = true;
    }

    // Safe to repeat, since the newline is written only while a progress line is open; the run
    // calls it and so does the destructor.
    void Finish() {
        if (!m_shown) return;
        std::fputs("\n", stderr);
        std::fflush(stderr);
        m_shown = false;
    }

private:
    bool m_enabled;
    bool m_shown = false;
    double m_start;
    double m_last = 0;
};

// Connects the engine's stream interface to the process's standard streams; the buffering and the
// errors are those of the Platform functions.
class StandardStreams : public rekey::StreamIo {
public:
    size_t Read(char* buffer, size_t size) override { return ReadInput(buffer, size); }
    void Write(std::string_view bytes) override { WriteOutput(bytes); }
    void Flush() override { FlushOutput(); }
};

// The keys a summary lists of one class; the rest are counted ("and N more"), and a report
// file has them all.
constexpr size_t kListedKeys = 20;

// One class of rows that need attention: its name in --report and --json, its label in the
// text summary, and why its rows are listed (unless a row's note says more).
struct Attention {
    const char* name;
    const char* label;
    const char* reason;
    // A reference into the tally or result the class was made from, which therefore has to outlive
    // it.
    const KeyList& keys;
};

// Takes the singular for exactly 1, so zero gives "0 rows".
std::string Plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void AppendKeys(std::string& out, const Attention& attention) {
    // The list may hold fewer keys than were counted, so what is left over is worked out from
    // count(), not from the list's size. With 50 rows counted and 20 keys kept, 20 lines are
    // printed and then "and 30 more".
    const size_t shown = std::min(attention.keys.keys.size(), kListedKeys);
    for (size_t i = 0; i < shown; ++i) {
        // The notes run parallel to the keys: entry i of one belongs to entry i of the other, with
        // an empty note where there is nothing special to say.
        const std::string& note = attention.keys.notes[i];
        out += std::string(attention.label) + ": " + attention.keys.keys[i] + (note.empty() ? "" : " (" + note + ")") + "\n";
    }
    const uint64_t more = attention.keys.count() - shown;
    if (more > 0) out += std::string(attention.label) + ": and " + std::to_string(more) + " more\n";
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside. The key a"b becomes "a""b", while a plain 1042 stays bare.
std::string CsvField(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (const char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The report file's lines: every key kept (with --report the lists keep every key).
uint64_t WriteReportFile(NewPrivateFile& file, const std::vector<Attention>& classes) {
    std::string out = "key,class,reason\r\n";
    // Counts the lines across all classes, header excluded; the callers show it as the size of the
    // report.
    uint64_t rows = 0;
    for (const Attention& attention : classes) {
        for (size_t i = 0; i < attention.keys.keys.size(); ++i, ++rows) {
            const std::string& note = attention.keys.notes[i];
            out += CsvField(attention.keys.keys[i]) + "," + attention.name + "," +
                   CsvField(note.empty() ? attention.reason : note) + "\r\n";
            // Writes in pieces of about 64 KiB, so a long list of keys does not have to be held a
            // second time as one text.
            if (out.size() > 64 * 1024) {
                file.Write(out);
                out.clear();
            }
        }
    }
    file.Write(out);
    // Only after the last write: if one before it throws, the file is not kept and its destructor
    // removes it.
    file.Keep();
    return rows;
}

// The classes as JSON: {"NAME": {"count": N, "keys": [{"key": K, "reason": R}...], "more": M}}.
std::string AttentionJson(const std::vector<Attention>& classes) {
    std::string out = "{";
    for (const Attention& attention : classes) {
        // Holds to the same limit as the text summary, even when a report file has made the lists
        // complete.
        const size_t shown = std::min(attention.keys.keys.size(), kListedKeys);
        std::string keys = "[";
        for (size_t i = 0; i < shown; ++i) {
            const std::string& note = attention.keys.notes[i];
            keys += (i ? ", " : "") +
                    JsonObject().String("key", attention.keys.keys[i]).String("reason", note.empty() ? attention.reason : note).Text();
        }
        // A size above 1 means that a class already follows the opening brace, so a comma is due.
        // `more` is 0 when every counted key is listed.
        out += (out.size() > 1 ? ", " : "") + JsonString(attention.name) + ": " +
               JsonObject().Number("count", attention.keys.count()).Raw("keys", keys + "]")
                   .Number("more", attention.keys.count() - shown).Text();
    }
    return out + "}";
}

// How long a run took, and its pace.
struct Pace {
    double seconds;
    uint64_t rows;
    // A run shorter than a millisecond is rated as if it took one: 10 rows in no measurable time
    // give 10000 rows a second.
    double rate() const { return rows / std::max(seconds, 1e-3); }
    std::string Text() const {
        char text[96];
        std::snprintf(text, sizeof text, "%.2f s, %.0f rows a second", seconds, rate());
        return text;
    }
};

// The order here is the order in the text, the JSON and the report file. Classes without rows are
// included too: they add no text lines but appear in the JSON with count 0.
std::vector<Attention> ScanClasses(const RowTally& tally) {
    return {
        {"undecided", "undecided row", "too short for the test of text to tell", tally.undecidedKeys},
        {"implausible", "implausible row", "does not decrypt to plausible text under the key", tally.implausibleKeys},
        {"not_ciphertext", "not a ciphertext row", "not Base64 of a ciphertext in its plain form", tally.notCipherTextKeys},
    };
}

// Rows the walk did not re-key and that someone should look at. Short and NULL values are missing
// on purpose, as they need no re-keying.
std::vector<Attention> RekeyClasses(const RowTally& tally) {
    return {
        {"changed_meanwhile", "rekey: changed meanwhile, left alone", "changed by another writer during the run",
         tally.changedKeys},
        {"implausible", "rekey: implausible, left alone", "text under neither key", tally.implausibleKeys},
        {"undecided", "rekey: undecided, left alone", "too short for the test of text to tell which key it is under",
         tally.undecidedKeys},
        {"not_ciphertext", "rekey: not a ciphertext, left alone", "not Base64 of a ciphertext in its plain form",
         tally.notCipherTextKeys},
    };
}

// What the check after the run found, as opposed to what the walk met. RunRekey joins these to the
// walk's classes in one JSON object, so the names must differ from those: hence
// check_not_ciphertext beside not_ciphertext.
std::vector<Attention> CheckClasses(const rekey::TableRekeyResult& result) {
    return {
        {"under_old_key", "rekey: still under the old key (added or changed behind the run, or left alone)",
         "text under the old key after the run", result.underOldKey},
        {"under_neither_key", "rekey: text under neither key", "text under neither key after the run", result.underNeither},
        {"check_not_ciphertext", "rekey: not a ciphertext", "not a ciphertext after the run", result.notCipherText},
    };
}

std::string ScanReport(const RowTally& tally, const std::vector<std::string>& checkValues, const Pace& pace) {
    std::string out;
    out += "rows: " + std::to_string(tally.rows()) + "\n";
    out += "plausible text: " + std::to_string(tally.plausible) + "\n";
    out += "shorter than 16 bytes: " + std::to_string(tally.shortValues) + "\n";
    out += "NULL: " + std::to_string(tally.nulls) + "\n";
    out += "undecided: " + std::to_string(tally.undecided) + "\n";
    out += "implausible: " + std::to_string(tally.implausible) + "\n";
    out += "not a ciphertext: " + std::to_string(tally.notCipherText) + "\n";
    // Needs at least one entry: the first is the scan key's, and the others are numbered from 1,
    // just as LoadKeyFile's messages number the other key files.
    out += "key check value: " + checkValues[0] + "\n";
    for (size_t i = 1; i < checkValues.size(); ++i)
        out += "other key " + std::to_string(i) + " check value: " + checkValues[i] + "\n";
    out += "time: " + pace.Text() + "\n";
    for (const Attention& attention : ScanClasses(tally)) AppendKeys(out, attention);
    return out;
}

std::string RekeyReport(const RowTally& tally, bool dryRun) {
    // `plausible` serves as the number of re-keyed rows, the same value TallyJson gives out as
    // "rekeyed".
    std::string out = std::string("rekey: ") + (dryRun ? "would re-key " : "re-keyed ") + std::to_string(tally.plausible) +
                      "; unchanged, shorter than 16 bytes: " + std::to_string(tally.shortValues) +
                      "; NULL: " + std::to_string(tally.nulls) +
                      "; skipped, changed meanwhile: " + std::to_string(tally.changed) +
                      "; refused: " + std::to_string(tally.leftAlone()) + " (" + std::to_string(tally.implausible) +
                      " implausible, " + std::to_string(tally.notCipherText) + " not a ciphertext, " +
                      std::to_string(tally.undecided) + " undecided); already under the new key: " +
                      std::to_string(tally.alreadyNew) + "\n";
    for (const Attention& attention : RekeyClasses(tally)) AppendKeys(out, attention);
    return out;
}

uint64_t CheckProblems(const rekey::TableRekeyResult& result) {
    // Adds the full counts rather than the lengths of the lists, which may have been cut short.
    return result.underOldKey.count() + result.underNeither.count() + result.notCipherText.count();
}

// Builds the text in stages and returns as soon as the rest would not apply: a dry run ends after
// the tally, and a run this process did not close ends before the check results, which belong to
// the process that closes it.
std::string TableReport(const rekey::TableRekeyResult& result) {
    std::string out;
    if (result.joined && !result.endedAs.empty()) return out;  // joined after the end: said as a note
    if (result.joined) out += "rekey: joined a run of " + Plural(result.parts, "part", "parts") + "\n";
    // An empty `resumedAt` means the stopped run had not got past any key, so the text says it
    // began at the start of the range.
    if (result.resumed) {
        out += "rekey: resumed" + (result.resumedAt.empty() ? std::string(" at the start of the key range")
                                                            : " at key " + result.resumedAt + ", where a stopped run had got to") +
               "\n";
    }
    out += RekeyReport(result.tally, result.dryRun);
    if (result.dryRun) return out;
    if (result.parts > 1) {
        out += "rekey: walked " + std::to_string(result.partsWalked) + " of the run's " + std::to_string(result.parts) +
               " parts" + (result.closed ? "" : "; another process checks every value and records the run's end") +
               "\n";
    }
    if (!result.closed) return out;
    const uint64_t problems = CheckProblems(result);
    // With no problems the line states that every value passed; otherwise the count completes the
    // sentence, as in "1 is not" or "4 are not", and the rows follow by class.
    out += "rekey: checked " + Plural(result.checked, "row", "rows") + " under the new key (check value " + result.to +
           "): " + (problems == 0 ? std::string("every value is text under it, shorter than 16 bytes, or NULL")
                                  : Plural(problems, "is not", "are not")) + "\n";
    for (const Attention& attention : CheckClasses(result)) AppendKeys(out, attention);
    if (!result.countsAddUp) {
        out += "rekey: the table had " + Plural(result.rowsAtStart, "row", "rows") + " when the run started and its "
               "walk visited " + std::to_string(result.visited) + ": rows were added or removed meanwhile; the run is "
               "recorded as unverified\n";
    }
    // Compares the whole run with this process's own share. If the run skipped 3 rows as changed
    // and this process only 1, the other 2 came from elsewhere and have to be mentioned; equal
    // numbers have already been reported above.
    if (result.runChanged > result.tally.changed || result.runLeftAlone > result.tally.leftAlone()) {
        out += "rekey: over the whole run, " + Plural(result.runChanged, "row was", "rows were") +
               " skipped as changed meanwhile and " + Plural(result.runLeftAlone, "row was", "rows were") +
               " left alone (these counts include other processes and earlier stops): the run is recorded as "
               "unverified\n";
    }
    return out;
}

// The counts of a tally as JSON fields (the same in scan and rekey).
void TallyJson(JsonObject& json, const RowTally& tally, bool rekey) {
    json.Number("rows", tally.rows());
    // The same counter under two names, depending on whether the rows were only read or also
    // re-keyed.
    json.Number(rekey ? "rekeyed" : "plausible", tally.plausible);
    json.Number("short", tally.shortValues).Number("null", tally.nulls).Number("undecided", tally.undecided);
    json.Number("implausible", tally.implausible).Number("not_ciphertext", tally.notCipherText);
    if (rekey) {
        json.Number("already_new", tally.alreadyNew).Number("changed_meanwhile", tally.changed);
        json.Number("left_alone", tally.leftAlone());
    }
}

void PaceJson(JsonObject& json, const Pace& pace) {
    // Adding a half before the cast rounds to the nearest whole number, since the cast cuts off:
    // 249.6 becomes 250.
    json.Seconds("elapsed_seconds", pace.seconds).Number("rows_per_second", static_cast<uint64_t>(pace.rate() + 0.5));
}

void ReportJson(JsonObject& json, const std::optional<std::string>& path, uint64_t rows) {
    // Without a report file the path is an explicit null and `report_rows` is left out altogether.
    if (path) json.String("report_file", *path).Number("report_rows", rows);
    else json.Null("report_file");
}

void WriteReport(const std::string& report) {
    for (size_t at = 0; at < report.size();) {
        // Every report must end in a newline. Without it `end` would be npos, and `end + 1` would
        // wrap to 0 and start the text over.
        const size_t end = report.find('\n', at);
        WriteErrorLine(report.substr(at, end - at));
        at = end + 1;
    }
}

std::string SourceName(const Options& options) {
    // A connection takes precedence over --csv, as it does when the run itself is chosen.
    return options.connect ? "table" : options.csv ? "csv" : "lines";
}

// The report file, made before the run so that a refusal comes before any work; with one,
// the lists keep every key.
std::unique_ptr<NewPrivateFile> OpenReport(const Options& options) {
    if (!options.reportFile) return nullptr;
    // Made first, so that a refused path leaves the limit on kept keys as it was.
    auto file = std::make_unique<NewPrivateFile>(*options.reportFile);
    rekey::SetKeptKeys(SIZE_MAX);
    return file;
}

// Wipes the keys on every way out.
struct KeyHolder {
    std::vector<keys::ServiceKey> keys;
    ~KeyHolder() {
        // The whole array is wiped before the vector gives its memory back; an empty one may have
        // no array at all.
        if (!keys.empty()) support::WipeBytes(keys.data(), keys.size() * sizeof keys[0]);
    }
};

// Reads straight into the caller's key. A byte order mark in the file only brings a warning,
// whereas a file that cannot be used ends the command with a message saying which key it was.
void LoadKeyFile(const std::string& path, keys::ServiceKey& key, const std::string& which) {
    try {
        if (keys::ReadKeyFile(path, key).byteOrderMark) {
            WriteErrorLine("velmora: " + which + " key: " + keys::ByteOrderMarkWarning("the key file '" + path + "'"));
        }
    } catch (const keys::KeyFileError& error) {
        throw CliError(kExitKeyProblem, which + " key: " + error.what());
    }
}

void LoadRekeyKeys(const Options& options, rekey::RekeyKeys& keys) {
    auto load = [&](const std::optional<std::string>& file, bool setting, keys::ServiceKey& key, const char* which) {
        if (setting) {
            // A default Options keeps this command's own choices out of the lookup of the setting.
            Options settingOptions;
            LoadServiceKey(settingOptions, key);
            return;
        }
        if (!file) {
            throw CliError(kExitKeyProblem, std::string("rekey needs the ") + which + " key: --" + which + "-key-file PATH");
        }
        LoadKeyFile(*file, key, which);
    };
    load(options.fromKeyFile, options.fromSetting, keys.from, "from");
    // The new key can come only from a file; the setting is offered for the old key alone.
    load(options.toKeyFile, false, keys.to, "to");
    // Equal keys would make the whole run pointless, so this is settled before a report file is
    // made or a row is read.
    if (std::memcmp(keys.from.bytes, keys.to.bytes, sizeof keys.from.bytes) == 0) {
        throw CliError(kExitKeyProblem, "the old and the new key are the same 16 bytes; nothing to do");
    }
}

rekey::TableRunOptions TableOptions(const Options& options, uint32_t codePage) {
    rekey::TableRunOptions table;
    // Dereferenced without a test, so this may be called only when a connection was given.
    table.connect = *options.connect;
    table.target.table = options.table;
    table.target.column = options.column;
    // One option may name several key columns separated by commas; without it the list stays
    // empty.
    if (options.keyColumn) table.target.keyColumns = rekey::SplitNames(*options.keyColumn, ',', "--key-column");
    table.codePage = codePage;
    table.batch = options.batch;
    table.jobs = options.jobs;
    table.parts = options.parts;
    table.join = options.join;
    table.dryRun = options.dryRun;
    table.allowImplausible = options.allowImplausible;
    table.takeOver = options.takeOver;
    return table;
}

rekey::StreamOptions StreamOptionsOf(const Options& options, uint32_t codePage) {
    rekey::StreamOptions stream;
    stream.csv = options.csv;
    stream.column = options.column;
    stream.keyColumn = options.keyColumn;
    stream.codePage = codePage;
    stream.dryRun = options.dryRun;
    stream.allowImplausible = options.allowImplausible;
    stream.inputFile = options.inputFile;
    return stream;
}

}  // namespace

int RunScan(const Options& options, const keys::ServiceKey& key, uint32_t codePage) {
    KeyHolder others;
    // Sized once, before any key is read: a vector growing later would move the keys and leave
    // their old bytes behind, out of reach of the wipe.
    others.keys.resize(options.otherKeyFiles.size());
    for (size_t i = 0; i < options.otherKeyFiles.size(); ++i)
        LoadKeyFile(options.otherKeyFiles[i], others.keys[i], "other (" + std::to_string(i + 1) + ")");
    // The scan key's check value must come first, since ScanReport and the JSON treat entry 0 as
    // that key and the rest as the others.
    std::vector<std::string> checkValues{service::KeyCheckValue(key)};
    for (const keys::ServiceKey& other : others.keys) checkValues.push_back(service::KeyCheckValue(other));
    std::unique_ptr<NewPrivateFile> report = OpenReport(options);
    TerminalObserver observer(options.quiet);
    const double start = Now();
    RowTally tally;
    if (options.connect) {
        tally = rekey::ScanTable(TableOptions(options, codePage), key, others.keys, observer);
    } else {
        StandardStreams io;
        tally = rekey::ScanStream(StreamOptionsOf(options, codePage), key, io, observer);
    }
    // Closes the progress line before any result is printed, which may go to the same terminal.
    observer.Finish();
    const Pace pace{Now() - start, tally.rows()};
    // Written before the summary, because the summary states its number of rows; if writing fails,
    // no summary claims that a report exists.
    const uint64_t reportRows = report ? WriteReportFile(*report, ScanClasses(tally)) : 0;
    const int status = tally.leftAlone() > 0 ? kExitRowsLeft : kExitSuccess;
    if (options.json) {
        JsonObject json;
        json.String("command", "scan").String("source", SourceName(options));
        TallyJson(json, tally, false);
        json.String("key_check_value", checkValues[0]);
        // Skips entry 0, which has a field of its own just above.
        json.Strings("other_key_check_values", std::vector<std::string>(checkValues.begin() + 1, checkValues.end()));
        PaceJson(json, pace);
        json.Raw("attention", AttentionJson(ScanClasses(tally)));
        ReportJson(json, options.reportFile, reportRows);
        json.Number("exit_status", static_cast<uint64_t>(status));
        WriteOutput(json.Text() + "\n");
    } else {
        std::string out = ScanReport(tally, checkValues, pace);
        if (report) out += "report: " + *options.reportFile + " (" + Plural(reportRows, "row", "rows") + ")\n";
        WriteOutput(out);
    }
    // Flushed here so that a failed write still raises its error, instead of a success status
    // being returned for output that never arrived.
    FlushOutput();
    return status;
}

int RunRekey(const Options& options, uint32_t codePage) {
    rekey::RekeyKeys keys;
    LoadRekeyKeys(options, keys);
    // The report names both keys by their check values, so that what was done can be matched
    // with the keys the hosts hold.
    const std::string from = service::KeyCheckValue(keys.from), to = service::KeyCheckValue(keys.to);
    const std::string keysLine = "rekey: from the key with check value " + from + " to the key with check value " + to + "\n";
    std::unique_ptr<NewPrivateFile> report = OpenReport(options);
    TerminalObserver observer(options.quiet);
    const double start = Now();
    JsonObject json;
    json.String("command", "rekey").String("source", SourceName(options)).Bool("dry_run", options.dryRun);
    json.String("from_check_value", from).String("to_check_value", to);
    std::string text;
    int status;
    RowTally tally;
    std::vector<Attention> classes;
    // Exactly one of these two is set, according to the source, and `table` later decides whether
    // the JSON gets the fields of a table run.
    std::optional<rekey::TableRekeyResult> table;
    std::optional<rekey::StreamRekeyResult> stream;
    if (options.connect) {
        table = rekey::RekeyTable(TableOptions(options, codePage), keys, observer);
        tally = table->tally;
        // Built on the tally inside `table`, which lives until the function ends, so the
        // references in the classes stay valid.
        classes = RekeyClasses(table->tally);
        for (const Attention& attention : CheckClasses(*table)) classes.push_back(attention);
        // A dry run is judged by the rows it would leave alone. A real run that this process did
        // not close has its own status, since the outcome is not known here yet. A closed run
        // succeeds only if finished() says so.
        status = table->dryRun    ? (tally.leftAlone() > 0 ? kExitRowsLeft : kExitSuccess)
                 : !table->closed ? kExitShareWalked
                 : table->finished() ? kExitSuccess
                                     : kExitRowsLeft;
        text = keysLine + TableReport(*table);
    } else {
        StandardStreams io;
        stream = rekey::RekeyStream(StreamOptionsOf(options, codePage), keys, io, observer);
        tally = stream->tally;
        classes = RekeyClasses(stream->tally);
        // A stream has no parts and no later check, so its tally alone decides.
        status = tally.leftAlone() > 0 ? kExitRowsLeft : kExitSuccess;
        text = keysLine + RekeyReport(stream->tally, stream->dryRun);
    }
    observer.Finish();
    const Pace pace{Now() - start, tally.rows()};
    const uint64_t reportRows = report ? WriteReportFile(*report, classes) : 0;
    if (!options.json) {
        text += "rekey: time: " + pace.Text() + "\n";
        if (report) text += "rekey: report: " + *options.reportFile + " (" + Plural(reportRows, "row", "rows") + ")\n";
        // Goes to standard error, as standard output may hold the re-keyed data.
        WriteReport(text);
        return status;
    }
    TallyJson(json, tally, true);
    if (table) {
        json.Bool("nothing_to_do", table->nothingToDo).Bool("resumed", table->resumed);
        if (table->resumed && !table->resumedAt.empty()) json.String("resumed_at", table->resumedAt);
        else json.Null("resumed_at");
        json.Bool("joined", table->joined).Number("parts", table->parts).Number("parts_walked", table->partsWalked);
        json.Bool("closed", table->closed);
        if (!table->endedAs.empty()) json.String("ended_as", table->endedAs);
        else json.Null("ended_as");
        // The check's fields exist only for a real run closed by this process; a reader of the
        // JSON must expect them to be absent otherwise, rather than zero.
        if (!table->dryRun && table->closed) {
            json.Number("checked", table->checked).Number("check_problems", CheckProblems(*table));
            json.Bool("counts_add_up", table->countsAddUp).Number("rows_at_start", table->rowsAtStart);
            json.Number("visited", table->visited);
        }
    }
    PaceJson(json, pace);
    // For a table this covers the walk's classes and the check's classes together, in the same
    // order as the report file.
    json.Raw("attention", AttentionJson(classes));
    ReportJson(json, options.reportFile, reportRows);
    json.Number("exit_status", static_cast<uint64_t>(status));
    WriteOutput(json.Text() + "\n");
    FlushOutput();
    return status;
}

}  // namespace velmora::cli
