// What a database run works on: the table, the column of ciphertexts, and the key that
// identifies one row for the whole run, each found in the catalog and checked before
// anything is read or written.
//
// The rule for the key: a primary key, or a unique index that is neither partial nor on an
// expression, whose columns are all NOT NULL, of no approximate type, none of them the
// re-keyed column. A row address (PostgreSQL ctid or oid, a SQLite rowid that is not an
// INTEGER PRIMARY KEY) is no column of the catalog and is refused as such. --key-column may
// name the columns of such a key, or more columns that include one; without it the primary
// key is taken, else the narrowest such unique index. Anything else is refused with the
// reason and the statement that would give the table such a key.
//
// The catalog answers come from the driver (SQLTables, SQLColumns, SQLPrimaryKeys,
// SQLStatistics), checked where drivers are known to answer loosely: SQLite's driver calls
// a unique index a primary key and calls an INTEGER PRIMARY KEY nullable, so SQLite's own
// table and index lists decide there; PostgreSQL's driver lists partial unique indexes as
// unique, so its own index list decides there. Elsewhere only the primary key is taken, and
// unique indexes where the database cannot filter them (Access) or says which are filtered
// (SQL Server).
#pragma once

#include <string>
#include <vector>

#include "rekey/Odbc.h"
#include "rekey/SqlDialect.h"

namespace velmora::rekey {

// What the user named, as given (--table, --column, --key-column).
struct TableRequest {
    std::string table;                    // [schema.]table; a part may be "quoted"
    std::string column;                   // the ciphertexts
    std::vector<std::string> keyColumns;  // empty: the table's primary key
};

struct KeyColumn {
    std::string name;
    SqlType type;
    ValueKind kind = ValueKind::Text;  // how its values are read and bound (SQLite: per value)
    std::string sqlType;               // PostgreSQL: its type as SQL writes it ("character(8)"), else empty
};

struct TableTarget {
    TableName table;
    std::string column;
    SqlType columnType;
    std::string columnSqlType;  // PostgreSQL: as SQL writes it ("character varying(200)"), else empty
    bool padded = false;  // CHAR(n): values are blank-padded to their length
    std::vector<KeyColumn> keys;
    std::string keyDescription;  // "the primary key (id)", "the unique index t_k (k)"
    std::string display;         // schema.table.column for messages
    std::string run;             // the run's name in the progress table
};

// Splits a name list of the command line: parts separated by `separator` ('.' or ','); a
// part in double quotes may hold anything ("" for a quote). Raises RekeyError (BadInput).
std::vector<std::string> SplitNames(const std::string& text, char separator, const std::string& what);

// Finds and checks the target; raises RekeyError (BadInput) with the reason and "nothing
// was written" when it cannot be taken.
TableTarget ResolveTarget(OdbcConnection& connection, const SqlDialect& dialect, const TableRequest& request);

}  // namespace velmora::rekey
