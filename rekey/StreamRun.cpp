#include "rekey/StreamRun.h"

#include <optional>

#include "rekey/RekeyError.h"

namespace velmora::rekey {

namespace {

// The length of a UTF-8 byte-order mark at the start of the input (0 or 3): it stays in the
// output, and the first line is read after it.
size_t ByteOrderMark(const std::string& data) { return data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; }

// One row of standard input: where its value stands in the input, and its key.
struct StreamRow {
    uint64_t line = 0;
    size_t valueStart = 0;  // the field's bytes in the input, quotes included
    size_t valueEnd = 0;
    bool quoted = false;
    std::string value;  // unquoted
    std::string key;
};

[[noreturn]] void RefuseLine(uint64_t line, const std::string& what) {
    throw RekeyError(RekeyFault::BadInput, "line " + std::to_string(line) + ": " + what + "; nothing was written");
}

void ParseLines(const std::string& data, std::vector<StreamRow>& rows) {
    uint64_t line = 0;
    for (size_t at = ByteOrderMark(data); at < data.size();) {
        size_t end = data.find('\n', at);
        const size_t next = end == std::string::npos ? data.size() : end + 1;
        if (end == std::string::npos) end = data.size();
        if (end > at && data[end - 1] == '\r') --end;
        ++line;
        if (end - at > kMaxStreamLine) RefuseLine(line, "longer than " + std::to_string(kMaxStreamLine) + " bytes");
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
    fields.clear();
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
            if (at < data.size() && data[at] != ',' && data[at] != '\n' &&
                !(data[at] == '\r' && at + 1 < data.size() && data[at + 1] == '\n') &&
                !(data[at] == '\r' && at + 1 == data.size())) {
                RefuseLine(line, "a CSV field goes on after its closing quote");
            }
        } else {
            while (at < data.size() && data[at] != ',' && data[at] != '\n') {
                if (data[at] == '"') RefuseLine(line, "a quote inside an unquoted CSV field");
                if (data[at] == '\r' && !(at + 1 == data.size() || data[at + 1] == '\n')) {
                    RefuseLine(line, "a CR inside an unquoted CSV field");
                }
                if (data[at] != '\r') field.value += data[at];
                ++at;
            }
        }
        field.end = at;
        if (!field.quoted && field.end > field.start && data[field.end - 1] == '\r') --field.end;
        fields.push_back(std::move(field));
        if (fields.back().value.size() > kMaxStreamLine) {
            RefuseLine(startLine, "a CSV field is longer than " + std::to_string(kMaxStreamLine) + " bytes");
        }
        if (at < data.size() && data[at] == ',') {
            ++at;
            continue;
        }
        if (at < data.size() && data[at] == '\r') ++at;
        if (at < data.size() && data[at] == '\n') ++at;
        ++line;
        return;
    }
}

void ParseCsv(const std::string& data, const StreamOptions& options, std::vector<StreamRow>& rows) {
    size_t at = ByteOrderMark(data);
    uint64_t line = 1;
    std::vector<CsvField> fields;
    if (data.size() == at) throw RekeyError(RekeyFault::BadInput, "the CSV input is empty: it needs a header line");
    ReadCsvRecord(data, at, line, fields);
    const size_t columns = fields.size();
    std::optional<size_t> column, keyColumn;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].value == options.column) {
            if (column) throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header names column '" + options.column + "' twice");
            column = i;
        }
        if (options.keyColumn && fields[i].value == *options.keyColumn) keyColumn = i;
    }
    if (!column) throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header has no column '" + options.column + "'");
    if (options.keyColumn && !keyColumn) {
        throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header has no column '" + *options.keyColumn + "'");
    }
    while (at < data.size()) {
        const uint64_t recordLine = line;
        ReadCsvRecord(data, at, line, fields);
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

void ReadStreamRows(const StreamOptions& options, StreamIo& io, std::string& data, std::vector<StreamRow>& rows) {
    // The whole input: it is checked before anything is written.
    data.clear();
    char chunk[64 * 1024];
    while (const size_t got = io.Read(chunk, sizeof chunk)) data.append(chunk, got);
    if (options.csv) ParseCsv(data, options, rows);
    else ParseLines(data, rows);
}

}  // namespace

RowTally ScanStream(const StreamOptions& options, const keys::ServiceKey& key, StreamIo& io, RunObserver& observer) {
    std::string data;
    std::vector<StreamRow> rows;
    ReadStreamRows(options, io, data, rows);
    const TextModel model(options.codePage);
    StoredValueReader reader(key, model);
    RowTally tally;
    std::string text;
    const WipedText wipeText(text);
    for (size_t i = 0; i < rows.size(); ++i) {
        tally.Add(reader.Read(rows[i].value, text), rows[i].key);
        if (i % 1024 == 0) observer.Progress(i, rows.size());
    }
    observer.Progress(rows.size(), rows.size());
    return tally;
}

StreamRekeyResult RekeyStream(const StreamOptions& options, const RekeyKeys& keys, StreamIo& io,
                              RunObserver& observer) {
    std::string data;
    std::vector<StreamRow> rows;
    ReadStreamRows(options, io, data, rows);
    const TextModel model(options.codePage);
    RowJudge judge(keys, model);
    std::string text;
    const WipedText wipeText(text);
    // First every value under both keys: whether the input is mixed decides the values that
    // cannot be told; then the new values, all checked before anything is written.
    std::vector<RowVerdict> verdicts(rows.size());
    bool mixed = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        verdicts[i] = judge.Judge(rows[i].value, text);  // a value too long is left alone, as in a table
        mixed = mixed || ShowsMixture(verdicts[i]);
        if (i % 1024 == 0) observer.Progress(i, rows.size());
    }
    StreamRekeyResult result;
    result.dryRun = options.dryRun;
    for (size_t i = 0; i < rows.size(); ++i) {
        verdicts[i] = Resolve(verdicts[i], PolicyFor(mixed, false));
        result.tally.Add(verdicts[i], rows[i].key);
    }
    if (OldKeyLooksWrong(result.tally)) RefuseWrongKey(result.tally, service::KeyCheckValue(keys.from));
    if (result.tally.leftAlone() > 0 && !options.allowImplausible) RefuseLeftAlone(result.tally);
    std::vector<std::string> newValues(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (verdicts[i] != RowVerdict::ReKey) continue;
        judge.Judge(rows[i].value, text);
        newValues[i] = EncryptVerified(keys.to, text);
    }
    observer.Progress(rows.size(), rows.size());
    if (!options.dryRun) {
        size_t done = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (newValues[i].empty()) continue;
            io.Write(std::string_view(data).substr(done, rows[i].valueStart - done));
            if (rows[i].quoted) io.Write("\"");
            io.Write(newValues[i]);
            if (rows[i].quoted) io.Write("\"");
            done = rows[i].valueEnd;
        }
        io.Write(std::string_view(data).substr(done));
        io.Flush();
    }
    return result;
}

}  // namespace velmora::rekey
