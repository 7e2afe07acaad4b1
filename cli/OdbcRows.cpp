/*
 * Walks a table in key order through ODBC, either to classify its stored values or to replace them
 * with values enciphered under a new key. Both entry points probe the key type and SQL dialect,
 * then read through BatchReader, which starts each batch after the last key of the one before.
 * Re-keying takes the recorded parts or splits the key range, scans the unfinished ones, records
 * new ones, and only then starts a thread per part. Each thread commits its updates together with
 * its progress row, so a later run can go on from there. Without VELMORA_WITH_ODBC both entry
 * points only refuse.
 */
#include "cli/OdbcRows.h"

#include "cli/CliError.h"

#ifndef VELMORA_WITH_ODBC

namespace velmora::cli {

// Defined in this build too, so that callers link either way and the user gets a bad-input status
// with a reason.
int ScanDatabase(const Options&, const ServiceKey&, text::CodePageConverter&) {
    throw CliError(kExitBadInput, "this velmora was built without ODBC, so it has no --connect");
}

int RekeyDatabase(const Options&, const RekeyKeys&, text::CodePageConverter&) {
    throw CliError(kExitBadInput, "this velmora was built without ODBC, so it has no --connect");
}

}  // namespace velmora::cli

#else

#include <atomic>
#include <chrono>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/Odbc.h"
#include "cli/Platform.h"

namespace velmora::cli {

namespace {

const char kProgressTable[] = "velmora_rekey_progress";

// One part of the key range: keys above `low` (none: from the first) up to `high`
// (none: to the last), and the last key done in it.
struct Part {
    // Index from 0; together with the run's name it picks the part's row in the progress table.
    int number = 0;
    // `low` is exclusive and `high` inclusive, so two neighbouring parts can share one boundary
    // key without both reading its row. Where `last` is set, reading starts after it instead of
    // after `low`.
    std::optional<std::string> low, high, last;
    bool finished = false;
};

// The key stays text even when the column is an integer; it is parsed only for binding. A value of
// none is SQL NULL, which is counted but never enciphered.
struct Row {
    std::string key;
    std::optional<std::string> value;
};

// What every connection of a run shares.
struct Target {
    explicit Target(const Options& o) : options(o) {}
    // A reference, so the options must outlive the Target. The workers read the Target at the same
    // time without a lock, so it must not change once they have started.
    const Options& options;
    // Decides whether keys are bound as numbers or as text; set by DescribeTarget before the first
    // BatchReader is built.
    bool integerKey = false;
    bool topSyntax = false;  // SELECT TOP n (SQL Server, Access) rather than LIMIT n
    // OFFSET n ROWS FETCH NEXT rather than LIMIT 1 OFFSET n, used to find the part boundaries.
    // Access has topSyntax without this.
    bool offsetFetch = false;
    // Stays empty during a scan, which records no progress.
    std::string run;         // the run's name in the progress table
};

std::string Str(const std::optional<std::string>& s) { return s ? *s : std::string(); }

[[noreturn]] void DatabaseFailure(const OdbcError& error) {
    throw CliError(kExitInternal, std::string("database: ") + error.what());
}

// A transaction turned away for a conflict with another one, worth running again:
// SQLite's busy and locked, serialization failures and deadlocks (SQLSTATE 40001, 40P01).
bool IsConflict(const OdbcError& error) {
    // OdbcError carries nothing but its text, so the SQLSTATE or the driver's wording has to be
    // found in the message.
    const std::string what = error.what();
    for (const char* sign : {"database is locked", "database table is locked", "SQLITE_BUSY", "40001", "40P01"})
        if (what.find(sign) != std::string::npos) return true;
    return false;
}

// Other types, SQL_NUMERIC and SQL_DECIMAL among them, have their keys bound as text.
bool IsIntegerType(SQLSMALLINT type) {
    return type == SQL_INTEGER || type == SQL_SMALLINT || type == SQL_TINYINT || type == SQL_BIGINT;
}

// A failure here is reported as bad input, not as an internal error, because the connection string
// comes from the command line.
void Connect(const Options& options, std::unique_ptr<OdbcConnection>& connection) {
    try {
        connection = std::make_unique<OdbcConnection>(*options.connect);
    } catch (const OdbcError& error) {
        throw CliError(kExitBadInput, std::string(error.what()) + " (check --connect)");
    }
}

void DescribeTarget(OdbcConnection& connection, Target& target) {
    const Options& o = target.options;
    const std::string& dbms = connection.dbmsName();
    target.topSyntax = dbms.find("SQL Server") != std::string::npos || dbms.find("ACCESS") != std::string::npos;
    target.offsetFetch = dbms.find("SQL Server") != std::string::npos;
    try {
        // WHERE 1 = 0 returns no rows but still makes the database resolve the table and both
        // columns, so a wrong name is refused here as bad input, and the key column's type can be
        // asked for.
        OdbcStatement probe(connection, "SELECT " + *o.keyColumn + ", " + o.column + " FROM " + o.table + " WHERE 1 = 0");
        probe.Execute();
        target.integerKey = IsIntegerType(probe.ColumnType(1));
    } catch (const OdbcError& error) {
        throw CliError(kExitBadInput, std::string("cannot read ") + o.table + "." + o.column + " by " + *o.keyColumn +
                                          ": " + error.what());
    }
}

// Reads the next batch of a part after `after` into `rows`.
class BatchReader {
public:
    // Prepares two statements, because a part without a lower bound has no key to compare with in
    // its first batch. With a batch of 500 and an upper bound, the second reads "SELECT TOP 500 k,
    // c FROM t WHERE k > ? AND k <= ? ORDER BY k", or the same without TOP and with LIMIT 500 at
    // the end.
    BatchReader(OdbcConnection& connection, const Target& target, const Part& part) {
        const Options& o = target.options;
        // Must be set before Where is called, which adds the upper bound only when this is true.
        m_hasHigh = part.high.has_value();
        std::string select = "SELECT ";
        if (target.topSyntax) select += "TOP " + std::to_string(o.batch) + " ";
        select += *o.keyColumn + ", " + o.column + " FROM " + o.table;
        m_first = std::make_unique<OdbcStatement>(
            connection, select + Where(target, false) + " ORDER BY " + *o.keyColumn + Limit(target));
        m_next = std::make_unique<OdbcStatement>(
            connection, select + Where(target, true) + " ORDER BY " + *o.keyColumn + Limit(target));
        // Must be set before SetKey, which parses the number only for integer keys.
        m_integerKey = target.integerKey;
        if (part.high) SetKey(m_highText, m_highInt, *part.high);
    }

    // Goes on by key comparison, not by offset, so rows added or deleted behind `after` do not
    // shift the next batch. The comparison is strict, so the key has to be unique: further rows
    // with the same key as the last one of a full batch would not be read.
    void Read(const std::optional<std::string>& after, std::vector<Row>& rows) {
        rows.clear();
        OdbcStatement& statement = after ? *m_next : *m_first;
        // Placeholders are numbered in the order Where writes them: the lower bound first if there
        // is one, then the upper.
        int index = 1;
        if (after) {
            SetKey(m_afterText, m_afterInt, *after);
            Bind(statement, index++, m_afterText, m_afterInt);
        }
        if (m_hasHigh) Bind(statement, index++, m_highText, m_highInt);
        try {
            statement.Execute();
            while (statement.Fetch()) {
                Row row;
                statement.GetText(1, row.key);
                std::string value;
                if (statement.GetText(2, value)) row.value = std::move(value);
                rows.push_back(std::move(row));
            }
        } catch (...) {
            // The cursor is closed on failure too, so that the same statement can be executed
            // again when the batch is retried.
            statement.CloseCursor();
            throw;
        }
        statement.CloseCursor();
    }

private:
    std::string Where(const Target& target, bool after) {
        std::string where;
        const std::string& k = *target.options.keyColumn;
        if (after) where = " WHERE " + k + " > ?";
        if (m_hasHigh) where += (after ? " AND " : " WHERE ") + k + " <= ?";
        return where;
    }
    static std::string Limit(const Target& target) {
        return target.topSyntax ? "" : " LIMIT " + std::to_string(target.options.batch);
    }
    void SetKey(std::string& text, int64_t& number, const std::string& key) {
        text = key;
        if (m_integerKey) number = std::stoll(key);
    }
    void Bind(OdbcStatement& statement, int index, const std::string& text, const int64_t& number) {
        if (m_integerKey) statement.BindInteger(index, number);
        else statement.BindText(index, text);
    }

    std::unique_ptr<OdbcStatement> m_first, m_next;
    bool m_hasHigh = false;
    bool m_integerKey = false;
    // Members rather than locals because bound values are taken by reference and must live until
    // Execute.
    std::string m_afterText, m_highText;
    int64_t m_afterInt = 0, m_highInt = 0;
};

// Reads every row of a part not yet done and classifies it: scan, and rekey's check.
void ScanPart(OdbcConnection& connection, const Target& target, const Part& part, const ServiceKey& key,
              text::CodePageConverter& converter, RowTally& tally) {
    BatchReader reader(connection, target, part);
    StoredValueReader values(key, converter);
    std::vector<Row> rows;
    // A part resumed from an earlier run starts after its last recorded key; rows up to there
    // already hold values under the new key and would not read properly under the old one.
    std::optional<std::string> after = part.last ? part.last : part.low;
    std::string text;
    const WipedText wipeText(text);
    for (;;) {
        reader.Read(after, rows);
        for (const Row& row : rows) {
            if (!row.value) ++tally.nulls;
            else tally.Add(values.Read(*row.value, text), row.key);
        }
        connection.Rollback();  // ends the read transaction
        // A short batch means the end of the part. When the row count is a multiple of the batch
        // size, one more read is needed: 1000 rows at 500 a batch take three reads, the last one
        // empty.
        if (rows.size() < target.options.batch) break;
        after = rows.back().key;
    }
}

bool ProgressTableExists(OdbcConnection& connection) {
    // Any failure of this query counts as "no table".
    const bool exists = connection.Execute(std::string("SELECT run FROM ") + kProgressTable + " WHERE 1 = 0", true);
    // Needed after a failed query as well: some databases, PostgreSQL for one, refuse further
    // statements in a transaction until it is rolled back.
    connection.Rollback();
    return exists;
}

void CreateProgressTable(OdbcConnection& connection) {
    // The primary key lets many runs share the table and keeps a second process from recording the
    // same part of the same run.
    connection.Execute(std::string("CREATE TABLE ") + kProgressTable +
                       " (run VARCHAR(200) NOT NULL, part INTEGER NOT NULL, parts INTEGER NOT NULL,"
                       " low_key VARCHAR(255), high_key VARCHAR(255), last_key VARCHAR(255),"
                       " finished INTEGER NOT NULL, PRIMARY KEY (run, part))");
    connection.Commit();
}

std::vector<Part> LoadParts(OdbcConnection& connection, const Target& target) {
    std::vector<Part> parts;
    OdbcStatement select(connection, std::string("SELECT part, parts, low_key, high_key, last_key, finished FROM ") +
                                         kProgressTable + " WHERE run = ? ORDER BY part");
    select.BindText(1, target.run);
    select.Execute();
    std::string text;
    uint32_t recordedParts = 0;
    while (select.Fetch()) {
        Part part;
        select.GetText(1, text);
        part.number = std::stoi(text);
        select.GetText(2, text);
        recordedParts = static_cast<uint32_t>(std::stoul(text));
        if (select.GetText(3, text)) part.low = text;
        if (select.GetText(4, text)) part.high = text;
        if (select.GetText(5, text)) part.last = text;
        select.GetText(6, text);
        part.finished = text == "1";
        parts.push_back(part);
    }
    select.CloseCursor();
    connection.Rollback();
    // The boundaries were fixed when the run began and each last key belongs to one of those
    // parts, so another number of jobs cannot be mapped onto them. An empty result means the run
    // is new and passes.
    if (!parts.empty() && recordedParts != target.options.jobs) {
        throw CliError(kExitBadInput, "this re-keying of " + target.options.table + "." + target.options.column +
                                          " was started with --jobs " + std::to_string(recordedParts) +
                                          "; go on with --jobs " + std::to_string(recordedParts));
    }
    return parts;
}

// The split of the key range into parts of about equal row counts.
std::vector<Part> SplitParts(OdbcConnection& connection, const Target& target) {
    const Options& o = target.options;
    std::vector<Part> parts(o.jobs);
    for (uint32_t i = 0; i < o.jobs; ++i) parts[i].number = static_cast<int>(i);
    if (o.jobs == 1) return parts;
    const std::string& dbms = connection.dbmsName();
    if (dbms.find("SQLite") != std::string::npos || dbms.find("ACCESS") != std::string::npos) {
        // One writer at a time: parts would only wait for each other's locks.
        throw CliError(kExitBadInput, dbms + " takes one writer at a time; re-key it with --jobs 1");
    }
    if (target.topSyntax && !target.offsetFetch) throw CliError(kExitBadInput, "--jobs needs a database with OFFSET");
    std::string text;
    uint64_t count = 0;
    {
        OdbcStatement statement(connection, "SELECT COUNT(*) FROM " + o.table);
        statement.Execute();
        if (statement.Fetch()) statement.GetText(1, text);
        count = std::stoull(text);
        statement.CloseCursor();
    }
    std::optional<std::string> previous;
    for (uint32_t i = 1; i < o.jobs; ++i) {
        // With 10 rows and 4 jobs the offsets are 2, 5 and 7. The key at each offset closes one
        // part and opens the next, which gives parts of 3, 3, 2 and 2 rows.
        const uint64_t offset = count * i / o.jobs;
        std::string sql = "SELECT " + *o.keyColumn + " FROM " + o.table + " ORDER BY " + *o.keyColumn;
        sql += target.offsetFetch ? " OFFSET " + std::to_string(offset) + " ROWS FETCH NEXT 1 ROWS ONLY"
                                  : " LIMIT 1 OFFSET " + std::to_string(offset);
        OdbcStatement statement(connection, sql);
        statement.Execute();
        std::optional<std::string> boundary;
        if (statement.Fetch() && statement.GetText(1, text)) boundary = text;
        statement.CloseCursor();
        // If no key is found at the offset, say because rows were deleted since the count, the
        // previous boundary is used again. The part between the two then asks for k > b AND k <= b
        // and is empty.
        if (!boundary) boundary = previous;
        parts[i - 1].high = boundary;
        parts[i].low = boundary;
        previous = boundary;
    }
    connection.Rollback();
    return parts;
}

void InsertParts(OdbcConnection& connection, const Target& target, const std::vector<Part>& parts) {
    for (const Part& part : parts) {
        // A missing bound is written as a literal NULL, not as a parameter, so the number of
        // placeholders varies and the later ones are numbered by `index`.
        std::string sql = std::string("INSERT INTO ") + kProgressTable +
                          " (run, part, parts, low_key, high_key, last_key, finished) VALUES (?, ?, ?, " +
                          (part.low ? "?" : "NULL") + ", " + (part.high ? "?" : "NULL") + ", NULL, 0)";
        OdbcStatement insert(connection, sql);
        const int64_t number = part.number, count = target.options.jobs;
        insert.BindText(1, target.run);
        insert.BindInteger(2, number);
        insert.BindInteger(3, count);
        int index = 4;
        if (part.low) insert.BindText(index++, *part.low);
        if (part.high) insert.BindText(index++, *part.high);
        insert.Execute();
    }
    // One commit for all parts: a run stopped before it leaves no rows, and the next start splits
    // the range afresh instead of finding half a split.
    connection.Commit();
}

// The run's name: the table, the column and a check value of each key (its first block
// of a fixed text enciphered, shortened), so that a run with other keys is another run.
std::string RunName(const Options& options, const RekeyKeys& keys) {
    // Progress is found again only by this exact name. Changing the text or the shortened length
    // would make a half-done run look like a new one.
    const std::string probe = "velmora rekey id";
    return options.table + "." + options.column + " " + EncryptText(keys.from, probe).substr(0, 10) + " " +
           EncryptText(keys.to, probe).substr(0, 10);
}

// Re-keys one part, batch by batch, each batch one transaction with its progress.
void RekeyPart(const Target& target, Part part, const RekeyKeys& keys, uint32_t codePage, RowTally& tally,
               std::atomic<uint64_t>& done) {
    const Options& o = target.options;
    // Connection, converter and statements are the worker's own; it shares only the read-only
    // target and keys and the atomic counter.
    std::unique_ptr<OdbcConnection> connection;
    Connect(o, connection);
    connection->SetAutoCommit(false);
    text::CodePageConverter converter(codePage);
    StoredValueReader values(keys.from, converter);
    BatchReader reader(*connection, target, part);
    const std::string updateSql = "UPDATE " + o.table + " SET " + o.column + " = ? WHERE " + *o.keyColumn + " = ? AND " +
                                  o.column + " = ?";
    OdbcStatement update(*connection, updateSql);
    OdbcStatement progress(*connection, std::string("UPDATE ") + kProgressTable +
                                            " SET last_key = ?, finished = ? WHERE run = ? AND part = ?");
    std::vector<Row> rows;
    std::optional<std::string> after = part.last ? part.last : part.low;
    // Declared outside the batch because the statements bind them by reference and read them at
    // Execute.
    std::string text, newValue, key, oldValue, lastKey;
    const WipedText wipeText(text);
    int64_t keyNumber = 0, finished = 0, partNumber = part.number;
    // One batch: read, re-key, verify, update, record the progress, commit. A batch that
    // the database turns away for a conflict with another transaction (a lock, a
    // serialization failure, a deadlock) is rolled back whole and run again.
    auto runBatch = [&](RowTally& batch) {
        reader.Read(after, rows);
        for (const Row& row : rows) {
            if (!row.value) {
                ++batch.nulls;
                continue;
            }
            const ValueClass valueClass = values.Read(*row.value, text);
            // Reached only for rows let through by --allow-implausible or changed since the scan;
            // they keep their stored value and are counted by class.
            if (valueClass != ValueClass::Plausible) {
                batch.Add(valueClass, row.key);
                continue;
            }
            ++batch.plausible;
            // Done before the dry-run test, so a dry run also meets values that cannot be
            // enciphered under the new key.
            newValue = EncryptVerified(keys.to, text);
            if (o.dryRun) {
                ++batch.rekeyed;
                continue;
            }
            key = row.key;
            oldValue = *row.value;
            update.BindText(1, newValue);
            if (target.integerKey) {
                keyNumber = std::stoll(key);
                update.BindInteger(2, keyNumber);
            } else {
                update.BindText(2, key);
            }
            update.BindText(3, oldValue);
            update.Execute();
            // The WHERE clause repeats the value read, so a row that was changed or deleted since
            // then matches nothing; it is reported by key, not overwritten.
            if (update.RowCount() == 1) {
                ++batch.rekeyed;
            } else {
                ++batch.changed;
                batch.changedKeys.push_back(row.key);
            }
        }
        const bool last = rows.size() < o.batch;
        // An empty batch keeps the previous position, so the progress row does not lose the last
        // key when the final read finds nothing.
        const std::optional<std::string> next = rows.empty() ? after : std::optional<std::string>(rows.back().key);
        if (o.dryRun) {
            connection->Rollback();
        } else {
            lastKey = Str(next);
            // Recorded in the same transaction as the last updates, so a part is marked finished
            // only if they are committed.
            finished = last ? 1 : 0;
            progress.BindText(1, lastKey);
            progress.BindInteger(2, finished);
            progress.BindText(3, target.run);
            progress.BindInteger(4, partNumber);
            progress.Execute();
            // Without its progress row the batch must not be committed, or a later run would
            // re-key these rows again.
            if (progress.RowCount() != 1) throw OdbcError("the progress row of this run is missing");
            connection->Commit();
        }
        // Moved only after the commit. If anything before it throws, the retry reads the same
        // batch again.
        after = next;
        return last;
    };
    try {
        for (;;) {
            RowTally batch;
            bool last = false;
            for (int attempt = 1;; ++attempt) {
                try {
                    // Starts from zero on each attempt, so rows counted in a rolled-back attempt
                    // are not counted twice.
                    batch = RowTally();
                    last = runBatch(batch);
                    break;
                } catch (const OdbcError& error) {
                    connection->Rollback();
                    if (attempt >= 100 || !IsConflict(error)) throw;
                    // The wait grows by 5 ms per attempt up to 100 ms from the 20th on; the 100th
                    // conflict is passed on as a failure.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5 * std::min(attempt, 20)));
                }
            }
            tally.Merge(batch);
            done += rows.size();
            if (last) break;
        }
    } catch (const OdbcError& error) {
        connection->Rollback();
        DatabaseFailure(error);
    } catch (...) {
        connection->Rollback();
        throw;
    }
}

// Expects every line of the report, the last one included, to end with a newline, since the search
// goes on from the newline found. An empty report writes nothing.
void WriteReport(const std::string& report) {
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find('\n', at);
        WriteErrorLine(report.substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace

int ScanDatabase(const Options& options, const ServiceKey& key, text::CodePageConverter& converter) {
    std::unique_ptr<OdbcConnection> connection;
    Connect(options, connection);
    Target target(options);
    RowTally tally;
    try {
        connection->SetAutoCommit(false);
        DescribeTarget(*connection, target);
        // A Part without bounds covers the whole table, so a scan runs on this one connection
        // whatever --jobs says.
        ScanPart(*connection, target, Part{}, key, converter, tally);
    } catch (const OdbcError& error) {
        DatabaseFailure(error);
    }
    WriteOutput(ScanReport(tally));
    FlushOutput();
    return tally.refused() > 0 ? kExitRowsLeft : kExitSuccess;
}

int RekeyDatabase(const Options& options, const RekeyKeys& keys, text::CodePageConverter& converter) {
    std::unique_ptr<OdbcConnection> connection;
    Connect(options, connection);
    Target target(options);
    target.run = RunName(options, keys);
    std::vector<Part> parts;
    RowTally check;
    try {
        DescribeTarget(*connection, target);
        connection->SetAutoCommit(false);
        const bool exists = ProgressTableExists(*connection);
        if (exists) parts = LoadParts(*connection, target);
        const bool started = !parts.empty();
        if (!started) parts = SplitParts(*connection, target);
        bool all = true;
        for (const Part& part : parts) all = all && part.finished;
        // Freshly split parts are never finished, so this holds only for a run recorded as
        // complete.
        if (all) {
            WriteErrorLine("rekey: " + options.table + "." + options.column +
                           " was re-keyed with these keys already (see " + kProgressTable + "); nothing to do");
            return kExitSuccess;
        }
        // Only unfinished parts are checked, each from its last recorded key, because the rows
        // before it are already under the new key.
        for (const Part& part : parts)
            if (!part.finished) ScanPart(*connection, target, part, keys.from, converter, check);
        if (check.refused() > 0 && !options.allowImplausible) RefuseImplausible(check);
        // Comes after the check, so a refused run leaves nothing in the database. The table may
        // exist without rows for this run, from another run or a stop just before InsertParts;
        // then only the rows are added.
        if (!options.dryRun && !started) {
            if (!exists) CreateProgressTable(*connection);
            InsertParts(*connection, target, parts);
        }
    } catch (const OdbcError& error) {
        DatabaseFailure(error);
    }
    // Ends this thread's session before the workers open theirs.
    connection.reset();

    // Sized before the threads start, so each worker writes only its own element and nothing is
    // reallocated under it.
    std::vector<RowTally> tallies(parts.size());
    std::vector<std::exception_ptr> failures(parts.size());
    std::atomic<uint64_t> done{0};
    std::atomic<size_t> remaining{parts.size()};
    ProgressDisplay progress(check.rows());
    auto work = [&](size_t i) {
        try {
            if (!parts[i].finished) RekeyPart(target, parts[i], keys, converter.codePage(), tallies[i], done);
        } catch (...) {
            // An exception that left the thread function would end the process, so it is kept here
            // and raised again after the join.
            failures[i] = std::current_exception();
        }
        // Counted down on failure too; otherwise the waiting loop below would not end.
        --remaining;
    };
    std::vector<std::thread> workers;
    for (size_t i = 0; i < parts.size(); ++i) workers.emplace_back(work, i);
    while (remaining > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        progress.Update(done);
    }
    for (std::thread& worker : workers) worker.join();
    progress.Update(done);
    progress.Finish();
    RowTally tally;
    for (const RowTally& part : tallies) tally.Merge(part);
    // Other parts may have committed batches although one failed, so the report is written before
    // the failure goes on. If several failed, the one of the lowest part is raised.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            WriteReport(RekeyReport(tally, options.dryRun));
            std::rethrow_exception(failure);
        }
    }
    WriteReport(RekeyReport(tally, options.dryRun));
    return tally.refused() > 0 || tally.changed > 0 ? kExitRowsLeft : kExitSuccess;
}

}  // namespace velmora::cli

#endif
