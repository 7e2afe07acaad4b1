/*
 * Builds the SQL text for reading and updating a table in key order and for keeping progress rows,
 * in the form each DatabaseKind accepts, and sorts error codes into conflicts, timeouts and
 * constraint failures. Nothing is run here: values stand as '?' marks, and the caller must bind
 * them in the order in which the marks appear. For key comparisons that order is returned in
 * KeyedSql, because one key value may be needed several times. Table and column names given by the
 * caller pass through Name, which quotes or refuses them.
 */
#include "rekey/SqlDialect.h"

#include <algorithm>
#include <cctype>

#include "rekey/RekeyError.h"

namespace velmora::rekey {

namespace {

// Only `text` is lowered, so `part` must be given in lower case.
bool Contains(std::string_view text, std::string_view part) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(part) != std::string::npos;
}

bool IsPlainName(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

std::string Join(const std::vector<std::string>& parts, const std::string& between) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? between : "") + parts[i];
    return out;
}

}  // namespace

// Either bracket selects the pair [ ]; any other mark serves on both sides. An empty or blank
// mark, ODBC's sign that names cannot be quoted, leaves m_open empty, and Name then takes plain
// names only.
SqlDialect::SqlDialect(DatabaseKind kind, std::string quote) : m_kind(kind) {
    if (quote == "[" || quote == "]") {
        m_open = "[";
        m_close = "]";
    } else if (!quote.empty() && quote != " ") {
        m_open = m_close = quote;
    }
}

// The first match wins, and a name that matches nothing becomes Other, which gets the FETCH FIRST
// and OFFSET forms below.
DatabaseKind SqlDialect::KindOf(std::string_view dbmsName) {
    if (Contains(dbmsName, "sqlite")) return DatabaseKind::SQLite;
    if (Contains(dbmsName, "postgres")) return DatabaseKind::PostgreSQL;
    if (Contains(dbmsName, "sql server")) return DatabaseKind::SqlServer;
    if (Contains(dbmsName, "access")) return DatabaseKind::Access;
    return DatabaseKind::Other;
}

bool SqlDialect::IsConflict(const std::string& sqlState, int32_t nativeCode) const {
    if (m_kind == DatabaseKind::SQLite) {
        // For example 517 is 2 * 256 + 5, so its low byte gives 5, busy.
        const int primary = nativeCode & 0xFF;  // extended result codes keep the primary code low
        return primary == 5 || primary == 6;    // SQLITE_BUSY, SQLITE_LOCKED
    }
    if (sqlState == "40001" || sqlState == "40P01") return true;  // serialization failure, deadlock
    if (m_kind == DatabaseKind::PostgreSQL) return sqlState == "55P03";  // lock not available
    // HYT00 also satisfies IsTimeout, so on SQL Server both tests answer true for it, and a
    // caller's order of asking decides how it is treated.
    if (m_kind == DatabaseKind::SqlServer) return sqlState == "HYT00" || nativeCode == 1205;
    return false;
}

bool SqlDialect::IsTimeout(const std::string& sqlState, int32_t) const {
    return sqlState == "HYT00" || sqlState == "HYT01" || sqlState == "57014";  // 57014: PostgreSQL's cancel
}

bool SqlDialect::IsDuplicateKey(const std::string& sqlState, int32_t nativeCode) const {
    if (m_kind == DatabaseKind::SQLite) return (nativeCode & 0xFF) == 19;  // SQLITE_CONSTRAINT
    // Only the class, the first two characters, is compared: 23000 and 23505 both match.
    return sqlState.size() == 5 && sqlState.compare(0, 2, "23") == 0;
}

// Raises BadInput for a name that cannot be written, so the functions that call it can raise too.
std::string SqlDialect::Name(std::string_view name) const {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        throw RekeyError(RekeyFault::BadInput, "an empty name, or one with a zero byte, cannot be used in SQL");
    }
    if (m_open.empty()) {
        if (!IsPlainName(name)) {
            throw RekeyError(RekeyFault::BadInput, "this database quotes no names, so '" + std::string(name) +
                                                       "' (not a plain name) cannot be used");
        }
        return std::string(name);
    }
    std::string out = m_open;
    for (char c : name) {
        out += c;
        // A closing mark inside the name is doubled so that it does not end the name early: with
        // brackets a]b becomes [a]]b], with double quotes a"b becomes "a""b". An opening bracket
        // needs no doubling.
        if (std::string_view(m_close) == std::string_view(&c, 1)) out += c;
    }
    return out + m_close;
}

std::string SqlDialect::Table(const TableName& table) const {
    // The two parts are quoted apart; a dot inside the quotes would become part of one name.
    return table.schema.empty() ? Name(table.name) : Name(table.schema) + "." + Name(table.name);
}

// `rest` must begin with a blank, as " FROM ..." does, since it follows `select` directly. For a
// limit of 500 the row count goes at the end (LIMIT 500) or before the columns (TOP (500)), by
// database.
std::string SqlDialect::Limited(const std::string& select, const std::string& rest, uint32_t limit) const {
    const std::string n = std::to_string(limit);
    switch (m_kind) {
        case DatabaseKind::SQLite:
        case DatabaseKind::PostgreSQL:
            return "SELECT " + select + rest + " LIMIT " + n;
        case DatabaseKind::SqlServer:
            return "SELECT TOP (" + n + ") " + select + rest;
        case DatabaseKind::Access:
            return "SELECT TOP " + n + " " + select + rest;
        case DatabaseKind::Other:
            break;
    }
    return "SELECT " + select + rest + " FETCH FIRST " + n + " ROWS ONLY";
}

// Appends the condition to `sql` and, for each '?', one entry to `parameters` saying which bound
// and which key column it takes. Both must grow in step, or values would be bound to the wrong
// marks.
void SqlDialect::CompareKey(const std::vector<std::string>& keys, bool upper, std::string& sql,
                            std::vector<KeyParameter>& parameters) const {
    // The lower bound is exclusive and the upper inclusive, so ranges that meet at a key neither
    // skip its row nor visit it twice.
    const char* op = upper ? "<=" : ">";
    if (keys.size() == 1) {
        sql += Name(keys[0]) + " " + op + " ?";
        parameters.push_back({upper, 0});
        return;
    }
    // These two compare whole rows, column by column from the left, so each value is bound once.
    if (m_kind == DatabaseKind::PostgreSQL || m_kind == DatabaseKind::SQLite) {
        std::vector<std::string> names, marks;
        for (size_t i = 0; i < keys.size(); ++i) {
            names.push_back(Name(keys[i]));
            marks.push_back("?");
            parameters.push_back({upper, i});
        }
        sql += "(" + Join(names, ", ") + ") " + op + " (" + Join(marks, ", ") + ")";
        return;
    }
    // (k1 > ?) OR (k1 = ? AND k2 > ?) OR ...; for <=, with < and a last term of all equal.
    std::vector<std::string> terms;
    // For keys a, b after (1, 5) this gives (a > ?) OR (a = ? AND b > ?), bound as 1, 1, 5: the
    // parameter indexes are 0, 0, 1. A row (1, 6) passes by the second term, (2, 0) by the first.
    for (size_t i = 0; i < keys.size(); ++i) {
        std::vector<std::string> parts;
        for (size_t j = 0; j < i; ++j) {
            parts.push_back(Name(keys[j]) + " = ?");
            parameters.push_back({upper, j});
        }
        parts.push_back(Name(keys[i]) + (upper ? " < ?" : " > ?"));
        parameters.push_back({upper, i});
        terms.push_back("(" + Join(parts, " AND ") + ")");
    }
    // The strict terms leave out the bound itself; this term lets it in. For two keys the indexes
    // become 0, 0, 1, 0, 1.
    if (upper) {
        std::vector<std::string> parts;
        for (size_t j = 0; j < keys.size(); ++j) {
            parts.push_back(Name(keys[j]) + " = ?");
            parameters.push_back({upper, j});
        }
        terms.push_back("(" + Join(parts, " AND ") + ")");
    }
    sql += "(" + Join(terms, " OR ") + ")";
}

// When storage classes are wanted, the result has all the typeof columns first and then all the
// keys: typeof(a), typeof(b), a, b. A reader of the rows must count its columns accordingly.
std::vector<std::string> SqlDialect::SelectedKey(const std::vector<std::string>& names) const {
    std::vector<std::string> selected;
    if (keysByStorageClass())
        for (const std::string& name : names) selected.push_back("typeof(" + name + ")");
    selected.insert(selected.end(), names.begin(), names.end());
    return selected;
}

// The value column comes last, after what SelectedKey returns. With neither bound there is no
// WHERE and `parameters` stays empty.
KeyedSql SqlDialect::SelectBatch(const TableName& table, const std::vector<std::string>& keys, const std::string& column,
                                 bool after, bool upTo, uint32_t limit) const {
    std::vector<std::string> names;
    for (const std::string& key : keys) names.push_back(Name(key));
    std::vector<std::string> selected = SelectedKey(names);
    selected.push_back(Name(column));
    KeyedSql out;
    std::string rest = " FROM " + Table(table);
    if (after || upTo) rest += " WHERE ";
    // The lower bound is written first, so its parameters also come first in the list.
    if (after) CompareKey(keys, false, rest, out.parameters);
    if (after && upTo) rest += " AND ";
    if (upTo) CompareKey(keys, true, rest, out.parameters);
    // The limit keeps the first rows of this order. Without it a batch could leave out rows below
    // its last key, and going on after that key would pass them by.
    rest += " ORDER BY " + Join(names, ", ");
    out.sql = Limited(Join(selected, ", "), rest, limit);
    return out;
}

// Binds the new value, then the keys, then the old value. The last term makes the update touch no
// row when the value has changed since it was read; a NULL there never matches either.
std::string SqlDialect::UpdateValue(const TableName& table, const std::vector<std::string>& keys,
                                    const std::string& column) const {
    std::vector<std::string> terms;
    for (const std::string& key : keys) terms.push_back(Name(key) + " = ?");
    terms.push_back(Name(column) + " = ?");
    return "UPDATE " + Table(table) + " SET " + Name(column) + " = ? WHERE " + Join(terms, " AND ");
}

// Updates many rows in one statement, or returns an empty string when that cannot be done: another
// database, no rows, or a type not known. Each row binds its number, its keys, the new value and
// the old value, in that order. RETURNING gives back the numbers of the rows that were updated; a
// number that is absent had no row with that key and old value.
std::string SqlDialect::UpdateRows(const TableName& table, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& keyTypes, const std::string& column,
                                   const std::string& columnType, size_t rows) const {
    if (m_kind != DatabaseKind::PostgreSQL || rows == 0 || keyTypes.size() != keys.size() || columnType.empty()) {
        return {};
    }
    for (const std::string& type : keyTypes)
        if (type.empty()) return {};
    // PostgreSQL would take bare marks in a VALUES list as text, which does not compare with an
    // integer key, so each mark is cast. The types go into the SQL as given, unquoted.
    std::string row = "(CAST(? AS integer)";
    for (const std::string& type : keyTypes) row += ", CAST(? AS " + type + ")";
    row += ", CAST(? AS " + columnType + "), CAST(? AS " + columnType + "))";
    std::string values;
    for (size_t i = 0; i < rows; ++i) values += (i ? ", " : "") + row;
    std::vector<std::string> names{"n"};
    std::vector<std::string> terms;
    // For one key id and column c the condition is r."id" = v.k1 AND r."c" = v.old_value. The keys
    // are renamed k1, k2 and so on in the list, so their own names cannot clash with n, new_value
    // or old_value.
    for (size_t i = 0; i < keys.size(); ++i) {
        names.push_back("k" + std::to_string(i + 1));
        terms.push_back("r." + Name(keys[i]) + " = v.k" + std::to_string(i + 1));
    }
    names.push_back("new_value");
    names.push_back("old_value");
    terms.push_back("r." + Name(column) + " = v.old_value");
    return "UPDATE " + Table(table) + " AS r SET " + Name(column) + " = v.new_value FROM (VALUES " + values +
           ") AS v(" + Join(names, ", ") + ") WHERE " + Join(terms, " AND ") + " RETURNING v.n";
}

size_t SqlDialect::UpdateRowsLimit(size_t keys) const {
    // PostgreSQL takes at most 65,535 parameters in a statement, but ODBC counts them in a
    // SQLSMALLINT (SQLNumParams): at most 32,767.
    return m_kind == DatabaseKind::PostgreSQL ? 32767 / (keys + 3) : 0;
}

std::vector<std::string> SqlDialect::UpdateRowsSettings() const {
    if (m_kind != DatabaseKind::PostgreSQL) return {};
    // With these joins discouraged the planner leans to a nested loop, which can look up each
    // listed row by the key's index instead of reading the whole table. SET lasts for the session,
    // so later statements on the same connection are planned this way too.
    return {"SET enable_hashjoin = off", "SET enable_mergejoin = off"};
}

std::string SqlDialect::CountRows(const TableName& table) const { return "SELECT COUNT(*) FROM " + Table(table); }

// The key of the row that `offset` rows precede in key order: 0 gives the smallest key, and an
// offset at or past the row count gives no row. The columns are laid out as in SelectBatch,
// without the value.
std::string SqlDialect::KeyAtOffset(const TableName& table, const std::vector<std::string>& keys,
                                    uint64_t offset) const {
    std::vector<std::string> names;
    for (const std::string& key : keys) names.push_back(Name(key));
    const std::vector<std::string> selected = SelectedKey(names);
    const std::string head = "SELECT " + Join(selected, ", ") + " FROM " + Table(table) + " ORDER BY " + Join(names, ", ");
    const std::string n = std::to_string(offset);
    switch (m_kind) {
        case DatabaseKind::SQLite:
        case DatabaseKind::PostgreSQL:
            return head + " LIMIT 1 OFFSET " + n;
        case DatabaseKind::Access:
            throw RekeyError(RekeyFault::BadInput, "this database reads no rows at an offset");
        case DatabaseKind::SqlServer:
        case DatabaseKind::Other:
            break;
    }
    return head + " OFFSET " + n + " ROWS FETCH NEXT 1 ROWS ONLY";
}

std::string SqlDialect::CreateProgressTable() const {
    // The types of each database: run names in the primary key, positions of any length.
    std::string name = "VARCHAR(400)", text = "VARCHAR(4000)", number = "BIGINT", small = "VARCHAR(40)";
    switch (m_kind) {
        case DatabaseKind::SQLite:
            name = text = small = "TEXT";
            number = "INTEGER";
            break;
        case DatabaseKind::PostgreSQL:
            name = text = "TEXT";
            break;
        case DatabaseKind::SqlServer:
            // 400 characters take 800 bytes, which together with `part` stays within the 900 bytes
            // SQL Server allows for a clustered key.
            name = "NVARCHAR(400)";
            text = "NVARCHAR(MAX)";
            small = "NVARCHAR(40)";
            break;
        case DatabaseKind::Access:
            name = "VARCHAR(255)";
            text = "LONGTEXT";
            number = "INTEGER";
            break;
        case DatabaseKind::Other:
            break;
    }
    std::string sql = std::string("CREATE TABLE ") + Name(kProgressTable) + " (";
    for (const char* column : kProgressColumns) {
        const std::string c = column;
        // A column that no branch below names becomes a required number, so a new text column in
        // kProgressColumns must be named here as well.
        std::string type = number + " NOT NULL";
        if (c == "run") type = name + " NOT NULL";
        else if (c == "state" || c == "claim") type = small + " NOT NULL";
        else if (c == "holder" || c == "low_key" || c == "high_key" || c == "last_key") type = text;
        else if (c == "claimed_at" || c == "beat_at" || c == "from_check" || c == "to_check" ||
                 c == "unsure")
            type = small;
        else if (c == "part" || c == "parts") type = "INTEGER NOT NULL";
        sql += Name(c) + " " + type + ", ";
    }
    // Each column left ", " behind it, so the key clause follows directly. A run has one row for
    // each part.
    return sql + "PRIMARY KEY (" + Name("run") + ", " + Name("part") + "))";
}

// Returns no row, but fails when the table or one of its columns is missing, so it tells whether
// the table has the expected form.
std::string SqlDialect::ProbeProgressTable() const {
    std::vector<std::string> names;
    for (const char* column : kProgressColumns) names.push_back(Name(column));
    return "SELECT " + Join(names, ", ") + " FROM " + Name(kProgressTable) + " WHERE 1 = 0";
}

std::string SqlDialect::SelectRun() const {
    std::vector<std::string> names;
    for (const char* column : kProgressColumns) names.push_back(Name(column));
    return "SELECT " + Join(names, ", ") + " FROM " + Name(kProgressTable) + " WHERE " + Name("run") + " = ? ORDER BY " +
           Name("part");
}

// The values are bound in the order of kProgressColumns, which is also the column order of
// SelectRun.
std::string SqlDialect::InsertPart() const {
    std::vector<std::string> names, marks;
    for (const char* column : kProgressColumns) {
        names.push_back(Name(column));
        marks.push_back("?");
    }
    return "INSERT INTO " + Name(kProgressTable) + " (" + Join(names, ", ") + ") VALUES (" + Join(marks, ", ") + ")";
}

// The generation must match too, so rows of the same run name with another generation stay.
std::string SqlDialect::DeleteRun() const {
    return "DELETE FROM " + Name(kProgressTable) + " WHERE " + Name("run") + " = ? AND " + Name("generation") + " = ?";
}

// Binds the new claim, holder, time and unsure, then run, part, the old claim and the old version.
// Of two runs that both read version 7, the first to update makes it 8 and the second matches no
// row; the count of updated rows tells who won.
std::string SqlDialect::TakeOver() const {
    return "UPDATE " + Name(kProgressTable) + " SET " + Name("claim") + " = ?, " + Name("holder") + " = ?, " +
           Name("claimed_at") + " = ?, " + Name("unsure") + " = ?, " + Name("version") + " = " + Name("version") +
           " + 1 WHERE " + Name("run") +
           " = ? AND " + Name("part") + " = ? AND " + Name("claim") + " = ? AND " + Name("version") + " = ?";
}

// Succeeds only while the claim and version are those last read, and raises the version. Within a
// transaction it also keeps other writers off the row until the end.
std::string SqlDialect::LockPart() const {
    return "UPDATE " + Name(kProgressTable) + " SET " + Name("version") + " = " + Name("version") + " + 1, " +
           Name("beat_at") + " = ? WHERE " + Name("run") + " = ? AND " + Name("part") + " = ? AND " + Name("claim") +
           " = ? AND " + Name("version") + " = ?";
}

// Does not raise the version itself, so it must be bound the one LockPart left: after locking at
// 7, it is 8. The counts are added to the stored ones, so they must be those of this batch alone,
// not running totals.
std::string SqlDialect::RecordBatch() const {
    std::string sql = "UPDATE " + Name(kProgressTable) + " SET " + Name("last_key") + " = ?, " + Name("state") + " = ?";
    for (const char* count : {"visited", "rekeyed", "short_values", "nulls", "already_new", "changed", "left_alone"})
        sql += ", " + Name(count) + " = " + Name(count) + " + ?";
    return sql + " WHERE " + Name("run") + " = ? AND " + Name("part") + " = ? AND " + Name("claim") + " = ? AND " +
           Name("version") + " = ?";
}

// Sets all parts that this claim holds in the run at once, whatever their versions.
std::string SqlDialect::SetRunState() const {
    return "UPDATE " + Name(kProgressTable) + " SET " + Name("state") + " = ? WHERE " + Name("run") + " = ? AND " +
           Name("claim") + " = ?";
}

// A claim made by ThisRun is 32 hex digits, so '-' equals none of them, and LockPart or
// RecordBatch with the old claim matches no row afterwards. The holder stays in the row.
std::string SqlDialect::Release() const {
    return "UPDATE " + Name(kProgressTable) + " SET " + Name("claim") + " = '-' WHERE " + Name("run") + " = ? AND " +
           Name("claim") + " = ?";
}

// Returns advice for a message, not a statement to run. `notNullOnly` asks only how to make the
// named columns NOT NULL; otherwise the advice is how to give the table a key.
std::string SqlDialect::HowToAddKey(const TableName& table, const std::vector<std::string>& keys,
                                    bool notNullOnly) const {
    const std::string t = Table(table);
    std::vector<std::string> names;
    for (const std::string& key : keys) names.push_back(Name(key));
    // The suffix is added before quoting, so the whole index name stands inside one pair of marks.
    const std::string index = Name(table.name + "_velmora_key");
    const std::string unique = "CREATE UNIQUE INDEX " + index + " ON " + t + " (" + Join(names, ", ") + ")";
    switch (m_kind) {
        case DatabaseKind::PostgreSQL:
            if (notNullOnly) {
                std::vector<std::string> alters;
                for (const std::string& name : names) alters.push_back("ALTER COLUMN " + name + " SET NOT NULL");
                return "make the key's columns NOT NULL: ALTER TABLE " + t + " " + Join(alters, ", ");
            }
            // Without key columns the index would have an empty column list, so only the new
            // identity column is proposed.
            return "give the table a key: " + (keys.empty() ? std::string() : unique + " (if those values are unique and not NULL), or ") +
                   "ALTER TABLE " + t + " ADD COLUMN velmora_row BIGINT GENERATED BY DEFAULT AS IDENTITY NOT NULL UNIQUE, then --key-column velmora_row";
        case DatabaseKind::SQLite:
            if (notNullOnly || keys.empty()) {
                return "SQLite cannot add NOT NULL or a primary key to a table in place: rebuild the table with an "
                       "INTEGER PRIMARY KEY (or NOT NULL key columns and a unique index), or copy it into one";
            }
            return "give the table a key: " + unique + " (if those values are unique; the columns must also be NOT NULL)";
        case DatabaseKind::SqlServer:
            if (notNullOnly) return "make the key's columns NOT NULL (ALTER TABLE " + t + " ALTER COLUMN ... NOT NULL)";
            return "give the table a key: " + (keys.empty() ? std::string() : unique + " (if those values are unique and not NULL), or ") +
                   "ALTER TABLE " + t + " ADD velmora_row BIGINT IDENTITY(1, 1) NOT NULL UNIQUE, then --key-column velmora_row";
        case DatabaseKind::Access:
            return "give the table a key: ALTER TABLE " + t +
                   " ADD COLUMN velmora_row COUNTER CONSTRAINT velmora_row_key UNIQUE, then --key-column velmora_row";
        case DatabaseKind::Other:
            break;
    }
    if (notNullOnly) return "make the key's columns NOT NULL";
    return "give the table a primary key, or " + unique + " on NOT NULL columns";
}

}  // namespace velmora::rekey
