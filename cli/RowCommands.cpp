#include "cli/RowCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define VELMORA_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VELMORA_ISATTY(fd) isatty(fd)
#endif

#include "cli/CliError.h"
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

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The progress line on standard error when it is a terminal (rows done, rows a second, time
// left), and the report's lines.
class TerminalObserver : public rekey::RunObserver {
public:
    TerminalObserver() : m_enabled(VELMORA_ISATTY(2) != 0), m_start(Now()) {}
    ~TerminalObserver() override { Finish(); }

    void Note(const std::string& line) override {
        Finish();
        WriteErrorLine(line);
    }

    void Progress(uint64_t done, uint64_t total) override {
        if (!m_enabled) return;
        const double now = Now();
        if (now - m_last < 0.25 && (total == 0 || done < total)) return;
        m_last = now;
        const double rate = done / std::max(now - m_start, 1e-3);
        char line[160];
        if (total == 0) {  // a stream, whose size is known only at its end
            std::snprintf(line, sizeof line, "\r%llu rows read, %.0f rows/s   ", static_cast<unsigned long long>(done),
                          rate);
        } else {
            std::snprintf(line, sizeof line, "\r%llu of %llu rows, %.0f rows/s, %.0f s left   ",
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate,
                          rate > 0 ? (total - std::min(done, total)) / rate : 0.0);
        }
        std::fputs(line, stderr);
        std::fflush(stderr);
        m_shown = true;
    }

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

class StandardStreams : public rekey::StreamIo {
public:
    size_t Read(char* buffer, size_t size) override { return ReadInput(buffer, size); }
    void Write(std::string_view bytes) override { WriteOutput(bytes); }
    void Flush() override { FlushOutput(); }
};

void AppendKeys(std::string& out, const std::string& label, const KeyList& keys) {
    for (const std::string& key : keys.keys) out += label + ": " + key + "\n";
    if (keys.more > 0) out += label + ": and " + std::to_string(keys.more) + " more\n";
}

std::string ScanReport(const RowTally& tally) {
    std::string out;
    out += "rows: " + std::to_string(tally.rows()) + "\n";
    out += "plausible text: " + std::to_string(tally.plausible) + "\n";
    out += "shorter than 16 bytes: " + std::to_string(tally.shortValues) + "\n";
    out += "NULL: " + std::to_string(tally.nulls) + "\n";
    out += "undecided: " + std::to_string(tally.undecided) + "\n";
    out += "implausible: " + std::to_string(tally.implausible) + "\n";
    out += "not a ciphertext: " + std::to_string(tally.notCipherText) + "\n";
    AppendKeys(out, "undecided row", tally.undecidedKeys);
    AppendKeys(out, "implausible row", tally.implausibleKeys);
    AppendKeys(out, "not a ciphertext row", tally.notCipherTextKeys);
    return out;
}

std::string RekeyReport(const RowTally& tally, bool dryRun) {
    std::string out = std::string("rekey: ") + (dryRun ? "would re-key " : "re-keyed ") + std::to_string(tally.plausible) +
                      "; unchanged, shorter than 16 bytes: " + std::to_string(tally.shortValues) +
                      "; NULL: " + std::to_string(tally.nulls) +
                      "; skipped, changed meanwhile: " + std::to_string(tally.changed) +
                      "; refused: " + std::to_string(tally.leftAlone()) + " (" + std::to_string(tally.implausible) +
                      " implausible, " + std::to_string(tally.notCipherText) + " not a ciphertext, " +
                      std::to_string(tally.undecided) + " undecided); already under the new key: " +
                      std::to_string(tally.alreadyNew) + "\n";
    AppendKeys(out, "rekey: changed meanwhile, left alone", tally.changedKeys);
    AppendKeys(out, "rekey: implausible, left alone", tally.implausibleKeys);
    AppendKeys(out, "rekey: undecided, left alone", tally.undecidedKeys);
    AppendKeys(out, "rekey: not a ciphertext, left alone", tally.notCipherTextKeys);
    return out;
}

std::string TableReport(const rekey::TableRekeyResult& result) {
    std::string out;
    if (result.resumed) {
        out += "rekey: resumed" + (result.resumedAt.empty() ? std::string() : " after key " + result.resumedAt) + "\n";
    }
    out += RekeyReport(result.tally, result.dryRun);
    if (result.dryRun) return out;
    const uint64_t problems = result.underOldKey.count() + result.underNeither.count() + result.notCipherText.count();
    out += "rekey: checked " + std::to_string(result.checked) + " rows under the new key (check value " + result.to +
           "): " + (problems == 0 ? std::string("every value is text under it, shorter than 16 bytes, or NULL")
                                  : std::to_string(problems) + " are not") + "\n";
    AppendKeys(out, "rekey: still under the old key (added or changed behind the run, or left alone)", result.underOldKey);
    AppendKeys(out, "rekey: text under neither key", result.underNeither);
    AppendKeys(out, "rekey: not a ciphertext", result.notCipherText);
    if (!result.countsAddUp) {
        out += "rekey: the table had " + std::to_string(result.rowsAtStart) + " rows when the run started and its walk "
               "visited " + std::to_string(result.visited) + ": rows were added or removed meanwhile; the run is "
               "recorded as unverified\n";
    }
    return out;
}

void WriteReport(const std::string& report) {
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find('\n', at);
        WriteErrorLine(report.substr(at, end - at));
        at = end + 1;
    }
}

// Wipes the keys on every way out.
struct KeyHolder {
    std::vector<keys::ServiceKey> keys;
    ~KeyHolder() {
        if (!keys.empty()) support::WipeBytes(keys.data(), keys.size() * sizeof keys[0]);
    }
};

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
    load(options.toKeyFile, false, keys.to, "to");
    if (std::memcmp(keys.from.bytes, keys.to.bytes, sizeof keys.from.bytes) == 0) {
        throw CliError(kExitKeyProblem, "the old and the new key are the same 16 bytes; nothing to do");
    }
}

rekey::TableRunOptions TableOptions(const Options& options, uint32_t codePage) {
    rekey::TableRunOptions table;
    table.connect = *options.connect;
    table.target.table = options.table;
    table.target.column = options.column;
    if (options.keyColumn) table.target.keyColumns = rekey::SplitNames(*options.keyColumn, ',', "--key-column");
    table.codePage = codePage;
    table.batch = options.batch;
    table.jobs = options.jobs;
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
    return stream;
}

}  // namespace

int RunScan(const Options& options, const keys::ServiceKey& key, uint32_t codePage) {
    KeyHolder others;
    others.keys.resize(options.otherKeyFiles.size());
    for (size_t i = 0; i < options.otherKeyFiles.size(); ++i)
        LoadKeyFile(options.otherKeyFiles[i], others.keys[i], "other (" + std::to_string(i + 1) + ")");
    TerminalObserver observer;
    RowTally tally;
    if (options.connect) {
        tally = rekey::ScanTable(TableOptions(options, codePage), key, others.keys, observer);
    } else {
        StandardStreams io;
        tally = rekey::ScanStream(StreamOptionsOf(options, codePage), key, io);
    }
    observer.Finish();
    WriteOutput(ScanReport(tally));
    FlushOutput();
    return tally.leftAlone() > 0 ? kExitRowsLeft : kExitSuccess;
}

int RunRekey(const Options& options, uint32_t codePage) {
    rekey::RekeyKeys keys;
    LoadRekeyKeys(options, keys);
    // The report names both keys by their check values, so that what was done can be matched
    // with the keys the hosts hold.
    const std::string keysLine = "rekey: from the key with check value " + service::KeyCheckValue(keys.from) +
                                 " to the key with check value " + service::KeyCheckValue(keys.to) + "\n";
    TerminalObserver observer;
    if (options.connect) {
        const rekey::TableRekeyResult result = rekey::RekeyTable(TableOptions(options, codePage), keys, observer);
        observer.Finish();
        WriteReport(keysLine + TableReport(result));
        if (result.dryRun) return result.tally.leftAlone() > 0 ? kExitRowsLeft : kExitSuccess;
        return result.finished() ? kExitSuccess : kExitRowsLeft;
    }
    StandardStreams io;
    const rekey::StreamRekeyResult result = rekey::RekeyStream(StreamOptionsOf(options, codePage), keys, io, observer);
    observer.Finish();
    WriteReport(keysLine + RekeyReport(result.tally, result.dryRun));
    return result.tally.leftAlone() > 0 ? kExitRowsLeft : kExitSuccess;
}

}  // namespace velmora::cli
