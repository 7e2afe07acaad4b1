/*
 * Wraps ODBC handles so that every failed call becomes an OdbcError built from the handle's own
 * diagnostic records, and converts text between UTF-8 and the driver's character unit. A
 * connection sets the ODBC version, connects and then reads the driver's quote and escape strings;
 * its catalog methods run a temporary statement, read the rows through Fetch and Get, and filter
 * or reorder them. A prepared statement follows the path Bind, Execute, Fetch, Get, then
 * CloseCursor before the next Execute. Bound values live in cells owned by the statement, because
 * the driver reads them only at Execute. A statement must be destroyed before its connection,
 * since disconnecting frees the statement handles.
 */
#ifdef VELMORA_WITH_ODBC

#include "rekey/Odbc.h"

#include <cctype>
#include <cstring>

namespace velmora::rekey {

namespace {

// The character unit of the entry points in use, and their names.
#ifdef _WIN32
using OdbcChar = SQLWCHAR;
// The operand of ## is not macro-expanded first, so the W is added once even when the ODBC headers
// already map the plain name to its wide form.
#define VELMORA_ODBC(name) name##W
// Must describe the same unit as OdbcChar: Bind and GetBytes compute byte lengths from
// sizeof(OdbcChar) whenever the C type is this one.
constexpr SQLSMALLINT kTextC = SQL_C_WCHAR;

std::basic_string<OdbcChar> ToOdbc(const std::string& utf8) {
    // MultiByteToWideChar fails on a length of zero, so empty text never reaches it. The first
    // call below only measures; since the source length is explicit, the count has no terminator
    // in it.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::basic_string<OdbcChar> out(static_cast<size_t>(n), 0);
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), reinterpret_cast<wchar_t*>(&out[0]), n);
    return out;
}

std::string FromOdbc(const OdbcChar* text, size_t units) {
    // As in ToOdbc, a zero length would make the conversion call fail. The count is in UTF-16
    // units, while the result is sized in UTF-8 bytes by the measuring call.
    if (units == 0) return {};
    const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), &out[0], n, nullptr, nullptr);
    return out;
}
#else
using OdbcChar = SQLCHAR;
#define VELMORA_ODBC(name) name
constexpr SQLSMALLINT kTextC = SQL_C_CHAR;

std::basic_string<OdbcChar> ToOdbc(const std::string& text) {
    return std::basic_string<OdbcChar>(reinterpret_cast<const OdbcChar*>(text.data()), text.size());
}

std::string FromOdbc(const OdbcChar* text, size_t units) { return std::string(reinterpret_cast<const char*>(text), units); }
#endif

// Counts units up to the terminator, so the buffer must hold one. Callers use this rather than the
// length the driver returns, which tells the full text's length even when the buffer received only
// a part of it.
size_t Units(const OdbcChar* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// A statement as messages show it: a batch's statement of thousands of rows is cut to its
// start and its end.
std::string Shortened(const std::string& sql) {
    constexpr size_t kHead = 240, kTail = 80;
    // The margin of 40 keeps the cut from making a text longer than it was: 360 characters stay
    // whole, while 400 become the first 240, a note that 80 were left out, and the last 80.
    if (sql.size() <= kHead + kTail + 40) return sql;
    return sql.substr(0, kHead) + " ... (" + std::to_string(sql.size() - kHead - kTail) + " characters) ... " +
           sql.substr(sql.size() - kTail);
}

// The first diagnostic records of a handle: "SQLSTATE 40001: message; ...".
OdbcError Diagnose(SQLSMALLINT type, SQLHANDLE handle, const std::string& doing) {
    std::string out, firstState;
    int32_t firstNative = 0;
    // Diagnostic records are numbered from 1. They belong to the last call on the handle, so they
    // have to be read before that handle is used again.
    for (SQLSMALLINT i = 1; i <= 3; ++i) {
        OdbcChar state[6] = {};
        OdbcChar text[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        const SQLRETURN result =
            VELMORA_ODBC(SQLGetDiagRec)(type, handle, i, state, &native, text, sizeof text / sizeof text[0], &length);
        if (!SQL_SUCCEEDED(result)) break;
        const std::string stateText = FromOdbc(state, Units(state));
        // Only the first record's state and native code go into the exception for callers to test;
        // the later records add to the message alone.
        if (i == 1) {
            firstState = stateText;
            firstNative = static_cast<int32_t>(native);
        }
        if (!out.empty()) out += "; ";
        out += "SQLSTATE " + stateText + ": " + FromOdbc(text, Units(text));
    }
    // Reached when the handle has no record at all, for example after SQL_INVALID_HANDLE;
    // sqlState() is then empty and nativeCode() 0.
    if (out.empty()) out = "no diagnostic from the driver";
    return OdbcError(Shortened(doing) + ": " + out, firstState, firstNative);
}

void Check(SQLRETURN result, SQLSMALLINT type, SQLHANDLE handle, const std::string& doing) {
    // SQL_NO_DATA passes because ODBC 3 returns it for an UPDATE or DELETE that touches no row. A
    // caller that must tell it apart, as Fetch and GetBytes do, tests for it before calling this.
    if (SQL_SUCCEEDED(result) || result == SQL_NO_DATA) return;
    throw Diagnose(type, handle, doing);
}

// A catalog argument as a search pattern that matches `name` only.
std::basic_string<OdbcChar> Pattern(const std::string& name, const std::string& escape) {
    // Without an escape string the wildcards cannot be neutralised: "a_b" then also matches "axb",
    // and the exact comparison in Tables and Columns drops the extra rows.
    if (escape.empty()) return ToOdbc(name);
    std::string out;
    for (char c : name) {
        // The escape character itself needs escaping too. With a backslash as escape, a_b is sent
        // as a\_b, so the underscore matches only an underscore.
        if (c == '_' || c == '%' || escape.find(c) == 0) out += escape;
        out += c;
    }
    return ToOdbc(out);
}

}  // namespace

bool IsIntegerSqlType(SQLSMALLINT type) {
    // SQL_DECIMAL and SQL_NUMERIC are not counted, whatever their scale; Bind therefore sends an
    // integer for such a column as SQL_BIGINT.
    return type == SQL_INTEGER || type == SQL_SMALLINT || type == SQL_TINYINT || type == SQL_BIGINT || type == SQL_BIT;
}

bool IsPaddedSqlType(SQLSMALLINT type) { return type == SQL_CHAR || type == SQL_WCHAR; }

bool IsBinarySqlType(SQLSMALLINT type) {
    return type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
}

bool IsApproximateSqlType(SQLSMALLINT type) { return type == SQL_REAL || type == SQL_FLOAT || type == SQL_DOUBLE; }

OdbcConnection::OdbcConnection(const std::string& connectionString) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env))) {
        throw OdbcError("cannot start ODBC (no environment handle)");
    }
    try {
        // The SQLSTATEs read (40001 for a conflict, ...) are those of ODBC 3.
        Check(SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, m_env, "cannot start ODBC 3");
        // The version must be set before this call. A failure is diagnosed on the environment,
        // because no connection handle exists yet to hold the record.
        Check(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc), SQL_HANDLE_ENV, m_env, "cannot start ODBC");
        std::basic_string<OdbcChar> in = ToOdbc(connectionString);
        OdbcChar out[1024];
        SQLSMALLINT outLength = 0;
        // SQL_DRIVER_NOPROMPT keeps the driver from opening a dialog, so a connection string that
        // lacks something fails here instead of waiting for a user. Buffer sizes are counted in
        // characters in this call.
        Check(VELMORA_ODBC(SQLDriverConnect)(m_dbc, nullptr, &in[0], static_cast<SQLSMALLINT>(in.size()), out,
                                             sizeof out / sizeof out[0], &outLength, SQL_DRIVER_NOPROMPT),
              SQL_HANDLE_DBC, m_dbc, "cannot connect");
        std::fill(in.begin(), in.end(), 0);  // it may hold a password
    } catch (...) {
        FreeHandles();  // the destructor does not run for a constructor that throws
        throw;
    }
    // From here on the destructor has a session to roll back and disconnect.
    m_connected = true;
    m_dbmsName = Info(SQL_DBMS_NAME);
    m_dbmsVersion = Info(SQL_DBMS_VER);
    m_quote = Info(SQL_IDENTIFIER_QUOTE_CHAR);
    m_escape = Info(SQL_SEARCH_PATTERN_ESCAPE);
}

OdbcConnection::~OdbcConnection() {
    if (m_connected) {
        // SQLDisconnect refuses to close a connection with a transaction still open, so
        // uncommitted work is rolled back first.
        SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
        SQLDisconnect(m_dbc);
    }
    FreeHandles();
}

std::string OdbcConnection::Info(SQLUSMALLINT what) {
    OdbcChar text[256] = {};
    SQLSMALLINT length = 0;
    // SQLGetInfo takes the buffer size in bytes, unlike SQLGetDiagRec and SQLDriverConnect, which
    // count characters. An item the driver does not give becomes an empty string rather than an
    // error.
    if (!SQL_SUCCEEDED(VELMORA_ODBC(SQLGetInfo)(m_dbc, what, text, sizeof text, &length))) return std::string();
    return FromOdbc(text, Units(text));
}

void OdbcConnection::FreeHandles() noexcept {
    // The connection goes before its environment, which cannot be freed while a connection handle
    // is allocated on it. Resetting both members makes a second call do nothing.
    if (m_dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    if (m_env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    m_dbc = SQL_NULL_HDBC;
    m_env = SQL_NULL_HENV;
}

void OdbcConnection::SetAutoCommit(bool on) {
    Check(SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                            0),
          SQL_HANDLE_DBC, m_dbc, "cannot set the commit mode");
}

// A database may report a serialization conflict only at this point, so a caller that retries on
// SQLSTATE 40001 has to cover the commit as well as the statements.
void OdbcConnection::Commit() {
    Check(SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_COMMIT), SQL_HANDLE_DBC, m_dbc, "cannot commit");
}

// The result is dropped, so this can be called while another error is being handled without
// replacing it.
void OdbcConnection::Rollback() noexcept { SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK); }

void OdbcConnection::Execute(const std::string& sql) {
    // The local statement frees its handle on return or throw, along with any result set the SQL
    // produced.
    OdbcStatement statement(*this);
    statement.m_sql = sql;
    std::basic_string<OdbcChar> text = ToOdbc(sql);
    Check(VELMORA_ODBC(SQLExecDirect)(statement.m_stmt, &text[0], static_cast<SQLINTEGER>(text.size())),
          SQL_HANDLE_STMT, statement.m_stmt, sql);
}

std::vector<CatalogTable> OdbcConnection::Tables(const std::string& schema, const std::string& table, bool ignoreCase) {
    OdbcStatement statement(*this);
    // Fetch and Get take the context of their errors from m_sql, which the constructor used for
    // catalog calls leaves empty.
    statement.m_sql = "cannot read the catalog's tables";
    std::basic_string<OdbcChar> schemaPattern = Pattern(schema, m_escape), tablePattern = Pattern(table, m_escape);
    // Ignoring case, neither schema nor table is passed to the driver: the whole list is fetched
    // and compared here, since the driver's own matching may depend on case.
    const bool bySchema = !schema.empty() && !ignoreCase;
    Check(VELMORA_ODBC(SQLTables)(statement.m_stmt, nullptr, 0, bySchema ? &schemaPattern[0] : nullptr,
                                  bySchema ? static_cast<SQLSMALLINT>(schemaPattern.size()) : 0,
                                  ignoreCase ? nullptr : &tablePattern[0],
                                  ignoreCase ? 0 : static_cast<SQLSMALLINT>(tablePattern.size()), nullptr, 0),
          SQL_HANDLE_STMT, statement.m_stmt, "cannot read the catalog's tables");
    // The case-blind comparison works byte by byte. In the default C locale it folds ASCII letters
    // only, so "Orders" equals "ORDERS", while other letters in UTF-8 must match exactly.
    auto same = [ignoreCase](const std::string& a, const std::string& b) {
        if (!ignoreCase) return a == b;
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
        return true;
    };
    std::vector<CatalogTable> tables;
    while (statement.Fetch()) {
        CatalogTable found;
        statement.GetText(2, found.schema);
        statement.GetText(3, found.name);
        statement.GetText(4, found.type);
        // Filters again even after a pattern search, as the driver may have matched more than the
        // exact name. An empty schema accepts the table in every schema, so several entries can
        // come back.
        if (same(found.name, table) && (schema.empty() || same(found.schema, schema))) tables.push_back(found);
    }
    return tables;
}

std::vector<CatalogColumn> OdbcConnection::Columns(const std::string& schema, const std::string& table) {
    OdbcStatement statement(*this);
    statement.m_sql = "cannot read the catalog's columns";
    std::basic_string<OdbcChar> schemaPattern = Pattern(schema, m_escape), tablePattern = Pattern(table, m_escape);
    Check(VELMORA_ODBC(SQLColumns)(statement.m_stmt, nullptr, 0, schema.empty() ? nullptr : &schemaPattern[0],
                                   schema.empty() ? 0 : static_cast<SQLSMALLINT>(schemaPattern.size()),
                                   &tablePattern[0], static_cast<SQLSMALLINT>(tablePattern.size()), nullptr, 0),
          SQL_HANDLE_STMT, statement.m_stmt, "cannot read the catalog's columns");
    std::vector<CatalogColumn> columns;
    std::string tableName, schemaName;
    while (statement.Fetch()) {
        statement.GetText(2, schemaName);
        statement.GetText(3, tableName);
        // Drops the rows of other tables that an unescaped wildcard let through; without this
        // their columns would be mixed into the result.
        if (tableName != table || (!schema.empty() && schemaName != schema)) continue;
        CatalogColumn column;
        statement.GetText(4, column.name);
        column.type.type = static_cast<SQLSMALLINT>(statement.Get(5, ValueKind::Integer).integer);
        statement.GetText(6, column.typeName);
        const SqlValue size = statement.Get(7, ValueKind::Integer);
        // A size that is NULL or negative becomes 0, meaning unknown; Bind then raises it to the
        // length of the value it sends.
        column.type.size = size.kind == ValueKind::Null || size.integer < 0 ? 0 : static_cast<SQLULEN>(size.integer);
        // A NULL here gives 0, because a Null SqlValue keeps its integer at the default.
        column.type.digits = static_cast<SQLSMALLINT>(statement.Get(9, ValueKind::Integer).integer);
        const SqlValue nullable = statement.Get(11, ValueKind::Integer);
        // SQL_NULLABLE_UNKNOWN also counts as nullable, so callers stay prepared for NULLs.
        column.nullable = nullable.kind == ValueKind::Null || nullable.integer != SQL_NO_NULLS;
        columns.push_back(column);
    }
    return columns;
}

std::vector<std::string> OdbcConnection::PrimaryKey(const std::string& schema, const std::string& table) {
    OdbcStatement statement(*this);
    statement.m_sql = "cannot read the catalog's primary key";
    // SQLPrimaryKeys takes plain names, not search patterns; escaping them as Tables does would
    // look for a name containing the escape characters.
    std::basic_string<OdbcChar> schemaName = ToOdbc(schema), tableName = ToOdbc(table);
    Check(VELMORA_ODBC(SQLPrimaryKeys)(statement.m_stmt, nullptr, 0, schema.empty() ? nullptr : &schemaName[0],
                                       static_cast<SQLSMALLINT>(schemaName.size()), &tableName[0],
                                       static_cast<SQLSMALLINT>(tableName.size())),
          SQL_HANDLE_STMT, statement.m_stmt, "cannot read the catalog's primary key");
    // Each pair is a column's position in the key, from 1, and its name. Rows (2, "line") and (1,
    // "order") give {"order", "line"}, whatever order they arrive in. A table without a primary
    // key gives an empty vector.
    std::vector<std::pair<int64_t, std::string>> parts;
    while (statement.Fetch()) {
        std::string column;
        statement.GetText(4, column);
        parts.emplace_back(statement.Get(5, ValueKind::Integer).integer, column);
    }
    std::vector<std::string> columns(parts.size());
    for (const auto& part : parts) {
        // The position comes from the driver and is used as an index below, so one outside 1 to
        // the number of rows has to stop here.
        if (part.first < 1 || part.first > static_cast<int64_t>(parts.size())) {
            throw OdbcError("the catalog gives a primary key column position out of order");
        }
        columns[static_cast<size_t>(part.first - 1)] = part.second;
    }
    return columns;
}

std::vector<CatalogIndex> OdbcConnection::UniqueIndexes(const std::string& schema, const std::string& table) {
    OdbcStatement statement(*this);
    statement.m_sql = "cannot read the catalog's indexes";
    std::basic_string<OdbcChar> schemaName = ToOdbc(schema), tableName = ToOdbc(table);
    // SQL_QUICK lets the driver skip refreshing page and row counts, which are not read here.
    Check(VELMORA_ODBC(SQLStatistics)(statement.m_stmt, nullptr, 0, schema.empty() ? nullptr : &schemaName[0],
                                      static_cast<SQLSMALLINT>(schemaName.size()), &tableName[0],
                                      static_cast<SQLSMALLINT>(tableName.size()), SQL_INDEX_UNIQUE, SQL_QUICK),
          SQL_HANDLE_STMT, statement.m_stmt, "cannot read the catalog's indexes");
    std::vector<CatalogIndex> indexes;
    // Runs parallel to indexes: positions[i] collects the column positions and names of
    // indexes[i], and both grow together.
    std::vector<std::vector<std::pair<int64_t, std::string>>> positions;
    while (statement.Fetch()) {
        // A SQL_TABLE_STAT row describes the table itself and names no index.
        if (statement.Get(7, ValueKind::Integer).integer == SQL_TABLE_STAT) continue;
        const SqlValue nonUnique = statement.Get(4, ValueKind::Integer);
        // Keeps a row only when the driver states that the index is unique; a NULL is not taken as
        // a yes.
        if (nonUnique.kind != ValueKind::Integer || nonUnique.integer != SQL_FALSE) continue;
        std::string name, column;
        statement.GetText(6, name);
        statement.GetText(9, column);  // NULL (empty) for an expression
        const int64_t position = statement.Get(8, ValueKind::Integer).integer;
        // Rows are grouped by index name, so the columns of one index need not arrive next to each
        // other.
        size_t at = 0;
        while (at < indexes.size() && indexes[at].name != name) ++at;
        if (at == indexes.size()) {
            indexes.push_back(CatalogIndex{name, {}});
            positions.emplace_back();
        }
        positions[at].emplace_back(position, column);
    }
    for (size_t i = 0; i < indexes.size(); ++i) {
        std::vector<std::string>& columns = indexes[i].columns;
        // The number of rows seen for an index is its number of columns, and so the upper limit
        // for a valid position.
        columns.assign(positions[i].size(), std::string());
        for (const auto& part : positions[i]) {
            if (part.first < 1 || part.first > static_cast<int64_t>(columns.size())) {
                throw OdbcError("the catalog gives an index column position out of order");
            }
            columns[static_cast<size_t>(part.first - 1)] = part.second;
        }
    }
    return indexes;
}

// A parameter's own copy of its value, and its length cell.
struct OdbcStatement::Parameter {
    // The driver holds pointers into this value, to its integer or its bytes, until the parameter
    // is bound again.
    SqlValue value;
    std::basic_string<OdbcChar> text;
    // Read by the driver at Execute: a length in bytes without terminator, or SQL_NULL_DATA.
    SQLLEN length = 0;
};

OdbcStatement::OdbcStatement(OdbcConnection& connection) {
    // A failed allocation leaves its diagnostic on the connection, so that is the handle Check is
    // given.
    Check(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &m_stmt), SQL_HANDLE_DBC, connection.handle(),
          "cannot make a statement");
}

OdbcStatement::OdbcStatement(OdbcConnection& connection, const std::string& sql) : OdbcStatement(connection) {
    m_sql = sql;
    std::basic_string<OdbcChar> text = ToOdbc(sql);
    try {
        Check(VELMORA_ODBC(SQLPrepare)(m_stmt, &text[0], static_cast<SQLINTEGER>(text.size())), SQL_HANDLE_STMT, m_stmt,
              sql);
        SQLSMALLINT count = 0;
        Check(SQLNumParams(m_stmt, &count), SQL_HANDLE_STMT, m_stmt, sql);
        // The driver's count fixes which indexes Bind accepts. Sizing the vector once, before any
        // Bind, keeps the cells' addresses valid for the life of the statement.
        m_parameters.resize(static_cast<size_t>(count < 0 ? 0 : count));
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        throw;
    }
}

OdbcStatement::~OdbcStatement() {
    if (m_stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
}

void OdbcStatement::Bind(int index, const SqlValue& value, const SqlType& type) {
    // The cells were made for every parameter when the statement was prepared, and never move.
    if (index < 1 || static_cast<size_t>(index) > m_parameters.size()) {
        throw OdbcError(Shortened(m_sql) + ": no parameter " + std::to_string(index));
    }
    Parameter& parameter = m_parameters[static_cast<size_t>(index - 1)];
    // Copied so that the caller's value may go away before Execute. The copy can move the bytes to
    // a new buffer, which is why each Bind also calls SQLBindParameter again.
    parameter.value = value;
    SQLSMALLINT cType = SQL_C_SBIGINT;
    SQLSMALLINT sqlType = type.type;
    SQLULEN size = type.size;
    SQLPOINTER data = nullptr;
    SQLLEN room = 0;
    switch (value.kind) {
        case ValueKind::Null:
            // The column's own type is kept for a NULL; only the C side is text, with a one-unit
            // buffer so that the data pointer is not null.
            cType = kTextC;
            parameter.text.assign(1, 0);
            data = &parameter.text[0];
            parameter.length = SQL_NULL_DATA;
            if (size == 0) size = 1;
            break;
        case ValueKind::Integer:
            cType = SQL_C_SBIGINT;
            // For a column of another type, SQL_DECIMAL say, the value goes as SQL_BIGINT and the
            // database converts it.
            if (!IsIntegerSqlType(sqlType)) sqlType = SQL_BIGINT;
            data = &parameter.value.integer;
            parameter.length = 0;
            size = 0;
            break;
        case ValueKind::Text:
            cType = kTextC;
            parameter.text = ToOdbc(value.bytes);
            parameter.text.push_back(0);
            data = &parameter.text[0];
            // The length leaves out the terminator and the room includes it: "abc" gives 3 and 4
            // bytes in the narrow form, 6 and 8 in the wide one.
            parameter.length = static_cast<SQLLEN>((parameter.text.size() - 1) * sizeof(OdbcChar));
            room = static_cast<SQLLEN>(parameter.text.size() * sizeof(OdbcChar));
            // Text meant for an integer or binary column is sent as characters, leaving the
            // conversion to the database.
            if (IsIntegerSqlType(sqlType) || IsBinarySqlType(sqlType) || sqlType == 0) sqlType = SQL_VARCHAR;
            // The declared size is never below the value's length, so a value longer than the
            // column is not cut to fit: "abcde" against a size of 2 is bound with size 5.
            if (size < parameter.text.size() - 1) size = parameter.text.size() - 1;
            if (size == 0) size = 1;
            break;
        case ValueKind::Binary:
            cType = SQL_C_BINARY;
            // Empty bytes have no first element to point at, so the length cell serves as a
            // non-null address; with a length of 0 nothing is read through it.
            data = parameter.value.bytes.empty() ? static_cast<void*>(&parameter.length) : &parameter.value.bytes[0];
            parameter.length = static_cast<SQLLEN>(parameter.value.bytes.size());
            room = parameter.length;
            if (!IsBinarySqlType(sqlType)) sqlType = SQL_VARBINARY;
            if (size < parameter.value.bytes.size()) size = parameter.value.bytes.size();
            if (size == 0) size = 1;
            break;
    }
    // Matters only for a NULL of unknown type, as the other kinds have already replaced a type of
    // 0.
    if (sqlType == 0) sqlType = SQL_VARCHAR;
    Check(SQLBindParameter(m_stmt, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, cType, sqlType, size,
                           type.digits, data, room, &parameter.length),
          SQL_HANDLE_STMT, m_stmt, m_sql);
}

void OdbcStatement::SetTimeout(uint32_t seconds) {
    // The attribute is an integer passed by value in the pointer argument, not the address of one.
    Check(SQLSetStmtAttr(m_stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(seconds)), 0),
          SQL_HANDLE_STMT, m_stmt, m_sql);
}

// Sends what the cells hold now, so parameters that were not bound again keep their last value.
// After a query the cursor must be closed before the next call.
void OdbcStatement::Execute() { Check(SQLExecute(m_stmt), SQL_HANDLE_STMT, m_stmt, m_sql); }

bool OdbcStatement::Fetch() {
    const SQLRETURN result = SQLFetch(m_stmt);
    // Tested before Check, which would accept SQL_NO_DATA and make the end of the rows look like
    // another row.
    if (result == SQL_NO_DATA) return false;
    Check(result, SQL_HANDLE_STMT, m_stmt, m_sql);
    return true;
}

void OdbcStatement::GetBytes(int index, SQLSMALLINT cType, std::string& out, bool& isNull) {
    out.clear();
    isNull = false;
    const size_t unit = cType == kTextC ? sizeof(OdbcChar) : 1;
    // The driver ends each piece of text with a terminator that takes room in the chunk but is not
    // data; binary pieces have none.
    const size_t terminator = cType == SQL_C_BINARY ? 0 : unit;
    std::basic_string<OdbcChar> wide;
    char chunk[8192];
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN result =
            SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(index), cType, chunk, sizeof chunk, &length);
        if (result == SQL_NO_DATA) break;
        Check(result, SQL_HANDLE_STMT, m_stmt, m_sql);
        if (length == SQL_NULL_DATA) {
            isNull = true;
            return;
        }
        size_t got = 0;
        bool more = false;
        // The length reported is what remained before this call, so a larger value or SQL_NO_TOTAL
        // means a full chunk. Narrow text of 20000 bytes arrives as 8191, 8191 and 3618; as binary
        // it would be 8192, 8192 and 3616.
        if (length == SQL_NO_TOTAL || length > static_cast<SQLLEN>(sizeof chunk - terminator)) {
            got = sizeof chunk - terminator;
            got -= got % unit;
            more = result == SQL_SUCCESS_WITH_INFO;
        } else {
            got = static_cast<size_t>(length);
        }
        if (cType == kTextC && unit != 1) {
            // Wide pieces are joined before conversion, since a surrogate pair may be split
            // between two chunks and neither half converts alone.
            wide.append(reinterpret_cast<const OdbcChar*>(chunk), got / unit);
        } else {
            out.append(chunk, got);
        }
        if (!more) break;
    }
    if (cType == kTextC && unit != 1) out = FromOdbc(wide.data(), wide.size());
}

SqlValue OdbcStatement::Get(int index, ValueKind kind) {
    SqlValue value;
    bool isNull = false;
    if (kind == ValueKind::Integer) {
        SQLBIGINT number = 0;
        SQLLEN length = 0;
        Check(SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(index), SQL_C_SBIGINT, &number, sizeof number, &length),
              SQL_HANDLE_STMT, m_stmt, m_sql);
        // The default value has kind Null and integer 0, which lets the catalog methods read
        // .integer directly where a NULL may count as 0.
        if (length == SQL_NULL_DATA) return value;
        return SqlValue::Integer(number);
    }
    GetBytes(index, kind == ValueKind::Binary ? SQL_C_BINARY : kTextC, value.bytes, isNull);
    if (isNull) {
        value.bytes.clear();
        return value;
    }
    value.kind = kind == ValueKind::Binary ? ValueKind::Binary : ValueKind::Text;
    return value;
}

bool OdbcStatement::GetText(int index, std::string& out) {
    bool isNull = false;
    GetBytes(index, kTextC, out, isNull);
    // Both NULL and an empty text leave out empty; only the return value tells them apart.
    return !isNull;
}

SqlType OdbcStatement::ColumnType(int index) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0, nameLength = 0;
    SQLULEN size = 0;
    OdbcChar name[256];
    // A column name longer than the buffer only yields SQL_SUCCESS_WITH_INFO, which Check accepts;
    // the name is not used.
    Check(VELMORA_ODBC(SQLDescribeCol)(m_stmt, static_cast<SQLUSMALLINT>(index), name, sizeof name / sizeof name[0],
                                       &nameLength, &type, &size, &digits, &nullable),
          SQL_HANDLE_STMT, m_stmt, m_sql);
    return SqlType{type, size, digits};
}

int64_t OdbcStatement::RowCount() {
    // Drivers give -1 when the count is not available, for instance after many SELECTs, and it is
    // returned as it is.
    SQLLEN count = 0;
    Check(SQLRowCount(m_stmt, &count), SQL_HANDLE_STMT, m_stmt, m_sql);
    return count;
}

// Drops the pending rows but keeps the prepared SQL and the bound parameters, so the statement can
// run again. Unlike SQLCloseCursor, SQL_CLOSE is no error when no cursor is open.
void OdbcStatement::CloseCursor() noexcept { SQLFreeStmt(m_stmt, SQL_CLOSE); }

}  // namespace velmora::rekey

#endif
