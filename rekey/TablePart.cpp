/*
 * Walks the parts of a re-keying run on worker threads, each part through a PartWalker with a
 * session of its own. A batch locks the part's progress row, reads the next rows, writes their new
 * ciphertexts, records the progress and commits, so that values and progress are kept or lost
 * together. WalkParts lists the parts, hands them out through an atomic index and gathers tallies
 * and exceptions in one slot per part. The threads share the PartWalk, whose stop flag ends the
 * other walks between batches.
 */
#ifdef VELMORA_WITH_ODBC

#include "rekey/TablePart.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "rekey/RekeyError.h"
#include "rekey/TableSession.h"

namespace velmora::rekey {

namespace {

// One part's walk: lock, read, write, record, commit, a batch at a time.
class PartWalker {
public:
    // Members are initialised in their declared order, which matters here: the progress table, the
    // reader and the statements use the connection in m_session. An empty SQL text from UpdateRows
    // for one row means that rows are written one by one, and m_rowsLimit is 0. Otherwise the
    // smaller limit counts: a dialect limit of 500 with a batch of 200 gives 200.
    PartWalker(PartWalk& walk, const PartRecord& part)
        : m_walk(walk),
          m_target(walk.target),
          m_session(OpenSession(walk.options.connect)),
          m_progress(*m_session.connection, *m_session.dialect, walk.target.run),
          m_judge(walk.keys, walk.model),
          m_reader(*m_session.connection, *m_session.dialect, walk.target, walk.options.batch, part.high),
          m_update(*m_session.connection, m_session.dialect->UpdateValue(walk.target.table, KeyNames(walk.target),
                                                                         walk.target.column)),
          m_rowsLimit(m_session.dialect->UpdateRows(walk.target.table, KeyNames(walk.target), KeyTypes(walk.target),
                                                    walk.target.column, walk.target.columnSqlType, 1)
                              .empty()
                          ? 0
                          : std::min<size_t>(m_session.dialect->UpdateRowsLimit(walk.target.keys.size()),
                                             walk.options.batch)),
          m_part(part),
          m_after(StartOf(part)) {
        if (m_rowsLimit == 0) return;
        for (const std::string& setting : m_session.dialect->UpdateRowsSettings()) m_session.connection->Execute(setting);
        m_session.connection->Commit();  // a setting made in a transaction goes with its rollback
    }

    // Takes the part (one that this run does not hold) for this run; false when another
    // process took it first.
    bool Take() { return m_progress.TakeOne(m_part, m_walk.holder.claim, m_walk.holder.holder); }

    // Runs batches until one reports the part's end or a failed part sets stop. The lambda can run
    // more than once, so an attempt starts with an empty tally, zero counts and the version from
    // before the first attempt; otherwise the rows of an attempt that was rolled back would be
    // counted twice.
    void Run(RowTally& tally) {
        bool walked = false;
        while (!walked && !m_walk.stop) {
            RowTally batch;
            PartCounts counts;
            const int64_t version = m_part.version;
            WithRetries(*m_session.connection, *m_session.dialect, [&] {
                batch = RowTally();
                counts = PartCounts();
                m_part.version = version;
                walked = Batch(batch, counts);
            });
            tally.Merge(batch);
            m_walk.done += static_cast<uint64_t>(counts.visited);
        }
        if (walked) ++m_walk.walked;
    }

private:
    static std::vector<std::string> KeyNames(const TableTarget& target) {
        std::vector<std::string> names;
        for (const KeyColumn& key : target.keys) names.push_back(key.name);
        return names;
    }

    static std::vector<std::string> KeyTypes(const TableTarget& target) {
        std::vector<std::string> types;
        for (const KeyColumn& key : target.keys) types.push_back(key.sqlType);
        return types;
    }

    // One batch, one transaction; true at the part's end.
    bool Batch(RowTally& batch, PartCounts& counts) {
        // The lock comes before any read or write of rows: when it fails, LostClaim throws and the
        // batch has touched nothing.
        if (!m_progress.Lock(m_part, m_walk.holder.claim, NowUtc())) LostClaim();
        m_reader.Read(m_after, m_rows);
        m_pending.clear();
        for (const TableRow& row : m_rows) Row(row, batch, counts);
        WritePending(batch, counts);
        // A short read marks the end. With a batch of 500 and exactly 1000 rows, the third read
        // returns none: last is true, and next stays at the key of row 1000.
        const bool last = m_rows.size() < m_walk.options.batch;
        const std::optional<RowKey> next = m_rows.empty() ? m_after : std::optional<RowKey>(m_rows.back().key);
        m_progress.Record(m_part, m_walk.holder.claim, next, last, counts);
        m_session.connection->Commit();
        // Moved on only after the commit, so that a repeated attempt reads the same rows again.
        m_after = next;
        return last;
    }

    void Row(const TableRow& row, RowTally& batch, PartCounts& counts) {
        ++counts.visited;
        if (!row.value) {
            ++batch.nulls;
            ++counts.nulls;
            return;
        }
        const std::string key = ShowKey(row.key);
        const std::string_view stored = WithoutPadding(m_target, *row.value);
        const RowVerdict verdict = Resolve(m_judge.Judge(stored, m_text), m_walk.policy);
        if (verdict != RowVerdict::ReKey) {
            batch.Add(verdict, key);
            if (verdict == RowVerdict::Short) ++counts.shortValues;
            else if (verdict == RowVerdict::AlreadyNew) ++counts.alreadyNew;
            else ++counts.leftAlone;
            return;
        }
        std::string newValue = EncryptVerified(m_newKey, m_text);
        // A value of 24 characters in a CHAR(32) column is read with 8 blanks, and 8 go back on;
        // without padding the difference is 0.
        newValue.append(row.value->size() - stored.size(), ' ');  // the pad blanks as they were
        if (m_rowsLimit > 0) {
            // The entry points into m_rows, which stays unchanged until the next Read, after
            // WritePending has used it.
            m_pending.push_back(Pending{&row, std::move(newValue), key});
            return;
        }
        // Bound in the order new value, key columns, old value. The old value goes in as it was
        // read, pad blanks included, and Count takes an update of no row to mean that another
        // writer changed it.
        int c = 1;
        m_update.Bind(c++, SqlValue::Text(newValue), m_target.columnType);
        for (size_t i = 0; i < row.key.size(); ++i) m_update.Bind(c++, row.key[i], m_target.keys[i].type);
        m_update.Bind(c++, SqlValue::Text(*row.value), m_target.columnType);
        m_update.Execute();
        Count(m_update.RowCount(), key, batch, counts);
    }

    // The batch's updates in statements of up to m_rowsLimit rows each; a row that the
    // statement does not name was changed by another writer since it was read.
    void WritePending(RowTally& batch, PartCounts& counts) {
        // With a limit of 100, 250 pending rows go out as 100, 100 and 50. With a limit of 0
        // nothing is pending, so the loop is not entered.
        for (size_t from = 0; from < m_pending.size(); from += m_rowsLimit) {
            const size_t rows = std::min(m_rowsLimit, m_pending.size() - from);
            OdbcStatement& statement = RowsStatement(rows);
            int c = 1;
            for (size_t i = 0; i < rows; ++i) {
                const Pending& write = m_pending[from + i];
                // The row's index within the chunk goes along as a parameter, and the statement's
                // result names the updated rows by it, so the order in which they come back does
                // not matter.
                statement.Bind(c++, SqlValue::Integer(static_cast<int64_t>(i)), SqlType{SQL_INTEGER, 0, 0});
                for (size_t k = 0; k < write.row->key.size(); ++k)
                    statement.Bind(c++, write.row->key[k], m_target.keys[k].type);
                statement.Bind(c++, SqlValue::Text(write.value), m_target.columnType);
                statement.Bind(c++, SqlValue::Text(*write.row->value), m_target.columnType);
            }
            statement.Execute();
            std::vector<int64_t> changed(rows, 0);
            while (statement.Fetch()) {
                const SqlValue n = statement.Get(1, ValueKind::Integer);
                // Checked before the number serves as an index into changed; NULL is refused as
                // well.
                if (n.kind != ValueKind::Integer || n.integer < 0 || static_cast<size_t>(n.integer) >= rows) {
                    throw RekeyError(RekeyFault::Internal, "the update of a batch of " + m_target.display +
                                                               " named a row it was not given; nothing of the batch was kept");
                }
                ++changed[static_cast<size_t>(n.integer)];
            }
            statement.CloseCursor();
            for (size_t i = 0; i < rows; ++i) Count(changed[i], m_pending[from + i].key, batch, counts);
        }
    }

    // The statement for `rows` rows: the one of a full chunk is kept for the run, the last
    // (shorter) chunk's until a chunk of another size comes.
    OdbcStatement& RowsStatement(size_t rows) {
        const bool full = rows == m_rowsLimit;
        std::unique_ptr<OdbcStatement>& statement = full ? m_fullRows : m_partRows;
        // The SQL text is built for a given number of rows: last chunks of 50, 50 and 30 rows need
        // two statements, not three.
        if (!statement || (!full && m_partRowsCount != rows)) {
            statement = std::make_unique<OdbcStatement>(
                *m_session.connection,
                m_session.dialect->UpdateRows(m_target.table, KeyNames(m_target), KeyTypes(m_target), m_target.column,
                                              m_target.columnSqlType, rows));
            if (!full) m_partRowsCount = rows;
        }
        return *statement;
    }

    // What an update of one row did: 1 row changed, or none (another writer changed it).
    void Count(int64_t changed, const std::string& key, RowTally& batch, PartCounts& counts) {
        if (changed == 1) {
            ++batch.plausible;
            ++counts.rekeyed;
        } else if (changed == 0) {
            ++batch.changed;
            batch.changedKeys.Add(key);
            ++counts.changed;
        } else {
            // Reached with 2 or more rows, or with a negative count, and before the commit of the
            // batch.
            throw RekeyError(RekeyFault::Internal, "an update by the key " + key + " changed " + std::to_string(changed) +
                                                       " rows; nothing of its batch was kept");
        }
    }

    // The lock failed: another run took the claim over (or the row moved under it).
    [[noreturn]] void LostClaim() {
        m_session.connection->Rollback();
        const std::vector<PartRecord> now = m_progress.Load();
        // The part's number is its index in what Load returns; when there is no such row, mine
        // stays null and the message names no holder.
        const size_t at = static_cast<size_t>(m_part.part);
        const PartRecord* mine = at < now.size() ? &now[at] : nullptr;
        if (mine != nullptr && mine->claim == m_walk.holder.claim) {
            throw RekeyError(RekeyFault::Internal, "the progress row of " + m_target.display +
                                                       " moved under this run's own claim");
        }
        throw RekeyError(RekeyFault::Busy,
                         "another run took over " + m_target.display +
                             (mine ? " (on " + HolderHost(mine->holder) + ", process " + HolderProcess(mine->holder) +
                                         ", at " + mine->claimedAt + ")"
                                   : std::string()) +
                             "; this run stopped after its last committed batch");
    }

    PartWalk& m_walk;
    const TableTarget& m_target;
    Session m_session;
    ProgressTable m_progress;
    RowJudge m_judge;
    service::ExpandedKey m_newKey{m_walk.keys.to};  // what the new values are enciphered with
    TableReader m_reader;
    OdbcStatement m_update;
    // The rows of a batch written together (0: one by one), and what they are written with.
    size_t m_rowsLimit;
    struct Pending {
        const TableRow* row;
        std::string value;  // the new ciphertext
        std::string key;    // as the report shows it
    };
    std::vector<Pending> m_pending;
    std::unique_ptr<OdbcStatement> m_fullRows, m_partRows;
    size_t m_partRowsCount = 0;
    PartRecord m_part;
    // The last key of the last committed batch, or at first what StartOf gives for the part.
    std::optional<RowKey> m_after;
    std::vector<TableRow> m_rows;
    std::string m_text;
    // Declared after m_text, so it is destroyed first, while the string with the decrypted value
    // still exists.
    WipedText m_wipeText{m_text};
};

}  // namespace

// Parts under this run's own claim are excluded because WalkParts lists them separately; otherwise
// a part would be listed twice.
bool Takeable(const PartRecord& part, const RunHolder& holder) {
    if (part.done() || part.claim == holder.claim) return false;
    return !part.held() || StateOf(part.holder) == HolderState::Gone;
}

void WalkParts(PartWalk& walk, const std::vector<PartRecord>& parts, RowTally& tally, RunObserver& observer,
               uint64_t total) {
    // This run's own parts first, then those it may take.
    std::vector<size_t> order;
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].done() && parts[i].claim == walk.holder.claim) order.push_back(i);
    for (size_t i = 0; i < parts.size(); ++i)
        if (Takeable(parts[i], walk.holder)) order.push_back(i);
    // An index into order goes to one thread, and the vectors keep their size while the threads
    // run, so the slots need no lock.
    std::vector<RowTally> tallies(order.size());
    std::vector<std::exception_ptr> failures(order.size());
    std::atomic<size_t> next{0};
    // With 8 jobs and 3 listed parts 3 threads start; 0 jobs count as 1, and an empty list starts
    // none.
    const size_t workers = std::min<size_t>(std::max<uint32_t>(walk.options.jobs, 1), order.size());
    std::atomic<size_t> remaining{workers};
    auto work = [&] {
        for (size_t n = next++; n < order.size() && !walk.stop; n = next++) {
            try {
                const PartRecord& part = parts[order[n]];
                PartWalker walker(walk, part);
                if (part.claim != walk.holder.claim && !walker.Take()) continue;  // another process was first
                walker.Run(tallies[n]);
            } catch (...) {
                // An exception that left a thread's function would end the process, so it is kept
                // here and rethrown after the joins.
                failures[n] = std::current_exception();
                walk.stop = true;
            }
        }
        --remaining;
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    while (remaining > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        observer.Progress(walk.done, total);
    }
    for (std::thread& thread : threads) thread.join();
    observer.Progress(walk.done, total);
    // Merged before a failure is rethrown, so the caller's tally holds the committed batches even
    // then. Of several failures, the one that stands first in order passes on.
    for (const RowTally& part : tallies) tally.Merge(part);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::rekey

#endif
