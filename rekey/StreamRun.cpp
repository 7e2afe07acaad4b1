#include "rekey/StreamRun.h"

#include <optional>

#include "rekey/InputFile.h"
#include "rekey/RekeyError.h"
#include "rekey/Spool.h"

namespace velmora::rekey {

namespace {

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

// The longest CSV record taken (its fields together, quotes and line breaks included).
constexpr size_t kMaxCsvRecord = 64 * 1024 * 1024;

// Reads the input a record at a time, keeping one record and one buffer of input in memory:
// a line (--lines), or a CSV record, whose quoted fields may hold line breaks. A record's
// bytes include its line ending.
template <class Source>
class RecordReader {
public:
    enum class Got { Record, End, TooLong };

    RecordReader(Source& source, bool csv) : m_source(source), m_csv(csv) {}

    // The UTF-8 byte-order mark at the start of the input, or nothing: it stays in the
    // output, and the first record is read after it.
    std::string TakeByteOrderMark() {
        while (m_buffer.size() < 3 && Fill()) {
        }
        if (m_buffer.compare(0, 3, "\xEF\xBB\xBF") != 0) return {};
        m_at = 3;
        return m_buffer.substr(0, 3);
    }

    // The next record into `record`. TooLong: the record goes on past the limit (a line past
    // kMaxStreamLine, a CSV record past kMaxCsvRecord); it is not read further.
    Got Next(std::string& record) {
        size_t scan = m_at;
        bool inQuotes = false;
        for (;;) {
            size_t end = std::string::npos;
            if (!m_csv) {
                end = m_buffer.find('\n', scan);
                scan = m_buffer.size();
            } else {
                for (; scan < m_buffer.size(); ++scan) {
                    const char c = m_buffer[scan];
                    if (c == '"') inQuotes = !inQuotes;
                    else if (c == '\n' && !inQuotes) {
                        end = scan;
                        break;
                    }
                }
            }
            if (end != std::string::npos) {
                record.assign(m_buffer, m_at, end + 1 - m_at);
                m_at = end + 1;
                return Got::Record;
            }
            // A line of kMaxStreamLine bytes takes two more for its CRLF.
            if (m_buffer.size() - m_at > (m_csv ? kMaxCsvRecord : kMaxStreamLine + 2)) return Got::TooLong;
            const size_t kept = m_at;
            if (!Fill()) {
                if (m_at == m_buffer.size()) return Got::End;
                record.assign(m_buffer, m_at, std::string::npos);
                m_at = m_buffer.size();
                return Got::Record;
            }
            scan -= kept;  // Fill moved the unread bytes to the front
        }
    }

private:
    // Reads more input after the unread bytes, which move to the front; false at the end.
    bool Fill() {
        if (m_end) return false;
        m_buffer.erase(0, m_at);
        m_at = 0;
        const size_t had = m_buffer.size();
        m_buffer.resize(had + kChunk);
        const size_t got = m_source.Read(&m_buffer[had], kChunk);
        m_buffer.resize(had + got);
        if (got == 0) m_end = true;
        return got > 0;
    }

    static constexpr size_t kChunk = 256 * 1024;
    Source& m_source;
    bool m_csv;
    std::string m_buffer;
    size_t m_at = 0;
    bool m_end = false;
};

// Where a CSV input's ciphertexts and keys stand, from its header.
struct CsvLayout {
    size_t columns = 0;
    size_t column = 0;
    std::optional<size_t> keyColumn;
};

// `line` moves past the header's lines.
CsvLayout ReadCsvHeader(const std::string& header, const StreamOptions& options, uint64_t& line) {
    size_t at = 0;
    std::vector<CsvField> fields;
    ReadCsvRecord(header, at, line, fields);
    CsvLayout layout;
    layout.columns = fields.size();
    std::optional<size_t> column;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].value == options.column) {
            if (column) throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header names column '" + options.column + "' twice");
            column = i;
        }
        if (options.keyColumn && fields[i].value == *options.keyColumn) layout.keyColumn = i;
    }
    if (!column) throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header has no column '" + options.column + "'");
    if (options.keyColumn && !layout.keyColumn) {
        throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header has no column '" + *options.keyColumn + "'");
    }
    layout.column = *column;
    return layout;
}

// The rows of an input, one record at a time, with the same line numbers, limits and
// refusals whichever pass reads it.
template <class Source>
class RowReader {
public:
    RowReader(Source& source, const StreamOptions& options) : m_records(source, options.csv), m_options(options) {
        m_byteOrderMark = m_records.TakeByteOrderMark();
        if (!options.csv) return;
        const auto got = m_records.Next(m_header);
        if (got == RecordReader<Source>::Got::End) {
            throw RekeyError(RekeyFault::BadInput, "the CSV input is empty: it needs a header line");
        }
        if (got == RecordReader<Source>::Got::TooLong) {
            throw RekeyError(RekeyFault::BadInput, "line 1: the CSV header is longer than 64 MiB");
        }
        m_line = 1;
        m_layout = ReadCsvHeader(m_header, options, m_line);
    }

    // What comes before the first row: the byte-order mark and the CSV header, as they stand.
    std::string Preamble() const { return m_byteOrderMark + m_header; }

    // The next row into `row`, whose value stands at [valueStart, valueEnd) of `record`.
    bool Next(std::string& record, StreamRow& row) {
        const auto got = m_records.Next(record);
        if (got == RecordReader<Source>::Got::End) return false;
        const uint64_t startLine = m_options.csv ? m_line : m_line + 1;
        if (got == RecordReader<Source>::Got::TooLong) {
            RefuseLine(startLine, m_options.csv ? "a CSV record is longer than 64 MiB"
                                                : "longer than " + std::to_string(kMaxStreamLine) + " bytes");
        }
        if (m_options.csv) {
            size_t at = 0;
            ReadCsvRecord(record, at, m_line, m_fields);
            if (m_fields.size() != m_layout.columns) {
                RefuseLine(startLine, "the CSV record has " + std::to_string(m_fields.size()) +
                                          " fields where the header has " + std::to_string(m_layout.columns));
            }
            const CsvField& field = m_fields[m_layout.column];
            row.line = startLine;
            row.valueStart = field.start;
            row.valueEnd = field.end;
            row.quoted = field.quoted;
            row.value = field.value;
            row.key = m_layout.keyColumn ? m_fields[*m_layout.keyColumn].value : std::to_string(startLine);
            return true;
        }
        ++m_line;
        size_t end = record.size();
        if (end > 0 && record[end - 1] == '\n') --end;
        if (end > 0 && record[end - 1] == '\r') --end;
        if (end > kMaxStreamLine) RefuseLine(m_line, "longer than " + std::to_string(kMaxStreamLine) + " bytes");
        row.line = m_line;
        row.valueStart = 0;
        row.valueEnd = end;
        row.quoted = false;
        row.value.assign(record, 0, end);
        row.key = std::to_string(m_line);
        return true;
    }

private:
    RecordReader<Source> m_records;
    const StreamOptions& m_options;
    std::string m_byteOrderMark, m_header;
    CsvLayout m_layout;
    uint64_t m_line = 0;
    std::vector<CsvField> m_fields;
};

// Every row of a source into the tally under one key.
template <class Source>
RowTally ScanRows(Source& source, const StreamOptions& options, const keys::ServiceKey& key, RunObserver& observer) {
    RowReader<Source> rows(source, options);
    const TextModel model(options.codePage);
    StoredValueReader reader(key, model);
    RowTally tally;
    std::string text, record;
    const WipedText wipeText(text);
    StreamRow row;
    uint64_t count = 0;
    while (rows.Next(record, row)) {
        tally.Add(reader.Read(row.value, text), row.key);
        if (++count % 1024 == 0) observer.Progress(count, 0);
    }
    observer.Progress(count, count);
    return tally;
}

// The verdicts of the first pass, one byte a row in a private temporary file, read back in
// the same order by the second pass, which so judges nothing twice and writes each value as
// it was judged.
class VerdictLog {
public:
    VerdictLog() : m_file("the temporary file that holds the verdicts") {}

    void Add(RowVerdict verdict) {
        const char byte = static_cast<char>(verdict);
        m_file.Write(std::string_view(&byte, 1));
        ++m_written;
    }

    void Rewind() { m_file.Rewind(); }

    // The verdict of the next row read again.
    RowVerdict Next() {
        if (m_read == m_written) FailReadAgain();
        if (m_at == m_buffer.size()) {
            m_buffer.resize(64 * 1024);
            m_buffer.resize(m_file.Read(&m_buffer[0], m_buffer.size()));
            m_at = 0;
            if (m_buffer.empty()) FailReadAgain();
        }
        ++m_read;
        return static_cast<RowVerdict>(static_cast<unsigned char>(m_buffer[m_at++]));
    }

    // The second pass read as many rows as the first.
    void CheckAllRead() const {
        if (m_read != m_written) FailReadAgain();
    }

    [[noreturn]] static void FailReadAgain() {
        throw RekeyError(RekeyFault::BadInput, "the input read again for the writing holds other rows than the input "
                                               "checked; the output written is not the re-keyed input and must not "
                                               "be used");
    }

private:
    Spool m_file;
    std::string m_buffer;
    size_t m_at = 0;
    uint64_t m_written = 0, m_read = 0;
};

// What the first pass of a re-keying learns: the values whose verdict the policy does not
// change, the others tallied both ways ([mixed]) until the whole input says whether it is
// mixed.
struct JudgedInput {
    RowTally settled;
    RowTally unsure[2];
    bool mixed = false;
    uint64_t rows = 0;
};

// The first pass: every value judged under both keys and its verdict logged, the input
// copied to `spool` when it cannot be read again.
template <class Source>
JudgedInput JudgeRows(Source& source, const StreamOptions& options, RowJudge& judge, std::string& text, Spool* spool,
                      VerdictLog& verdicts, RunObserver& observer) {
    JudgedInput judged;
    std::string record;
    StreamRow row;
    RowReader<Source> rows(source, options);
    if (spool != nullptr) spool->Write(rows.Preamble());
    while (rows.Next(record, row)) {
        if (spool != nullptr) spool->Write(record);
        const RowVerdict verdict = judge.Judge(row.value, text);  // a value too long is left alone, as in a table
        verdicts.Add(verdict);
        judged.mixed = judged.mixed || ShowsMixture(verdict);
        if (verdict == RowVerdict::Unsure || verdict == RowVerdict::MaybeNew) {
            for (int m = 0; m < 2; ++m) judged.unsure[m].Add(Resolve(verdict, PolicyFor(m == 1, false)), row.key);
        } else {
            judged.settled.Add(verdict, row.key);
        }
        if (++judged.rows % 1024 == 0) observer.Progress(judged.rows, 0);
    }
    return judged;
}

// The second pass: the input written again, each value re-keyed as the first pass judged it.
template <class Source>
void WriteRows(Source& source, const StreamOptions& options, const RekeyKeys& keys, RowJudge& judge,
               VerdictLog& verdicts, UnsurePolicy policy, std::string& text, StreamIo& io, uint64_t total,
               RunObserver& observer) {
    std::string record;
    StreamRow row;
    RowReader<Source> rows(source, options);
    io.Write(rows.Preamble());
    verdicts.Rewind();
    service::ExpandedKey newKey(keys.to);
    uint64_t done = 0;
    while (rows.Next(record, row)) {
        if (Resolve(verdicts.Next(), policy) != RowVerdict::ReKey) {
            io.Write(record);
        } else {
            // A value the first pass judged text under the old key still deciphers as one,
            // or the rows are not those judged.
            if (!judge.OldText(row.value, text)) VerdictLog::FailReadAgain();
            const std::string value = EncryptVerified(newKey, text);
            io.Write(std::string_view(record).substr(0, row.valueStart));
            if (row.quoted) io.Write("\"");
            io.Write(value);
            if (row.quoted) io.Write("\"");
            io.Write(std::string_view(record).substr(row.valueEnd));
        }
        if (++done % 1024 == 0) observer.Progress(done, total);
    }
    verdicts.CheckAllRead();
}

}  // namespace

RowTally ScanStream(const StreamOptions& options, const keys::ServiceKey& key, StreamIo& io, RunObserver& observer) {
    if (!options.inputFile) return ScanRows(io, options, key, observer);
    InputFile file(*options.inputFile);
    RowTally tally = ScanRows(file, options, key, observer);
    file.EndPass();
    return tally;
}

StreamRekeyResult RekeyStream(const StreamOptions& options, const RekeyKeys& keys, StreamIo& io,
                              RunObserver& observer) {
    const TextModel model(options.codePage);
    RowJudge judge(keys, model);
    std::string text;
    const WipedText wipeText(text);
    // First every value under both keys: whether the input is mixed decides the values that
    // cannot be told. Nothing is written before every value has been judged; meanwhile the
    // input waits in the spool, or stays in its file, which is read again.
    std::optional<InputFile> file;
    std::optional<Spool> spool;
    if (options.inputFile) file.emplace(*options.inputFile);
    else spool.emplace();
    VerdictLog verdicts;
    JudgedInput judged;
    if (file) {
        judged = JudgeRows(*file, options, judge, text, nullptr, verdicts, observer);
        file->EndPass();
    } else {
        judged = JudgeRows(io, options, judge, text, &*spool, verdicts, observer);
    }
    StreamRekeyResult result;
    result.dryRun = options.dryRun;
    result.tally = judged.settled;
    result.tally.Merge(judged.unsure[judged.mixed ? 1 : 0]);
    if (OldKeyLooksWrong(result.tally)) RefuseWrongKey(result.tally, service::KeyCheckValue(keys.from));
    if (result.tally.leftAlone() > 0 && !options.allowImplausible) RefuseLeftAlone(result.tally);
    if (options.dryRun) {
        observer.Progress(judged.rows, judged.rows);
        return result;
    }
    const UnsurePolicy policy = PolicyFor(judged.mixed, false);
    if (file) {
        file->Rewind();
        WriteRows(*file, options, keys, judge, verdicts, policy, text, io, judged.rows, observer);
        io.Flush();
        file->EndPass();
    } else {
        spool->Rewind();
        WriteRows(*spool, options, keys, judge, verdicts, policy, text, io, judged.rows, observer);
        io.Flush();
    }
    observer.Progress(judged.rows, judged.rows);
    return result;
}

}  // namespace velmora::rekey
