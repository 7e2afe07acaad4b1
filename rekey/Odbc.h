// A small layer over the ODBC API (unixODBC on Linux, odbc32 on Windows): what scanning and
// re-keying a table need, no more.
//
// Texts cross this layer in UTF-8 (names, SQL, values). On Windows the wide entry points
// are used (SQLDriverConnectW, SQLExecDirectW, SQL_C_WCHAR, ...), so a text round-trips in
// UTF-16 whatever the machine's code page; elsewhere the narrow ones, whose bytes the
// driver takes as they stand (UTF-8 with the drivers of this platform).
//
// Every failure raises OdbcError with the first diagnostic record's SQLSTATE and native
// code, and the driver's texts. A parameter's value is never part of a message.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::rekey {

class OdbcError : public std::runtime_error {
public:
    OdbcError(const std::string& message, std::string sqlState = std::string(), int32_t nativeCode = 0)
        : std::runtime_error(message), m_sqlState(std::move(sqlState)), m_nativeCode(nativeCode) {}
    // The five characters of the first diagnostic record ("40001"), or empty.
    const std::string& sqlState() const { return m_sqlState; }
    int32_t nativeCode() const { return m_nativeCode; }

private:
    std::string m_sqlState;
    int32_t m_nativeCode;
};

// How a value travels between the program and a column.
enum class ValueKind { Null, Integer, Text, Binary };

// One value of a row or a parameter: an integer, a text (UTF-8) or bytes.
struct SqlValue {
    ValueKind kind = ValueKind::Null;
    int64_t integer = 0;
    std::string bytes;  // Text and Binary

    static SqlValue Integer(int64_t n) { return SqlValue{ValueKind::Integer, n, {}}; }
    static SqlValue Text(std::string s) { return SqlValue{ValueKind::Text, 0, std::move(s)}; }
    static SqlValue Binary(std::string s) { return SqlValue{ValueKind::Binary, 0, std::move(s)}; }
    bool operator==(const SqlValue& other) const {
        return kind == other.kind && integer == other.integer && bytes == other.bytes;
    }
};

// A column's type as the driver describes it; parameters compared with the column are bound
// with it, so that the database compares values of the column's own type.
struct SqlType {
    SQLSMALLINT type = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
};

// One column of a table as the catalog (SQLColumns) describes it.
struct CatalogColumn {
    std::string name;
    SqlType type;
    std::string typeName;  // the database's own name ("int4", "char(80)", "")
    bool nullable = true;  // false only when the catalog says NOT NULL
};

// A table of the catalog (SQLTables).
struct CatalogTable {
    std::string schema;  // empty when the database has none
    std::string name;
    std::string type;  // "TABLE", "VIEW", ...
};

// A unique index of a table (SQLStatistics), its columns in order; expression indexes have
// an empty column name.
struct CatalogIndex {
    std::string name;
    std::vector<std::string> columns;
};

class OdbcConnection {
public:
    explicit OdbcConnection(const std::string& connectionString);
    ~OdbcConnection();
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    SQLHDBC handle() const { return m_dbc; }
    const std::string& dbmsName() const { return m_dbmsName; }
    const std::string& dbmsVersion() const { return m_dbmsVersion; }
    // The driver's identifier quote character (SQL_IDENTIFIER_QUOTE_CHAR): "\"", "`", or " "
    // when the database has none.
    const std::string& identifierQuote() const { return m_quote; }
    void SetAutoCommit(bool on);
    void Commit();
    void Rollback() noexcept;
    // Runs a statement without parameters.
    void Execute(const std::string& sql);

    // The catalog. Names are matched exactly (no search patterns), or with ignoreCase in
    // any case (for a suggestion when the exact name is not there).
    std::vector<CatalogTable> Tables(const std::string& schema, const std::string& table, bool ignoreCase = false);
    std::vector<CatalogColumn> Columns(const std::string& schema, const std::string& table);
    std::vector<std::string> PrimaryKey(const std::string& schema, const std::string& table);
    std::vector<CatalogIndex> UniqueIndexes(const std::string& schema, const std::string& table);

private:
    void FreeHandles() noexcept;
    std::string Info(SQLUSMALLINT what);

    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    std::string m_dbmsName, m_dbmsVersion, m_quote, m_escape;
    bool m_connected = false;
};

class OdbcStatement {
public:
    // Prepares `sql` on the connection.
    OdbcStatement(OdbcConnection& connection, const std::string& sql);
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    // Parameters from 1. The statement keeps its own copy of the value until the next Bind
    // of that parameter. A Null value is bound as NULL.
    void Bind(int index, const SqlValue& value, const SqlType& type);
    void BindInteger(int index, int64_t value) { Bind(index, SqlValue::Integer(value), SqlType{SQL_BIGINT, 0, 0}); }
    void BindText(int index, const std::string& value) {
        Bind(index, SqlValue::Text(value), SqlType{SQL_VARCHAR, value.size(), 0});
    }
    // Seconds after which Execute gives up (SQL_ATTR_QUERY_TIMEOUT; the driver's own way,
    // a cancel on PostgreSQL); 0 waits as long as it takes.
    void SetTimeout(uint32_t seconds);
    void Execute();
    bool Fetch();
    // Column `index` (from 1) of the current row, read as `kind` (Integer, Text or Binary);
    // a NULL gives a value of kind Null.
    SqlValue Get(int index, ValueKind kind);
    // Text of column `index`; false for NULL.
    bool GetText(int index, std::string& out);
    // What the driver says of result column `index` after Execute.
    SqlType ColumnType(int index);
    int64_t RowCount();
    void CloseCursor() noexcept;
    const std::string& sql() const { return m_sql; }

private:
    struct Parameter;

    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    std::string m_sql;  // the SQL, or what a catalog function reads: the context of every message
    std::vector<Parameter> m_parameters;
    friend class OdbcConnection;
    OdbcStatement(OdbcConnection& connection);  // a statement for a catalog function
    void GetBytes(int index, SQLSMALLINT cType, std::string& out, bool& isNull);
};

// True for the integer types of SQL (bit included: it holds 0 and 1).
bool IsIntegerSqlType(SQLSMALLINT type);
// True for the character types that pad to their length (CHAR, NCHAR).
bool IsPaddedSqlType(SQLSMALLINT type);
// True for the binary types.
bool IsBinarySqlType(SQLSMALLINT type);
// True for the approximate numeric types (REAL, FLOAT, DOUBLE).
bool IsApproximateSqlType(SQLSMALLINT type);

}  // namespace velmora::rekey
