// The SQL that scanning and re-keying send, written per database: how names are quoted, how
// a batch is limited, how a composite key is compared, and the types of the progress table.
// The dialect is chosen from the driver's own answers (SQL_DBMS_NAME, the identifier quote
// character); nothing here talks to a database, so the statements are tested as text.
//
// Every statement that reads rows orders them by the key in the database, and compares keys
// in the database: the program never orders or compares key values itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rekey {

enum class DatabaseKind { SQLite, PostgreSQL, SqlServer, Access, Other };

// A table as the catalog names it: its schema (empty when there is none) and its name.
struct TableName {
    std::string schema;
    std::string name;
};

// A parameter of a statement that compares keys: which bound it belongs to (the lower or
// the upper) and which key column's value it takes.
struct KeyParameter {
    bool upper = false;
    size_t column = 0;
    bool operator==(const KeyParameter& other) const { return upper == other.upper && column == other.column; }
};

// A statement and its parameters in order.
struct KeyedSql {
    std::string sql;
    std::vector<KeyParameter> parameters;
};

class SqlDialect {
public:
    // quote: SQL_IDENTIFIER_QUOTE_CHAR (" " when the database has none).
    SqlDialect(DatabaseKind kind, std::string quote);

    static DatabaseKind KindOf(std::string_view dbmsName);
    DatabaseKind kind() const { return m_kind; }
    // A database that takes one writer at a time (SQLite, Access): --jobs above 1 only waits.
    bool oneWriter() const { return m_kind == DatabaseKind::SQLite || m_kind == DatabaseKind::Access; }
    // SQLite: a value's type is its own (its storage class), so keys are read with typeof().
    bool keysByStorageClass() const { return m_kind == DatabaseKind::SQLite; }
    // A database that can find the row at an offset of an ordered read (for --jobs).
    bool hasOffset() const { return m_kind != DatabaseKind::Access; }

    // A failure worth running the transaction again for: a serialization failure, a
    // deadlock, a lock that could not be had (SQLite's busy and locked). By SQLSTATE and the
    // driver's native code, never by the message.
    bool IsConflict(const std::string& sqlState, int32_t nativeCode) const;
    // A statement that ran out of its time (SQL_ATTR_QUERY_TIMEOUT).
    bool IsTimeout(const std::string& sqlState, int32_t nativeCode) const;
    // A failure for a row whose key is there already (an integrity constraint).
    bool IsDuplicateKey(const std::string& sqlState, int32_t nativeCode) const;

    // A name quoted for SQL (the quote character doubled inside). Raises RekeyError
    // (BadInput) for a name the database cannot quote (a database without quoting and a
    // name that is not plain, or a name holding a zero byte).
    std::string Name(std::string_view name) const;
    std::string Table(const TableName& table) const;

    // The batch read of a walk in key order:
    //   SELECT [typeof(k1), ..., typeof(kn),] k1, ..., kn, c FROM t
    //   [WHERE key > (?..) [AND key <= (?..)]]
    //   ORDER BY k1, ..., kn, limited to `limit` rows.
    // The parameters are the lower bound's key values, then the upper bound's.
    KeyedSql SelectBatch(const TableName& table, const std::vector<std::string>& keys, const std::string& column,
                         bool after, bool upTo, uint32_t limit) const;
    // UPDATE t SET c = ? WHERE k1 = ? AND ... AND kn = ? AND c = ?: parameter 1 the new value,
    // then the key values, then the value read.
    std::string UpdateValue(const TableName& table, const std::vector<std::string>& keys,
                            const std::string& column) const;
    // PostgreSQL: the updates of a batch in one statement, each row still held to the value
    // read, that names the rows it changed:
    //   UPDATE t AS r SET c = v.new_value FROM (VALUES (CAST(? AS integer), CAST(? AS k1type), ...,
    //   CAST(? AS ctype), CAST(? AS ctype)), ...) AS v(n, k1, ..., new_value, old_value)
    //   WHERE r.k1 = v.k1 AND ... AND r.c = v.old_value RETURNING v.n
    // with the parameters of each row in turn: its number in the batch (from 0), its key
    // values, the new value, the value read. The types are the columns' own
    // (format_type), so that keys compare in their type. Empty when the database has no
    // such statement (the rows are then updated one by one with UpdateValue).
    std::string UpdateRows(const TableName& table, const std::vector<std::string>& keys,
                           const std::vector<std::string>& keyTypes, const std::string& column,
                           const std::string& columnType, size_t rows) const;
    // The most rows UpdateRows takes in one statement for `keys` key columns.
    size_t UpdateRowsLimit(size_t keys) const;
    // The session settings that UpdateRows needs, run (and committed) once on the writing
    // connection: PostgreSQL would join the list of rows to the table by hashing or sorting,
    // reading the whole table for every batch; by nested loop it finds each row by the key's
    // index, which the key always has (a primary key or a unique index).
    std::vector<std::string> UpdateRowsSettings() const;
    std::string CountRows(const TableName& table) const;
    // The key of the row at `offset` in key order (one row; hasOffset() only).
    std::string KeyAtOffset(const TableName& table, const std::vector<std::string>& keys, uint64_t offset) const;

    // The progress table, velmora_rekey_progress, one row a part of a run.
    std::string CreateProgressTable() const;
    // A statement that reads nothing but fails unless the progress table has this layout.
    std::string ProbeProgressTable() const;
    std::string SelectRun() const;   // ? run
    std::string InsertPart() const;  // the kProgressColumns in order
    std::string DeleteRun() const;   // ? run, generation
    // Takes over one part of a run: ? claim, holder, claimed_at, unsure, run, part, old claim,
    // version (sets version + 1).
    std::string TakeOver() const;
    // Locks a part for a batch: ? beat_at, run, part, claim, version (sets version + 1).
    std::string LockPart() const;
    // Records a batch: ? last_key, state, visited, rekeyed, short, nulls, already_new, changed,
    // left_alone, run, part, claim, version.
    std::string RecordBatch() const;
    // ? state, run, claim
    std::string SetRunState() const;
    // ? run, claim: the claim given back (a handled failure), so the next run needs no take-over.
    std::string Release() const;

    // A sentence on how to give `table` a key that identifies one row: the statement to run.
    std::string HowToAddKey(const TableName& table, const std::vector<std::string>& keys, bool notNullOnly) const;

private:
    std::string Limited(const std::string& select, const std::string& rest, uint32_t limit) const;
    // The key's columns as a read selects them (SQLite: their storage classes first).
    std::vector<std::string> SelectedKey(const std::vector<std::string>& names) const;
    // (k1, ..., kn) op (?, ..., ?) in the database's own form; op is ">" or "<=".
    void CompareKey(const std::vector<std::string>& keys, bool upper, std::string& sql,
                    std::vector<KeyParameter>& parameters) const;

    DatabaseKind m_kind;
    std::string m_open, m_close;
};

inline constexpr const char* kProgressTable = "velmora_rekey_progress";

// The progress table's columns, in the order of InsertPart.
inline constexpr const char* kProgressColumns[] = {
    "run",       "part",      "parts",      "generation", "state",   "claim",        "holder",
    "claimed_at", "beat_at",  "from_check", "to_check",   "unsure",  "low_key", "high_key",   "last_key",
    "version",   "rows_at_start", "visited", "rekeyed",   "short_values", "nulls",  "already_new",
    "changed",   "left_alone"};

}  // namespace velmora::rekey
