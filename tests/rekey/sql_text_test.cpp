// The statements that scanning and re-keying send, per database, held as text; and the
// small parsers beside them (names, positions, connection strings).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rekey/RekeyError.h"
#include "rekey/RowKey.h"
#include "rekey/SqlDialect.h"
#include "rekey/TableRun.h"
#include "rekey/TableTarget.h"

namespace {

using velmora::rekey::DatabaseKind;
using velmora::rekey::KeyParameter;
using velmora::rekey::RekeyError;
using velmora::rekey::SqlDialect;
using velmora::rekey::SqlValue;
using velmora::rekey::TableName;

TEST(SqlDialectTest, NamesAreQuotedWithTheDriversCharacterAndItsDoubles) {
    const SqlDialect ansi(DatabaseKind::PostgreSQL, "\"");
    EXPECT_EQ(ansi.Name("My \"odd\" Column"), "\"My \"\"odd\"\" Column\"");
    EXPECT_EQ(ansi.Table(TableName{"sales", "order lines"}), "\"sales\".\"order lines\"");
    // An empty schema leaves out the dot as well as the name.
    EXPECT_EQ(ansi.Table(TableName{"", "t"}), "\"t\"");
    const SqlDialect access(DatabaseKind::Access, "`");
    EXPECT_EQ(access.Name("a`b"), "`a``b`");
    // The driver gives only the opening bracket; the name ends with the closing one, and that is
    // the character doubled inside it.
    const SqlDialect brackets(DatabaseKind::SqlServer, "[");
    EXPECT_EQ(brackets.Name("a]b"), "[a]]b]");
    // A blank is how an ODBC driver says that it quotes no names. Names then go into the statement
    // bare, so one with a space has to be refused.
    const SqlDialect none(DatabaseKind::Other, " ");
    EXPECT_EQ(none.Name("plain_1"), "plain_1");
    EXPECT_THROW(none.Name("not plain"), RekeyError);
    // The explicit length keeps the NUL inside the string; as a plain literal the name would be
    // just "a".
    EXPECT_THROW(ansi.Name(std::string("a\0b", 3)), RekeyError);
    EXPECT_THROW(ansi.Name(""), RekeyError);
}

TEST(SqlDialectTest, TheKindComesFromTheDriversName) {
    EXPECT_EQ(SqlDialect::KindOf("SQLite"), DatabaseKind::SQLite);
    EXPECT_EQ(SqlDialect::KindOf("PostgreSQL"), DatabaseKind::PostgreSQL);
    EXPECT_EQ(SqlDialect::KindOf("Microsoft SQL Server"), DatabaseKind::SqlServer);
    EXPECT_EQ(SqlDialect::KindOf("ACCESS"), DatabaseKind::Access);
    // An unknown name is no error: it gives Other, which has statements of its own below.
    EXPECT_EQ(SqlDialect::KindOf("DB2/LINUXX8664"), DatabaseKind::Other);
}

// One case per database: the batch read after a position, up to a bound, of a composite key.
struct BatchCase {
    DatabaseKind kind;
    const char* quote;
    const char* sql;
    // One entry for each question mark, in order. The flag is false for the position to read after
    // and true for the upper bound; the number is the index of the key column.
    std::vector<KeyParameter> parameters;
};

TEST(SqlDialectTest, TheBatchReadOfACompositeKeyInEachDatabase) {
    // PostgreSQL and SQLite compare the key as one row value, with four parameters. The others
    // spell the order out: after (3, 5) come rows with a > 3, or with a = 3 and b > 5. There a
    // column's value is bound once for each mention, three parameters for the lower bound and five
    // for the upper. SQLite also selects typeof of each key column, ahead of the keys, which
    // shifts the result columns by two.
    const std::vector<BatchCase> cases = {
        {DatabaseKind::PostgreSQL, "\"",
         "SELECT \"a\", \"b\", \"c\" FROM \"s\".\"t\" WHERE (\"a\", \"b\") > (?, ?) AND (\"a\", \"b\") <= (?, ?) "
         "ORDER BY \"a\", \"b\" LIMIT 500",
         {{false, 0}, {false, 1}, {true, 0}, {true, 1}}},
        {DatabaseKind::SQLite, "\"",
         "SELECT typeof(\"a\"), typeof(\"b\"), \"a\", \"b\", \"c\" FROM \"s\".\"t\" WHERE (\"a\", \"b\") > (?, ?) AND "
         "(\"a\", \"b\") <= (?, ?) ORDER BY \"a\", \"b\" LIMIT 500",
         {{false, 0}, {false, 1}, {true, 0}, {true, 1}}},
        {DatabaseKind::SqlServer, "\"",
         "SELECT TOP (500) \"a\", \"b\", \"c\" FROM \"s\".\"t\" WHERE ((\"a\" > ?) OR (\"a\" = ? AND \"b\" > ?)) AND "
         "((\"a\" < ?) OR (\"a\" = ? AND \"b\" < ?) OR (\"a\" = ? AND \"b\" = ?)) ORDER BY \"a\", \"b\"",
         {{false, 0}, {false, 0}, {false, 1}, {true, 0}, {true, 0}, {true, 1}, {true, 0}, {true, 1}}},
        {DatabaseKind::Access, "`",
         "SELECT TOP 500 `a`, `b`, `c` FROM `s`.`t` WHERE ((`a` > ?) OR (`a` = ? AND `b` > ?)) AND ((`a` < ?) OR "
         "(`a` = ? AND `b` < ?) OR (`a` = ? AND `b` = ?)) ORDER BY `a`, `b`",
         {{false, 0}, {false, 0}, {false, 1}, {true, 0}, {true, 0}, {true, 1}, {true, 0}, {true, 1}}},
        {DatabaseKind::Other, "\"",
         "SELECT \"a\", \"b\", \"c\" FROM \"s\".\"t\" WHERE ((\"a\" > ?) OR (\"a\" = ? AND \"b\" > ?)) AND ((\"a\" < ?) "
         "OR (\"a\" = ? AND \"b\" < ?) OR (\"a\" = ? AND \"b\" = ?)) ORDER BY \"a\", \"b\" FETCH FIRST 500 ROWS ONLY",
         {{false, 0}, {false, 0}, {false, 1}, {true, 0}, {true, 0}, {true, 1}, {true, 0}, {true, 1}}},
    };
    for (const BatchCase& c : cases) {
        const SqlDialect dialect(c.kind, c.quote);
        // The two flags ask for the condition after a position and for the one up to a bound; 500
        // is the number of rows.
        const auto batch = dialect.SelectBatch(TableName{"s", "t"}, {"a", "b"}, "c", true, true, 500);
        EXPECT_EQ(batch.sql, c.sql);
        EXPECT_EQ(batch.parameters, c.parameters) << c.sql;
    }
}

TEST(SqlDialectTest, TheFirstBatchAndASingleKeyNeedNoRowValues) {
    const SqlDialect dialect(DatabaseKind::SqlServer, "\"");
    // With neither bound there is no WHERE at all, so the read starts at the lowest key.
    const auto first = dialect.SelectBatch(TableName{"", "t"}, {"id"}, "c", false, false, 10);
    EXPECT_EQ(first.sql, "SELECT TOP (10) \"id\", \"c\" FROM \"t\" ORDER BY \"id\"");
    EXPECT_TRUE(first.parameters.empty());
    // A key of one column is compared directly with <=, even for a database where a composite key
    // has to be spelled out.
    const auto upTo = dialect.SelectBatch(TableName{"", "t"}, {"id"}, "c", false, true, 10);
    EXPECT_EQ(upTo.sql, "SELECT TOP (10) \"id\", \"c\" FROM \"t\" WHERE \"id\" <= ? ORDER BY \"id\"");
    EXPECT_EQ(upTo.parameters, (std::vector<KeyParameter>{{true, 0}}));
}

TEST(SqlDialectTest, TheUpdateHoldsTheRowToTheValueRead) {
    const SqlDialect dialect(DatabaseKind::PostgreSQL, "\"");
    // The parameters are the new value, the keys in order, then the old value. If another program
    // has changed the secret since it was read, the last condition fails and no row is updated, so
    // that change is not overwritten.
    EXPECT_EQ(dialect.UpdateValue(TableName{"", "t"}, {"a", "b"}, "secret"),
              "UPDATE \"t\" SET \"secret\" = ? WHERE \"a\" = ? AND \"b\" = ? AND \"secret\" = ?");
}

TEST(SqlDialectTest, ABatchOfUpdatesInOneStatementHoldsEachRowToTheValueRead) {
    const SqlDialect postgres(DatabaseKind::PostgreSQL, "\"");
    // Each row binds five parameters: its number n, the two keys, the new value and the old one.
    // RETURNING v.n names the rows that were updated, so a number that does not come back marks a
    // row that was gone or no longer held the value read. The casts give the VALUES columns the
    // types of the table's columns, as PostgreSQL would otherwise take untyped parameters there
    // for text.
    EXPECT_EQ(postgres.UpdateRows(TableName{"s", "t"}, {"a", "b"}, {"integer", "character(8)"}, "secret",
                                  "character varying(200)", 2),
              "UPDATE \"s\".\"t\" AS r SET \"secret\" = v.new_value FROM (VALUES (CAST(? AS integer), CAST(? AS integer), "
              "CAST(? AS character(8)), CAST(? AS character varying(200)), CAST(? AS character varying(200))), "
              "(CAST(? AS integer), CAST(? AS integer), CAST(? AS character(8)), CAST(? AS character varying(200)), "
              "CAST(? AS character varying(200)))) AS v(n, k1, k2, new_value, old_value) WHERE r.\"a\" = v.k1 AND "
              "r.\"b\" = v.k2 AND r.\"secret\" = v.old_value RETURNING v.n");
    // Two keys and the three other parameters make 5 a row, so at most 6553 rows fit: 6553 * 5 is
    // 32765, and one more row would pass 32767.
    EXPECT_EQ(postgres.UpdateRowsLimit(2), 32767u / 5);  // ODBC counts parameters in a SQLSMALLINT
    // With these two off, the planner is steered to a nested loop for the join of the VALUES rows
    // with the table.
    EXPECT_EQ(postgres.UpdateRowsSettings(),
              (std::vector<std::string>{"SET enable_hashjoin = off", "SET enable_mergejoin = off"}));
    // Without a type of every column, and elsewhere, the rows are updated one by one.
    EXPECT_EQ(postgres.UpdateRows(TableName{"", "t"}, {"a"}, {""}, "c", "text", 1), "");
    EXPECT_EQ(postgres.UpdateRows(TableName{"", "t"}, {"a"}, {"integer"}, "c", "", 1), "");
    // All types are given here, so the empty statement is due to the database alone.
    EXPECT_EQ(SqlDialect(DatabaseKind::SQLite, "\"").UpdateRows(TableName{"", "t"}, {"a"}, {"integer"}, "c", "text", 1),
              "");
}

TEST(SqlDialectTest, ThePartBoundariesAtAnOffset) {
    // The offset counts the keys skipped: 250 gives the 251st key in order.
    EXPECT_EQ(SqlDialect(DatabaseKind::PostgreSQL, "\"").KeyAtOffset(TableName{"", "t"}, {"id"}, 250),
              "SELECT \"id\" FROM \"t\" ORDER BY \"id\" LIMIT 1 OFFSET 250");
    EXPECT_EQ(SqlDialect(DatabaseKind::SqlServer, "\"").KeyAtOffset(TableName{"", "t"}, {"id"}, 250),
              "SELECT \"id\" FROM \"t\" ORDER BY \"id\" OFFSET 250 ROWS FETCH NEXT 1 ROWS ONLY");
    // Access raises an error for this instead of giving an empty statement, unlike UpdateRows
    // where it does not apply.
    EXPECT_THROW(SqlDialect(DatabaseKind::Access, "`").KeyAtOffset(TableName{"", "t"}, {"id"}, 1), RekeyError);
}

TEST(SqlDialectTest, TheProgressTableHasTypesOfEachDatabase) {
    const std::string postgres = SqlDialect(DatabaseKind::PostgreSQL, "\"").CreateProgressTable();
    EXPECT_NE(postgres.find("\"last_key\" TEXT"), std::string::npos) << postgres;
    EXPECT_NE(postgres.find("PRIMARY KEY (\"run\", \"part\")"), std::string::npos) << postgres;
    const std::string server = SqlDialect(DatabaseKind::SqlServer, "\"").CreateProgressTable();
    EXPECT_NE(server.find("\"last_key\" NVARCHAR(MAX)"), std::string::npos) << server;
    // SQL Server does not allow an NVARCHAR(MAX) column in an index key, so a column that is to be
    // part of a primary key needs a bounded length, unlike last_key.
    EXPECT_NE(server.find("\"run\" NVARCHAR(400) NOT NULL"), std::string::npos) << server;
    const std::string access = SqlDialect(DatabaseKind::Access, "`").CreateProgressTable();
    EXPECT_NE(access.find("`last_key` LONGTEXT"), std::string::npos) << access;
    EXPECT_NE(access.find("`visited` INTEGER NOT NULL"), std::string::npos) << access;
    // The lock of a batch is a compare-and-set on the claim and the version.
    EXPECT_EQ(SqlDialect(DatabaseKind::PostgreSQL, "\"").LockPart(),
              "UPDATE \"velmora_rekey_progress\" SET \"version\" = \"version\" + 1, \"beat_at\" = ? WHERE \"run\" = ? "
              "AND \"part\" = ? AND \"claim\" = ? AND \"version\" = ?");
}

TEST(SqlDialectTest, ConflictsAreToldBySqlStateAndNativeCodeNotByMessage) {
    const SqlDialect postgres(DatabaseKind::PostgreSQL, "\"");
    // SQLSTATE 40001 is a serialization failure and 40P01 a deadlock; in both the transaction can
    // be run again.
    EXPECT_TRUE(postgres.IsConflict("40001", 7));
    EXPECT_TRUE(postgres.IsConflict("40P01", 7));
    EXPECT_FALSE(postgres.IsConflict("42P01", 40001));  // a missing table, whatever its native code
    EXPECT_TRUE(postgres.IsDuplicateKey("23505", 0));
    const SqlDialect sqlite(DatabaseKind::SQLite, "\"");
    EXPECT_TRUE(sqlite.IsConflict("HY000", 5));     // SQLITE_BUSY
    // An extended SQLite code keeps the primary one in its low byte: 517 is 2 * 256 + 5, so it
    // counts as busy like 5.
    EXPECT_TRUE(sqlite.IsConflict("HY000", 517));   // SQLITE_BUSY_SNAPSHOT
    EXPECT_TRUE(sqlite.IsConflict("HY000", 6));     // SQLITE_LOCKED
    EXPECT_FALSE(sqlite.IsConflict("HY000", 1));    // an error in the statement
    // The state alone would mean a conflict, but for SQLite the native code decides, and 19 is a
    // constraint failure.
    EXPECT_FALSE(sqlite.IsConflict("40001", 19));   // SQLite sends no SQLSTATE of its own
    // 1555 is 6 * 256 + 19, the extended code for a primary key constraint.
    EXPECT_TRUE(sqlite.IsDuplicateKey("HY000", 1555));
}

TEST(RowKeyTest, PositionsHoldEveryKindExactly) {
    // The values are ones that a careless encoding would lose: both ends of the 64-bit range, a
    // comma and a quote inside a text, bytes outside ASCII, a NUL, and an empty text, which must
    // not turn into no value.
    const std::vector<velmora::rekey::RowKey> keys = {
        {SqlValue::Integer(INT64_MIN)},
        {SqlValue::Integer(INT64_MAX), SqlValue::Text("a,b\"c")},
        {SqlValue::Text(std::string(300, 'x') + "\xC3\xA9")},
        {SqlValue::Binary(std::string("\0\xFF,", 3))},
        {SqlValue::Text("")},
    };
    for (const auto& key : keys) {
        const std::string text = velmora::rekey::EncodeKey(key);
        // A position uses only hex digits, the kind letters i, t and b, and the comma. A comma or
        // quote within a value therefore never appears as itself and cannot be taken for a
        // separator.
        EXPECT_EQ(text.find_first_not_of("0123456789abcdefitb,"), std::string::npos) << text;
        EXPECT_EQ(velmora::rekey::DecodeKey(text), key) << text;
    }
    // One defect each: no value, an unknown kind letter, half a hex pair, nothing after the comma,
    // a character that is not a hex digit, and the hex of two minus signs, which is no integer.
    for (const char* damaged : {"", "x31", "i3", "i31,", "t3g", "i2d2d"}) {
        EXPECT_THROW(velmora::rekey::DecodeKey(damaged), RekeyError) << damaged;
    }
    EXPECT_EQ(velmora::rekey::ShowKey({SqlValue::Integer(7), SqlValue::Binary("\x01")}), "(7, 0x01)");
}

TEST(NamesTest, NameListsSplitOutsideQuotes) {
    using velmora::rekey::SplitNames;
    // The last argument is the option that the names come from.
    EXPECT_EQ(SplitNames("sales.orders", '.', "--table"), (std::vector<std::string>{"sales", "orders"}));
    // The dot inside quotes belongs to the name, and a doubled quote stands for one.
    EXPECT_EQ(SplitNames("\"my.schema\".\"a \"\"b\"\"\"", '.', "--table"),
              (std::vector<std::string>{"my.schema", "a \"b\""}));
    EXPECT_EQ(SplitNames("a, b ,c", ',', "--key-column"), (std::vector<std::string>{"a", "b", "c"}));
    for (const char* bad : {"", "a..b", "\"open", "\"a\"b", "a,"}) {
        // Only "a," is split at the comma; the others are split at the dot. For the empty string
        // the first comparison already fails, so the character after its terminator is not read.
        EXPECT_THROW(SplitNames(bad, bad[0] == 'a' && bad[1] == ',' ? ',' : '.', "--table"), RekeyError) << bad;
    }
}

TEST(ConnectTest, SqliteIsToldNotToMakeADatabase) {
    using velmora::rekey::WithoutCreating;
    EXPECT_EQ(WithoutCreating("Driver=SQLite3;Database=/x.db"), "Driver=SQLite3;Database=/x.db;NoCreat=1");
    // The driver's name is recognised in any case and within braces, and a semicolon already at
    // the end is not doubled.
    EXPECT_EQ(WithoutCreating("DRIVER={SQLite3 ODBC};Database=a;"), "DRIVER={SQLite3 ODBC};Database=a;NoCreat=1");
    // A NoCreat that the user gave is left as it is, even when it is 0.
    EXPECT_EQ(WithoutCreating("Driver=SQLite3;Database=a;NoCreat=0"), "Driver=SQLite3;Database=a;NoCreat=0");
    EXPECT_EQ(WithoutCreating("Driver=PostgreSQL;Database=sqlite"), "Driver=PostgreSQL;Database=sqlite");
    // The braces make the semicolon part of the password, so the Driver=SQLite after it is not an
    // attribute. A plain search for the word would change this string and the one before it.
    EXPECT_EQ(WithoutCreating("Driver={x};Pwd={a;Driver=SQLite}"), "Driver={x};Pwd={a;Driver=SQLite}");
}

}  // namespace
