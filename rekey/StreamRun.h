// Scanning and re-keying ciphertexts on standard input: one a line (--lines), or one
// column of CSV (RFC 4180) with a header line (--csv), the rest passed through byte for byte.
//
// The whole input is read and checked before anything is written: a malformed CSV record
// or a line over the limits is refused with its line number (BadInput) and nothing is
// written; a value that decodes to more than 4096 bytes is a row left alone (counted as not
// a ciphertext), as in a table. The input is read a record at a time; rekey keeps it in a
// private temporary file (rekey/Spool.h) between the check and the writing, or reads a named
// input file twice (rekey/InputFile.h), and keeps the check's verdict on each row in another
// (one byte a row), so that memory holds a few buffers whatever the input's size (a line up
// to 1 MiB, a CSV record up to 64 MiB). A row's key is its line number (the line where its record starts), or with a
// key column the value of that column. A UTF-8 byte-order mark before the first line is
// passed through and not read as part of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rekey/RowJudge.h"
#include "rekey/RowTally.h"
#include "rekey/TableRun.h"
#include "service/TextCipher.h"

namespace velmora::rekey {

// The longest line (or CSV field) taken.
inline constexpr size_t kMaxStreamLine = 1024 * 1024;

struct StreamOptions {
    bool csv = false;
    std::string column;                    // CSV: the ciphertexts' column
    std::optional<std::string> keyColumn;  // CSV: the column that names the rows
    uint32_t codePage = 1252;
    bool dryRun = false;
    bool allowImplausible = false;
    // Read from this file instead of standard input (rekey: twice, instead of keeping the
    // input in a temporary file; rekey/InputFile.h says how it is held to the same bytes).
    std::optional<std::string> inputFile;
};

// Standard input and output, as the command has them.
class StreamIo {
public:
    virtual ~StreamIo() = default;
    // Up to `size` bytes; 0 only at the end.
    virtual size_t Read(char* buffer, size_t size) = 0;
    virtual void Write(std::string_view bytes) = 0;
    virtual void Flush() = 0;
};

RowTally ScanStream(const StreamOptions& options, const keys::ServiceKey& key, StreamIo& io, RunObserver& observer);

struct StreamRekeyResult {
    RowTally tally;
    bool dryRun = false;
};

// Raises RekeyError (RowsLeft) when it refuses to write: values left alone without
// --allow-implausible, or an old key that looks wrong.
StreamRekeyResult RekeyStream(const StreamOptions& options, const RekeyKeys& keys, StreamIo& io,
                              RunObserver& observer);

}  // namespace velmora::rekey
