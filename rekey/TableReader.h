// Reads a table's rows in key order, a batch at a time, within a part of the key range:
// keys above `low` (or from the first) up to `high` (or to the last). Keys come back in their
// own kinds (SQLite: each value's storage class), ready to be bound again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rekey/Odbc.h"
#include "rekey/RowKey.h"
#include "rekey/SqlDialect.h"
#include "rekey/TableTarget.h"

namespace velmora::rekey {

struct TableRow {
    RowKey key;
    std::optional<std::string> value;  // as stored (CHAR(n): with its pad blanks)
};

// A value without the pad blanks of a CHAR(n) column (Base64 holds no blank).
std::string_view WithoutPadding(const TableTarget& target, const std::string& value);

class TableReader {
public:
    TableReader(OdbcConnection& connection, const SqlDialect& dialect, const TableTarget& target, uint32_t batch,
                const std::optional<RowKey>& high);

    // The next batch after `after` (none: from the part's start). Fewer than `batch` rows
    // means the part's end.
    void Read(const std::optional<RowKey>& after, std::vector<TableRow>& rows);
    uint32_t batch() const { return m_batch; }

private:
    void Bind(OdbcStatement& statement, const KeyedSql& sql, const std::optional<RowKey>& after);

    const SqlDialect& m_dialect;
    const TableTarget& m_target;
    uint32_t m_batch;
    std::optional<RowKey> m_high;
    KeyedSql m_firstSql, m_nextSql;
    std::unique_ptr<OdbcStatement> m_first, m_next;
};

// Reads the key at an offset of the key order (for splitting the range into parts); none
// past the end.
std::optional<RowKey> KeyAtOffset(OdbcConnection& connection, const SqlDialect& dialect, const TableTarget& target,
                                  uint64_t offset);

// The table's row count.
uint64_t CountRows(OdbcConnection& connection, const SqlDialect& dialect, const TableTarget& target);

}  // namespace velmora::rekey
