// One connection of a database run and what every step of the run does with it: open it
// (never making a database), run a transaction again after a conflict with another one, and
// walk a part of the table a batch at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rekey/Odbc.h"
#include "rekey/ProgressTable.h"
#include "rekey/RowKey.h"
#include "rekey/SqlDialect.h"
#include "rekey/TableReader.h"
#include "rekey/TableTarget.h"

namespace velmora::rekey {

struct Session {
    std::unique_ptr<OdbcConnection> connection;
    std::unique_ptr<SqlDialect> dialect;
};

// Connects in manual-commit mode; a connection that fails is BadInput (nothing written).
Session OpenSession(const std::string& connect);

// A database failure as the user sees it (RekeyError, Database).
[[noreturn]] void DatabaseFailure(const OdbcError& error);

inline constexpr int kConflictAttempts = 50;

// Runs `work` (one transaction) again after a conflict with another transaction, a few
// times, rolled back before each try; any other failure passes on.
template <typename Work>
void WithRetries(OdbcConnection& connection, const SqlDialect& dialect, Work work) {
    for (int attempt = 1;; ++attempt) {
        try {
            work();
            return;
        } catch (const OdbcError& error) {
            connection.Rollback();
            if (attempt >= kConflictAttempts || !dialect.IsConflict(error.sqlState(), error.nativeCode())) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * std::min(attempt, 40)));
        }
    }
}

// The rows after `from` up to `high` (none: the whole key range) a batch at a time, each
// given to `visit`; each batch is a read transaction of its own.
template <typename Visit>
void WalkRows(Session& session, const TableTarget& target, uint32_t batch, const std::optional<RowKey>& from,
              const std::optional<RowKey>& high, Visit visit) {
    TableReader reader(*session.connection, *session.dialect, target, batch, high);
    std::vector<TableRow> rows;
    std::optional<RowKey> after = from;
    for (;;) {
        WithRetries(*session.connection, *session.dialect, [&] { reader.Read(after, rows); });
        for (const TableRow& row : rows) visit(row);
        session.connection->Rollback();  // ends the read transaction
        if (rows.size() < batch) break;
        after = rows.back().key;
    }
}

// Where a part's walk goes on: after its last key done, or after its lower bound.
inline std::optional<RowKey> StartOf(const PartRecord& part) { return part.last ? part.last : part.low; }

}  // namespace velmora::rekey
