// A small layer over the ODBC API (unixODBC on Linux, odbc32 on Windows), the narrow
// part rekey and scan use: a connection in manual-commit mode, statements with text and
// integer parameters, and text columns read whole. Every failure raises OdbcError with
// the driver's diagnostic text (which never holds a parameter's value).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora::cli {

class OdbcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OdbcConnection {
public:
    explicit OdbcConnection(const std::string& connectionString);
    ~OdbcConnection();
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    SQLHDBC handle() const { return m_dbc; }
    const std::string& dbmsName() const { return m_dbms; }
    void SetAutoCommit(bool on);
    void Commit();
    void Rollback() noexcept;
    // Runs a statement without parameters; false (with no exception) when quietFailure and it fails.
    bool Execute(const std::string& sql, bool quietFailure = false);

private:
    void FreeHandles() noexcept;

    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    std::string m_dbms;
    bool m_connected = false;
};

class OdbcStatement {
public:
    OdbcStatement(OdbcConnection& connection, const std::string& sql);
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    // Parameters from 1; the values must live until Execute.
    void BindText(int index, const std::string& value);
    void BindInteger(int index, const int64_t& value);
    void Execute();
    bool Fetch();
    // Column `index` (from 1) of the current row as text; false for NULL.
    bool GetText(int index, std::string& out);
    // The SQL type of a result column after Execute.
    SQLSMALLINT ColumnType(int index);
    int64_t RowCount();
    void CloseCursor();

private:
    SQLLEN& Length(int index);  // the length cell of parameter `index`; refuses one it has no room for

    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    std::string m_sql;
    SQLLEN m_lengths[8] = {};
};

}  // namespace velmora::cli
