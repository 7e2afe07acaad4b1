/*
 * Wraps ODBC connections and prepared statements in objects that own their handles, and turns
 * checked calls that fail into OdbcError with the driver's diagnostics. Statements are made from a
 * connection's handle, so the connection must outlive them. A statement is prepared once, then
 * bound, executed and fetched row by row; an open cursor must be closed before the next execution.
 * The driver reads bound parameters at execution, not at binding.
 */
#ifdef VELMORA_WITH_ODBC

#include "cli/Odbc.h"

#include <vector>

// The ANSI entry points: the command's texts are bytes (Windows builds define UNICODE).
#ifdef _WIN32
#define VELMORA_SQL(name) name##A
#else
#define VELMORA_SQL(name) name
#endif

namespace velmora::cli {

namespace {

// Joins up to three records, each as its SQLSTATE and text. It must run before the next call on
// the same handle, which would clear them.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    SQLCHAR state[6];
    SQLCHAR text[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; i <= 3; ++i) {
        if (!SQL_SUCCEEDED(VELMORA_SQL(SQLGetDiagRec)(type, handle, i, state, &native, text, sizeof text, &length))) break;
        if (!out.empty()) out += "; ";
        out += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
    }
    return out.empty() ? "no diagnostic from the driver" : out;
}

// No data passes as success, because ODBC 3 returns it for an UPDATE or DELETE that touches no
// row. When an allocation fails, the handle to pass is the parent, which holds the diagnostic.
void Check(SQLRETURN result, SQLSMALLINT type, SQLHANDLE handle, const std::string& doing) {
    if (SQL_SUCCEEDED(result) || result == SQL_NO_DATA) return;
    throw OdbcError(doing + ": " + Diagnostics(type, handle));
}

}  // namespace

OdbcConnection::OdbcConnection(const std::string& connectionString) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env))) {
        throw OdbcError("cannot start ODBC (no environment handle)");
    }
    try {
        // The SQLSTATEs read here (40001 for a conflict) are those of ODBC 3.
        Check(SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, m_env, "cannot start ODBC 3");
        Check(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc), SQL_HANDLE_ENV, m_env, "cannot start ODBC");
        std::vector<SQLCHAR> in(connectionString.begin(), connectionString.end());
        in.push_back(0);
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        Check(VELMORA_SQL(SQLDriverConnect)(m_dbc, nullptr, in.data(), SQL_NTS, out, sizeof out, &outLength,
                                            SQL_DRIVER_NOPROMPT),
              SQL_HANDLE_DBC, m_dbc, "cannot connect");
    } catch (...) {
        FreeHandles();  // the destructor does not run for a constructor that throws
        throw;
    }
    m_connected = true;
    SQLCHAR name[256] = {};
    SQLSMALLINT nameLength = 0;
    if (SQL_SUCCEEDED(VELMORA_SQL(SQLGetInfo)(m_dbc, SQL_DBMS_NAME, name, sizeof name, &nameLength))) {
        m_dbms = reinterpret_cast<char*>(name);
    }
}

OdbcConnection::~OdbcConnection() {
    if (m_connected) {
        // SQLDisconnect fails while a transaction is open, so uncommitted work is rolled back
        // first.
        SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
        SQLDisconnect(m_dbc);
    }
    FreeHandles();
}

void OdbcConnection::FreeHandles() noexcept {
    // The connection handle goes first, since ODBC does not free an environment that still has
    // one.
    if (m_dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    if (m_env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    m_dbc = SQL_NULL_HDBC;
    m_env = SQL_NULL_HENV;
}

// Turning autocommit on while a transaction is open commits it. The mode is passed as the
// pointer's own value, not as an address.
void OdbcConnection::SetAutoCommit(bool on) {
    Check(SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, m_dbc, "cannot set the commit mode");
}

void OdbcConnection::Commit() {
    Check(SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_COMMIT), SQL_HANDLE_DBC, m_dbc, "cannot commit");
}

void OdbcConnection::Rollback() noexcept { SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK); }

bool OdbcConnection::Execute(const std::string& sql, bool quietFailure) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt), SQL_HANDLE_DBC, m_dbc, "cannot make a statement");
    std::vector<SQLCHAR> text(sql.begin(), sql.end());
    text.push_back(0);
    const SQLRETURN result = VELMORA_SQL(SQLExecDirect)(stmt, text.data(), SQL_NTS);
    // The diagnostics are copied out before the handle is freed. Diagnostics never returns an
    // empty text, so an empty error means success.
    std::string error;
    if (!SQL_SUCCEEDED(result) && result != SQL_NO_DATA) error = Diagnostics(SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (!error.empty()) {
        if (quietFailure) return false;
        throw OdbcError(sql + ": " + error);
    }
    return true;
}

OdbcStatement::OdbcStatement(OdbcConnection& connection, const std::string& sql) : m_sql(sql) {
    Check(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &m_stmt), SQL_HANDLE_DBC, connection.handle(),
          "cannot make a statement");
    std::vector<SQLCHAR> text(sql.begin(), sql.end());
    text.push_back(0);
    Check(VELMORA_SQL(SQLPrepare)(m_stmt, text.data(), SQL_NTS), SQL_HANDLE_STMT, m_stmt, sql);
}

OdbcStatement::~OdbcStatement() {
    if (m_stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
}

// Slot 0 stays unused, as ODBC counts parameters from 1. The driver reads the slot at execution,
// so it has to outlive the binding call.
SQLLEN& OdbcStatement::Length(int index) {
    if (index < 1 || index >= static_cast<int>(sizeof m_lengths / sizeof m_lengths[0])) {
        throw OdbcError(m_sql + ": no room for parameter " + std::to_string(index));
    }
    return m_lengths[index];
}

// The driver is given the address of the bytes, so the string must stay alive and unchanged until
// Execute. An empty text is declared one character wide, since drivers can refuse a width of 0,
// but its length is still sent as 0.
void OdbcStatement::BindText(int index, const std::string& value) {
    Length(index) = static_cast<SQLLEN>(value.size());
    Check(SQLBindParameter(m_stmt, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                           value.size() ? value.size() : 1, 0, const_cast<char*>(value.data()),
                           static_cast<SQLLEN>(value.size()), &m_lengths[index]),
          SQL_HANDLE_STMT, m_stmt, m_sql);
}

// Also bound by address: a literal or temporary passed here would be gone by the time Execute
// reads it.
void OdbcStatement::BindInteger(int index, const int64_t& value) {
    Length(index) = 0;
    Check(SQLBindParameter(m_stmt, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                           const_cast<int64_t*>(&value), 0, &m_lengths[index]),
          SQL_HANDLE_STMT, m_stmt, m_sql);
}

void OdbcStatement::Execute() { Check(SQLExecute(m_stmt), SQL_HANDLE_STMT, m_stmt, m_sql); }

bool OdbcStatement::Fetch() {
    const SQLRETURN result = SQLFetch(m_stmt);
    if (result == SQL_NO_DATA) return false;
    Check(result, SQL_HANDLE_STMT, m_stmt, m_sql);
    return true;
}

bool OdbcStatement::GetText(int index, std::string& out) {
    out.clear();
    char chunk[8192];
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN result =
            SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(index), SQL_C_CHAR, chunk, sizeof chunk, &length);
        if (result == SQL_NO_DATA) return true;
        Check(result, SQL_HANDLE_STMT, m_stmt, m_sql);
        // False means NULL, which keeps it apart from an empty text.
        if (length == SQL_NULL_DATA) return false;
        // A full chunk holds 8191 bytes and a closing zero. A text of 10000 bytes first reports
        // 10000 with a warning and gives 8191; the next call gives the last 1809. A warning with a
        // length that fits is not a truncation and ends the loop below.
        if (result == SQL_SUCCESS_WITH_INFO && (length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof chunk))) {
            out.append(chunk, sizeof chunk - 1);
            continue;
        }
        out.append(chunk, static_cast<size_t>(length));
        return true;
    }
}

SQLSMALLINT OdbcStatement::ColumnType(int index) {
    SQLLEN type = 0;  // a number, so the ANSI and wide forms are the same call
    Check(SQLColAttribute(m_stmt, static_cast<SQLUSMALLINT>(index), SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type),
          SQL_HANDLE_STMT, m_stmt, m_sql);
    return static_cast<SQLSMALLINT>(type);
}

int64_t OdbcStatement::RowCount() {
    // ODBC drivers give -1 when they cannot tell the count.
    SQLLEN count = 0;
    Check(SQLRowCount(m_stmt, &count), SQL_HANDLE_STMT, m_stmt, m_sql);
    return count;
}

// Drops rows not yet fetched but keeps the prepared statement and its bindings, so Execute can run
// again.
void OdbcStatement::CloseCursor() { SQLFreeStmt(m_stmt, SQL_CLOSE); }

}  // namespace velmora::cli

#endif
