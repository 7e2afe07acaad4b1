/*
 * Reads a table in key order through two statements, one for the start of a range and one that
 * goes on after a given key. A result row holds the key columns first and the value after them,
 * and ReadKey moves the caller's column counter past what it has read. Key values keep the kind
 * they were read with, so that Bind can pass the last key of a batch back as the lower bound of
 * the next.
 */
#ifdef VELMORA_WITH_ODBC

#include "rekey/TableReader.h"

#include "rekey/RekeyError.h"

namespace velmora::rekey {

namespace {

// The key of the current row: the storage classes first (SQLite), then the key columns.
RowKey ReadKey(OdbcStatement& statement, const SqlDialect& dialect, const TableTarget& target, int& column) {
    // With two keys and storage classes, columns 1 and 2 hold the classes and 3 and 4 the keys;
    // column ends at 5, where Read finds the value.
    const size_t n = target.keys.size();
    std::vector<ValueKind> kinds(n);
    for (size_t i = 0; i < n; ++i) kinds[i] = target.keys[i].kind;
    if (dialect.keysByStorageClass()) {
        std::string storage;
        for (size_t i = 0; i < n; ++i) {
            statement.GetText(column++, storage);
            if (storage == "integer") kinds[i] = ValueKind::Integer;
            else if (storage == "text") kinds[i] = ValueKind::Text;
            else if (storage == "blob") kinds[i] = ValueKind::Binary;
            else if (storage == "null") kinds[i] = ValueKind::Null;
            else {
                throw RekeyError(RekeyFault::BadInput, "a key of " + target.display + " holds a value of storage class " +
                                                           storage + ", which does not compare exactly");
            }
        }
    }
    RowKey key(n);
    for (size_t i = 0; i < n; ++i) {
        // A NULL key is refused below because it compares as neither above nor below another key,
        // so a walk by key could pass the row over.
        key[i] = kinds[i] == ValueKind::Null ? SqlValue() : statement.Get(column, kinds[i]);
        ++column;
        if (key[i].kind == ValueKind::Null) {
            throw RekeyError(RekeyFault::BadInput, "a row of " + target.display + " has NULL in its key column " +
                                                       target.keys[i].name + "; a key must identify every row");
        }
    }
    return key;
}

}  // namespace

std::string_view WithoutPadding(const TableTarget& target, const std::string& value) {
    std::string_view view(value);
    // A value of blanks alone becomes an empty view. The view points into value, which must
    // outlive it.
    if (target.padded)
        while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
    return view;
}

TableReader::TableReader(OdbcConnection& connection, const SqlDialect& dialect, const TableTarget& target,
                         uint32_t batch, const std::optional<RowKey>& high)
    : m_dialect(dialect), m_target(target), m_batch(batch), m_high(high) {
    std::vector<std::string> keys;
    for (const KeyColumn& key : target.keys) keys.push_back(key.name);
    // Both statements have the upper bound when high is given; they differ in the lower one, which
    // the first leaves out.
    m_firstSql = dialect.SelectBatch(target.table, keys, target.column, false, high.has_value(), batch);
    m_nextSql = dialect.SelectBatch(target.table, keys, target.column, true, high.has_value(), batch);
    m_first = std::make_unique<OdbcStatement>(connection, m_firstSql.sql);
    m_next = std::make_unique<OdbcStatement>(connection, m_nextSql.sql);
}

void TableReader::Bind(OdbcStatement& statement, const KeyedSql& sql, const std::optional<RowKey>& after) {
    for (size_t i = 0; i < sql.parameters.size(); ++i) {
        // The list says for each placeholder which key column it takes, and from which bound. The
        // part's upper key comes from m_high, the lower one from after, so after must be set when
        // m_next is bound.
        const KeyParameter& parameter = sql.parameters[i];
        const RowKey& bound = parameter.upper ? *m_high : *after;
        statement.Bind(static_cast<int>(i + 1), bound[parameter.column], m_target.keys[parameter.column].type);
    }
}

void TableReader::Read(const std::optional<RowKey>& after, std::vector<TableRow>& rows) {
    rows.clear();
    OdbcStatement& statement = after ? *m_next : *m_first;
    Bind(statement, after ? m_nextSql : m_firstSql, after);
    try {
        statement.Execute();
        while (statement.Fetch()) {
            TableRow row;
            int column = 1;
            row.key = ReadKey(statement, m_dialect, m_target, column);
            std::string value;
            if (statement.GetText(column, value)) row.value = std::move(value);
            rows.push_back(std::move(row));
        }
    } catch (...) {
        // Closed on failure too, because the same statement is executed again when a batch is
        // repeated.
        statement.CloseCursor();
        throw;
    }
    statement.CloseCursor();
}

std::optional<RowKey> KeyAtOffset(OdbcConnection& connection, const SqlDialect& dialect, const TableTarget& target,
                                  uint64_t offset) {
    std::vector<std::string> keys;
    for (const KeyColumn& key : target.keys) keys.push_back(key.name);
    OdbcStatement statement(connection, dialect.KeyAtOffset(target.table, keys, offset));
    statement.Execute();
    std::optional<RowKey> key;
    // No row at the offset leaves the key unset, which NewParts takes as the end of the table.
    if (statement.Fetch()) {
        int column = 1;
        key = ReadKey(statement, dialect, target, column);
    }
    statement.CloseCursor();
    return key;
}

uint64_t CountRows(OdbcConnection& connection, const SqlDialect& dialect, const TableTarget& target) {
    OdbcStatement statement(connection, dialect.CountRows(target.table));
    statement.Execute();
    int64_t count = 0;
    if (statement.Fetch()) count = statement.Get(1, ValueKind::Integer).integer;
    statement.CloseCursor();
    // A negative count becomes 0 instead of a huge unsigned number.
    return static_cast<uint64_t>(count < 0 ? 0 : count);
}

}  // namespace velmora::rekey

#endif
