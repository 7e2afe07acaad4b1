// The database's own cost of a re-keying, for bench/rekey_postgres.py: the same batches as
// velmora rekey (SELECT the next --batch rows by key; UPDATE each where it still holds the
// value read; the progress row; COMMIT), through the same ODBC layer, but writing every
// value back as it was read: no cipher, no codec, no checks.
//
//   velmora_rekey_baseline CONNECT TABLE COLUMN KEY_COLUMN BATCH
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rekey/Odbc.h"

using velmora::rekey::OdbcConnection;
using velmora::rekey::OdbcError;
using velmora::rekey::OdbcStatement;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: velmora_rekey_baseline CONNECT TABLE COLUMN KEY_COLUMN BATCH\n");
        return 2;
    }
    const std::string table = argv[2], column = argv[3], key = argv[4];
    const long batch = std::atol(argv[5]);
    try {
        OdbcConnection connection(argv[1]);
        connection.Execute("CREATE TABLE IF NOT EXISTS baseline_progress (part INTEGER PRIMARY KEY, last_key BIGINT)");
        connection.Execute("DELETE FROM baseline_progress");
        connection.Execute("INSERT INTO baseline_progress VALUES (0, NULL)");
        connection.SetAutoCommit(false);
        OdbcStatement select(connection, "SELECT " + key + ", " + column + " FROM " + table + " WHERE " + key +
                                             " > ? ORDER BY " + key + " LIMIT " + std::to_string(batch));
        OdbcStatement update(connection, "UPDATE " + table + " SET " + column + " = ? WHERE " + key + " = ? AND " +
                                             column + " = ?");
        OdbcStatement progress(connection, "UPDATE baseline_progress SET last_key = ? WHERE part = 0");
        int64_t after = -2147483647, rowKey = 0;  // below every key of the benchmark table
        std::vector<std::pair<int64_t, std::string>> rows;
        std::string text, value;
        long updated = 0;
        for (;;) {
            rows.clear();
            select.BindInteger(1, after);
            select.Execute();
            while (select.Fetch()) {
                select.GetText(1, text);
                if (select.GetText(2, value)) rows.emplace_back(std::stoll(text), value);
                after = std::stoll(text);
            }
            select.CloseCursor();
            for (const auto& row : rows) {
                rowKey = row.first;
                update.BindText(1, row.second);
                update.BindInteger(2, rowKey);
                update.BindText(3, row.second);
                update.Execute();
                updated += static_cast<long>(update.RowCount());
            }
            progress.BindInteger(1, after);
            progress.Execute();
            connection.Commit();
            if (rows.size() < static_cast<size_t>(batch)) break;
        }
        std::printf("%ld\n", updated);
    } catch (const OdbcError& error) {
        std::fprintf(stderr, "velmora_rekey_baseline: %s\n", error.what());
        return 1;
    }
    return 0;
}
