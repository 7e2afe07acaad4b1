#ifdef VELMORA_WITH_ODBC

#include "rekey/TableTarget.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "rekey/RekeyError.h"

namespace velmora::rekey {

namespace {

const char kNothingWritten[] = "; nothing was written";

[[noreturn]] void Refuse(const std::string& why) { throw RekeyError(RekeyFault::BadInput, why + kNothingWritten); }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string List(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

// A SQLite column declared CHAR(n) or NCHAR(n): SQLite keeps values as they are given, but
// its driver calls the column VARCHAR, and values copied from a database that pads are padded.
bool DeclaresPadding(const std::string& typeName) {
    const std::string upper = Upper(typeName);
    if (upper.find("VARYING") != std::string::npos || upper.find("VAR") != std::string::npos) return false;
    return upper.rfind("CHAR", 0) == 0 || upper.rfind("NCHAR", 0) == 0 || upper.rfind("CHARACTER", 0) == 0 ||
           upper.rfind("NATIVE CHARACTER", 0) == 0;
}

bool IsCharacterType(SQLSMALLINT type) {
    return type == SQL_CHAR || type == SQL_VARCHAR || type == SQL_LONGVARCHAR || type == SQL_WCHAR ||
           type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR;
}

// A candidate key of the table: a primary key or a unique index, and why it cannot serve
// (empty when it can).
struct Candidate {
    std::string description;
    std::vector<std::string> columns;
    std::string fault;
};

// What the catalog says of the table's keys, checked per database.
struct KeyFacts {
    std::vector<std::string> primaryKey;
    std::vector<CatalogIndex> uniqueIndexes;  // total ones only (no partial index)
    std::vector<Candidate> refused;           // unique indexes that cannot serve, and why
    std::set<std::string> notNull;            // columns that can hold no NULL
};

std::vector<std::vector<std::string>> Rows(OdbcConnection& connection, const std::string& sql,
                                           const std::vector<std::string>& parameters, int columns) {
    OdbcStatement statement(connection, sql);
    for (size_t i = 0; i < parameters.size(); ++i) statement.BindText(static_cast<int>(i + 1), parameters[i]);
    statement.Execute();
    std::vector<std::vector<std::string>> rows;
    while (statement.Fetch()) {
        std::vector<std::string> row(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) statement.GetText(c + 1, row[static_cast<size_t>(c)]);
        rows.push_back(row);
    }
    statement.CloseCursor();
    return rows;
}

// SQLite's own lists: its driver reports a unique index as the primary key and an INTEGER
// PRIMARY KEY as nullable.
KeyFacts SqliteFacts(OdbcConnection& connection, const TableName& table) {
    KeyFacts facts;
    bool withoutRowid = false;
    try {
        const auto list = Rows(connection, "SELECT wr FROM pragma_table_list WHERE name = ?", {table.name}, 1);
        withoutRowid = !list.empty() && list[0][0] == "1";
    } catch (const OdbcError&) {
        // Before SQLite 3.37: taken as a rowid table, so only declared NOT NULL columns count.
    }
    const auto info = Rows(connection, "SELECT name, \"notnull\", pk, type FROM pragma_table_info(?)", {table.name}, 4);
    std::vector<std::pair<int, std::string>> pk;
    for (const auto& row : info) {
        if (row[1] == "1") facts.notNull.insert(row[0]);
        const int position = std::atoi(row[2].c_str());
        if (position > 0) pk.emplace_back(position, row[0]);
    }
    std::sort(pk.begin(), pk.end());
    for (const auto& part : pk) facts.primaryKey.push_back(part.second);
    if (withoutRowid) {
        for (const std::string& column : facts.primaryKey) facts.notNull.insert(column);
    } else if (facts.primaryKey.size() == 1) {
        for (const auto& row : info) {
            // The rowid itself, which is never NULL.
            if (row[0] == facts.primaryKey[0] && Upper(row[3]) == "INTEGER") facts.notNull.insert(row[0]);
        }
    }
    const auto indexes =
        Rows(connection, "SELECT name, \"unique\", partial FROM pragma_index_list(?)", {table.name}, 3);
    for (const auto& index : indexes) {
        if (index[1] != "1") continue;
        if (index[2] != "0") {
            facts.refused.push_back({"the unique index " + index[0], {}, "the unique index " + index[0] + " is partial (it holds only the rows of its WHERE)"});
            continue;
        }
        CatalogIndex found{index[0], {}};
        const auto columns = Rows(connection, "SELECT cid, name FROM pragma_index_info(?) ORDER BY seqno", {index[0]}, 2);
        for (const auto& column : columns) found.columns.push_back(column[0] == "-2" ? std::string() : column[1]);
        facts.uniqueIndexes.push_back(found);
    }
    return facts;
}

KeyFacts CatalogFacts(OdbcConnection& connection, const SqlDialect& dialect, const TableName& table,
                      const std::vector<CatalogColumn>& columns) {
    if (dialect.kind() == DatabaseKind::SQLite) return SqliteFacts(connection, table);
    KeyFacts facts;
    facts.primaryKey = connection.PrimaryKey(table.schema, table.name);
    for (const CatalogColumn& column : columns)
        if (!column.nullable) facts.notNull.insert(column.name);
    std::vector<CatalogIndex> unique = connection.UniqueIndexes(table.schema, table.name);
    std::set<std::string> total;  // the names of the unique indexes the database vouches for
    switch (dialect.kind()) {
        case DatabaseKind::PostgreSQL:
            for (const auto& row : Rows(connection,
                                        "SELECT i.relname FROM pg_catalog.pg_index x"
                                        " JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid"
                                        " JOIN pg_catalog.pg_class t ON t.oid = x.indrelid"
                                        " JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace"
                                        " WHERE n.nspname = ? AND t.relname = ? AND x.indisunique AND x.indisvalid"
                                        " AND x.indpred IS NULL AND x.indexprs IS NULL",
                                        {table.schema, table.name}, 1))
                total.insert(row[0]);
            break;
        case DatabaseKind::SqlServer:
            try {
                for (const auto& row : Rows(connection,
                                            "SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID(?) AND "
                                            "is_unique = 1 AND has_filter = 0 AND is_disabled = 0",
                                            {dialect.Table(table)}, 1))
                    total.insert(row[0]);
            } catch (const OdbcError&) {
                connection.Rollback();
            }
            break;
        case DatabaseKind::Access:
            for (const CatalogIndex& index : unique) total.insert(index.name);
            break;
        case DatabaseKind::SQLite:
        case DatabaseKind::Other:
            break;
    }
    for (const CatalogIndex& index : unique) {
        if (total.count(index.name)) {
            facts.uniqueIndexes.push_back(index);
        } else if (dialect.kind() == DatabaseKind::PostgreSQL || dialect.kind() == DatabaseKind::SqlServer) {
            facts.refused.push_back({"the unique index " + index.name, index.columns,
                                     "the unique index " + index.name + " is partial (filtered), on an expression, or not valid"});
        }
    }
    return facts;
}

const CatalogColumn* FindColumn(const std::vector<CatalogColumn>& columns, const std::string& name) {
    for (const CatalogColumn& column : columns)
        if (column.name == name) return &column;
    return nullptr;
}

[[noreturn]] void RefuseMissingColumn(const std::vector<CatalogColumn>& columns, const std::string& display,
                                      const std::string& name, const char* option,
                                      const std::string& instead = std::string()) {
    const std::string then = instead.empty() ? std::string() : "; " + instead;
    for (const CatalogColumn& column : columns) {
        if (Lower(column.name) == Lower(name)) {
            Refuse(std::string(option) + ": " + display + " has no column '" + name + "'; did you mean '" + column.name +
                   "'? (names are taken as the catalog holds them)");
        }
    }
    const std::string lower = Lower(name);
    if (lower == "ctid" || lower == "oid" || lower == "xmin" || lower == "rowid" || lower == "_rowid_" ||
        lower == "oid") {
        Refuse(std::string(option) + ": '" + name + "' is the address of a row, which the database may change (on "
               "every update, or when it rebuilds the table), not a key of the table" + then);
    }
    Refuse(std::string(option) + ": " + display + " has no column '" + name + "'" + then);
}

std::string CheckCandidate(const Candidate& candidate, const KeyFacts& facts, const std::vector<CatalogColumn>& columns,
                           const std::string& valueColumn) {
    for (const std::string& name : candidate.columns) {
        if (name.empty()) return candidate.description + " is on an expression, not on columns";
        if (name == valueColumn) return candidate.description + " holds the re-keyed column " + valueColumn + ", whose values the run changes";
        const CatalogColumn* column = FindColumn(columns, name);
        if (column == nullptr) return candidate.description + " names a column the catalog does not list (" + name + ")";
        if (IsApproximateSqlType(column->type.type)) {
            return candidate.description + " holds " + name + ", of an approximate type, whose values do not compare exactly";
        }
        if (!facts.notNull.count(name)) return candidate.description + " may hold NULL in " + name;
    }
    return std::string();
}

}  // namespace

std::vector<std::string> SplitNames(const std::string& text, char separator, const std::string& what) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::string part;
        if (at < text.size() && text[at] == '"') {
            ++at;
            for (;;) {
                if (at >= text.size()) throw RekeyError(RekeyFault::BadInput, what + ": a quoted name is not closed");
                if (text[at] == '"') {
                    if (at + 1 < text.size() && text[at + 1] == '"') {
                        part += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                part += text[at++];
            }
            while (at < text.size() && text[at] == ' ') ++at;
            if (at < text.size() && text[at] != separator) {
                throw RekeyError(RekeyFault::BadInput, what + ": a quoted name goes on after its closing quote");
            }
        } else {
            while (at < text.size() && text[at] != separator) part += text[at++];
            while (!part.empty() && part.back() == ' ') part.pop_back();
        }
        if (part.empty()) throw RekeyError(RekeyFault::BadInput, what + ": an empty name in '" + text + "'");
        parts.push_back(part);
        if (at >= text.size()) break;
        ++at;  // the separator
    }
    return parts;
}

namespace {

// The one table the request names, a table and not a view.
CatalogTable FindTable(OdbcConnection& connection, const std::string& requested) {
    const std::vector<std::string> names = SplitNames(requested, '.', "--table");
    if (names.size() > 2) Refuse("--table takes schema.table; connect to the database that holds it");
    const std::string schema = names.size() == 2 ? names[0] : std::string();
    const std::vector<CatalogTable> tables = connection.Tables(schema, names.back());
    if (tables.empty()) {
        const std::vector<CatalogTable> like = connection.Tables(schema, names.back(), true);
        if (!like.empty()) {
            Refuse("there is no table '" + requested + "'; did you mean '" +
                   (like[0].schema.empty() ? like[0].name : like[0].schema + "." + like[0].name) +
                   "'? (names are taken as the catalog holds them)");
        }
        Refuse("there is no table '" + requested + "'");
    }
    if (tables.size() > 1) {
        std::vector<std::string> schemas;
        for (const CatalogTable& table : tables) schemas.push_back(table.schema + "." + table.name);
        Refuse("'" + requested + "' is in more than one schema (" + List(schemas) + "); name one in --table");
    }
    if (tables[0].type != "TABLE" && tables[0].type != "BASE TABLE") {
        Refuse("'" + requested + "' is a " + Lower(tables[0].type) + ", not a table: re-key the table that holds the values");
    }
    return tables[0];
}

// The column of ciphertexts: a column of text.
void FindValueColumn(const std::vector<CatalogColumn>& columns, const SqlDialect& dialect, const std::string& requested,
                     const std::string& tableDisplay, TableTarget& target) {
    const std::string name = SplitNames(requested, '\0', "--column")[0];
    const CatalogColumn* value = FindColumn(columns, name);
    if (value == nullptr) RefuseMissingColumn(columns, tableDisplay, name, "--column");
    if (!IsCharacterType(value->type.type)) {
        Refuse("--column: " + tableDisplay + "." + value->name + " is not a column of text (its type is " +
               (value->typeName.empty() ? std::to_string(value->type.type) : value->typeName) + ")");
    }
    target.column = value->name;
    target.columnType = value->type;
    target.padded = IsPaddedSqlType(value->type.type) ||
                    (dialect.kind() == DatabaseKind::SQLite && DeclaresPadding(value->typeName));
    target.display = tableDisplay + "." + target.column;
    target.run = dialect.Table(target.table) + "." + dialect.Name(target.column);
}

// The table's primary key and unique indexes, each with why it cannot serve (empty when it can).
std::vector<Candidate> Candidates(const KeyFacts& facts, const std::vector<CatalogColumn>& columns,
                                  const std::string& valueColumn) {
    std::vector<Candidate> candidates;
    if (!facts.primaryKey.empty()) {
        candidates.push_back({"the primary key (" + List(facts.primaryKey) + ")", facts.primaryKey, {}});
    }
    for (const CatalogIndex& index : facts.uniqueIndexes) {
        if (!facts.primaryKey.empty() && index.columns == facts.primaryKey) continue;
        candidates.push_back({"the unique index " + index.name + " (" + List(index.columns) + ")", index.columns, {}});
    }
    for (Candidate& candidate : candidates) candidate.fault = CheckCandidate(candidate, facts, columns, valueColumn);
    candidates.insert(candidates.end(), facts.refused.begin(), facts.refused.end());
    return candidates;
}

std::string Faults(const std::vector<Candidate>& candidates) {
    std::string why;
    for (const Candidate& candidate : candidates)
        if (!candidate.fault.empty()) why += "; " + candidate.fault;
    return why;
}

// The key --key-column names: NOT NULL columns, not the re-keyed one, holding a candidate.
const Candidate& CheckGivenKey(const std::vector<std::string>& keyColumns, const std::vector<Candidate>& candidates,
                               const KeyFacts& facts, const std::vector<CatalogColumn>& columns,
                               const SqlDialect& dialect, const TableTarget& target, const std::string& tableDisplay) {
    // What to do instead of a --key-column that cannot serve: the key the table has, or the
    // statement that gives it one.
    const Candidate* usable = nullptr;
    for (const Candidate& candidate : candidates)
        if (candidate.fault.empty() && usable == nullptr) usable = &candidate;
    const std::string instead =
        usable ? "the table's key is " + usable->description + ": name its columns, or leave --key-column out"
               : dialect.HowToAddKey(target.table, {}, false);
    std::set<std::string> given;
    for (const std::string& name : keyColumns) {
        const CatalogColumn* column = FindColumn(columns, name);
        if (column == nullptr) RefuseMissingColumn(columns, tableDisplay, name, "--key-column", instead);
        if (!given.insert(name).second) Refuse("--key-column names " + name + " twice");
        if (name == target.column) {
            Refuse("--key-column " + name + " is the re-keyed column itself, whose values the run changes; " + instead);
        }
        if (IsApproximateSqlType(column->type.type)) {
            Refuse("--key-column " + name + " is of an approximate type, whose values do not compare exactly; " + instead);
        }
        if (!facts.notNull.count(name)) {
            Refuse("--key-column " + name + " may hold NULL, and a row whose key is NULL is never reached in key "
                   "order; " + dialect.HowToAddKey(target.table, keyColumns, true));
        }
    }
    for (const Candidate& candidate : candidates) {
        if (!candidate.fault.empty()) continue;
        bool inside = true;
        for (const std::string& column : candidate.columns) inside = inside && given.count(column);
        if (inside) return candidate;
    }
    Refuse("--key-column " + List(keyColumns) + " does not identify one row of " + tableDisplay +
           ": no primary key or unique index the run can rely on lies within it" + Faults(candidates) + "; " +
           dialect.HowToAddKey(target.table, keyColumns, false));
}

// Without --key-column: the primary key, else the narrowest unique index that can serve.
const Candidate& ChooseKey(const std::vector<Candidate>& candidates, const SqlDialect& dialect,
                           const TableTarget& target, const std::string& tableDisplay) {
    const Candidate* best = nullptr;
    for (const Candidate& candidate : candidates) {
        if (!candidate.fault.empty()) continue;
        if (best == nullptr ||
            (best->description.rfind("the primary key", 0) != 0 && candidate.columns.size() < best->columns.size())) {
            best = &candidate;
        }
    }
    if (best != nullptr) return *best;
    // When a key would serve but for NULLs, the statement to give is the one that forbids them.
    std::vector<std::string> nullOnly;
    for (const Candidate& candidate : candidates) {
        if (candidate.fault.find(" may hold NULL in ") != std::string::npos && nullOnly.empty()) nullOnly = candidate.columns;
    }
    Refuse(tableDisplay + " has no primary key or unique index of NOT NULL columns that the run can rely on" +
           Faults(candidates) + "; " +
           (nullOnly.empty() ? dialect.HowToAddKey(target.table, {}, false)
                             : dialect.HowToAddKey(target.table, nullOnly, true)));
}

// The types of the key and value columns as PostgreSQL writes them (format_type), for the
// statements that compare values of those columns with parameters in a list of rows.
void ColumnTypesOfPostgres(OdbcConnection& connection, TableTarget& target) {
    for (const auto& row : Rows(connection,
                                "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod)"
                                " FROM pg_catalog.pg_attribute a"
                                " JOIN pg_catalog.pg_class t ON t.oid = a.attrelid"
                                " JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace"
                                " WHERE n.nspname = ? AND t.relname = ? AND a.attnum > 0 AND NOT a.attisdropped",
                                {target.table.schema, target.table.name}, 2)) {
        if (row[0] == target.column) target.columnSqlType = row[1];
        for (KeyColumn& key : target.keys)
            if (row[0] == key.name) key.sqlType = row[1];
    }
}

}  // namespace

TableTarget ResolveTarget(OdbcConnection& connection, const SqlDialect& dialect, const TableRequest& request) {
    const CatalogTable found = FindTable(connection, request.table);
    TableTarget target;
    target.table = TableName{found.schema, found.name};
    const std::string tableDisplay = found.schema.empty() ? found.name : found.schema + "." + found.name;
    const std::vector<CatalogColumn> columns = connection.Columns(found.schema, found.name);
    FindValueColumn(columns, dialect, request.column, tableDisplay, target);

    const KeyFacts facts = CatalogFacts(connection, dialect, target.table, columns);
    const std::vector<Candidate> candidates = Candidates(facts, columns, target.column);
    std::vector<std::string> chosen;
    if (!request.keyColumns.empty()) {
        const Candidate& covered =
            CheckGivenKey(request.keyColumns, candidates, facts, columns, dialect, target, tableDisplay);
        chosen = request.keyColumns;
        target.keyDescription = List(chosen) + " (within " + covered.description + ")";
    } else {
        const Candidate& best = ChooseKey(candidates, dialect, target, tableDisplay);
        chosen = best.columns;
        target.keyDescription = best.description;
    }
    for (const std::string& name : chosen) {
        const CatalogColumn* column = FindColumn(columns, name);
        KeyColumn key;
        key.name = name;
        key.type = column->type;
        key.kind = IsIntegerSqlType(column->type.type)  ? ValueKind::Integer
                   : IsBinarySqlType(column->type.type) ? ValueKind::Binary
                                                        : ValueKind::Text;
        target.keys.push_back(key);
    }
    if (dialect.kind() == DatabaseKind::PostgreSQL) ColumnTypesOfPostgres(connection, target);
    return target;
}

}  // namespace velmora::rekey

#endif
