/*
 * Keeps one run's rows in the progress table over a connection shared with the caller, and is
 * built only when VELMORA_WITH_ODBC is defined. A run is loaded, then claimed as new or taken
 * over; after that a batch calls Lock and then Record on its part, with the PartRecord carrying
 * the row's version from one call to the next. Those two leave the transaction open for the caller
 * to end. The other methods may commit or roll back on their own, so calling one in the middle of
 * a batch would commit or lose the batch's work.
 */
#ifdef VELMORA_WITH_ODBC

#include "rekey/ProgressTable.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "rekey/RekeyError.h"
#include "rekey/RunHolder.h"

namespace velmora::rekey {

namespace {

// NULL and empty text both mean no position. The empty case must be caught here, because DecodeKey
// raises on a text with no columns.
std::optional<RowKey> KeyOf(const SqlValue& value) {
    if (value.kind == ValueKind::Null || value.bytes.empty()) return std::nullopt;
    return DecodeKey(value.bytes);
}

SqlValue TextOf(const std::optional<RowKey>& key) {
    return key ? SqlValue::Text(EncodeKey(*key)) : SqlValue();
}

SqlValue TextOf(const std::string& text) { return SqlValue::Text(text); }

const SqlType kText{SQL_VARCHAR, 0, 0};

}  // namespace

ProgressTable::ProgressTable(OdbcConnection& connection, const SqlDialect& dialect, std::string run)
    : m_connection(connection), m_dialect(dialect), m_run(std::move(run)) {}

bool ProgressTable::Exists() {
    if (m_connection.Tables("", kProgressTable).empty()) return false;
    try {
        // Finding the name does not show that the columns fit, so a statement is run against the
        // table; an OdbcError from it is taken to mean another layout.
        OdbcStatement probe(m_connection, m_dialect.ProbeProgressTable());
        probe.Execute();
        probe.CloseCursor();
    } catch (const OdbcError&) {
        m_connection.Rollback();
        throw RekeyError(RekeyFault::BadInput,
                         std::string(kProgressTable) + " has the layout of an earlier velmora; once no run of that "
                         "version is left unfinished, drop it (DROP TABLE " + kProgressTable + ") and run again; "
                         "nothing was written");
    }
    // Only reads were done; ending the transaction leaves no lock from them behind.
    m_connection.Rollback();
    return true;
}

void ProgressTable::Create() {
    for (int attempt = 1;; ++attempt) {
        try {
            m_connection.Execute(m_dialect.CreateProgressTable());
            m_connection.Commit();
            return;
        } catch (const OdbcError& error) {
            // Exists needs a fresh transaction: some databases refuse further statements in one
            // where a statement has failed.
            m_connection.Rollback();
            if (Exists()) return;  // a second maker was first
            // A maker whose transaction is not over yet holds the lock: wait for it.
            if (attempt >= 50 || !m_dialect.IsConflict(error.sqlState(), error.nativeCode())) throw;
            // The pause grows by 20 ms up to 200 ms at the tenth attempt and stays there: 900 ms
            // for the first nine pauses, then 40 pauses of 200 ms, so about 8.9 s of sleep before
            // a fiftieth conflict is raised.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * std::min(attempt, 10)));
        }
    }
}

std::vector<PartRecord> ProgressTable::Load() {
    OdbcStatement select(m_connection, m_dialect.SelectRun());
    select.BindText(1, m_run);
    select.Execute();
    std::vector<PartRecord> parts;
    std::string text;
    while (select.Fetch()) {
        PartRecord part;
        // c walks the columns in the select's order, which is also the order in which Claim binds
        // them, so a new column must go into the same place in both. The run column is read only
        // to step past it.
        int c = 1;
        select.GetText(c++, text);  // run
        part.part = static_cast<int>(select.Get(c++, ValueKind::Integer).integer);
        part.parts = static_cast<int>(select.Get(c++, ValueKind::Integer).integer);
        part.generation = select.Get(c++, ValueKind::Integer).integer;
        select.GetText(c++, part.state);
        select.GetText(c++, part.claim);
        select.GetText(c++, part.holder);
        select.GetText(c++, part.claimedAt);
        select.GetText(c++, part.beatAt);
        select.GetText(c++, part.fromCheck);
        select.GetText(c++, part.toCheck);
        select.GetText(c++, part.unsure);
        part.low = KeyOf(select.Get(c++, ValueKind::Text));
        part.high = KeyOf(select.Get(c++, ValueKind::Text));
        part.last = KeyOf(select.Get(c++, ValueKind::Text));
        part.version = select.Get(c++, ValueKind::Integer).integer;
        part.rowsAtStart = select.Get(c++, ValueKind::Integer).integer;
        part.counts.visited = select.Get(c++, ValueKind::Integer).integer;
        part.counts.rekeyed = select.Get(c++, ValueKind::Integer).integer;
        part.counts.shortValues = select.Get(c++, ValueKind::Integer).integer;
        part.counts.nulls = select.Get(c++, ValueKind::Integer).integer;
        part.counts.alreadyNew = select.Get(c++, ValueKind::Integer).integer;
        part.counts.changed = select.Get(c++, ValueKind::Integer).integer;
        part.counts.leftAlone = select.Get(c++, ValueKind::Integer).integer;
        parts.push_back(part);
    }
    select.CloseCursor();
    m_connection.Rollback();
    for (size_t i = 0; i < parts.size(); ++i) {
        // Needs the rows in part order. Two rows that each say parts = 3 fail at the first one,
        // since 3 is not 2; a run with no rows passes and gives an empty list.
        if (parts[i].part != static_cast<int>(i) || parts[i].parts != static_cast<int>(parts.size()) ||
            parts[i].generation != parts[0].generation) {
            throw RekeyError(RekeyFault::Internal, std::string("the rows of this run in ") + kProgressTable +
                                                       " do not make a whole run (parts missing or of two runs)");
        }
    }
    return parts;
}

// The old rows go and the new ones come in one transaction, so a failure at any part leaves the
// earlier run's rows as they were.
bool ProgressTable::Claim(const std::vector<PartRecord>& parts, const std::vector<PartRecord>& before) {
    try {
        if (!before.empty()) {
            OdbcStatement remove(m_connection, m_dialect.DeleteRun());
            remove.BindText(1, m_run);
            remove.BindInteger(2, before[0].generation);
            remove.Execute();
            // Another count than Load gave means that the rows have changed since: with three rows
            // read at generation 4 and the run now at generation 5, none match and the count is 0.
            if (remove.RowCount() != static_cast<int64_t>(before.size())) {
                m_connection.Rollback();
                return false;
            }
        }
        OdbcStatement insert(m_connection, m_dialect.InsertPart());
        for (const PartRecord& part : parts) {
            int c = 1;
            insert.Bind(c++, TextOf(m_run), kText);
            insert.BindInteger(c++, part.part);
            insert.BindInteger(c++, part.parts);
            insert.BindInteger(c++, part.generation);
            insert.Bind(c++, TextOf(part.state), kText);
            insert.Bind(c++, TextOf(part.claim), kText);
            insert.Bind(c++, TextOf(part.holder), kText);
            insert.Bind(c++, TextOf(part.claimedAt), kText);
            insert.Bind(c++, TextOf(part.beatAt), kText);
            insert.Bind(c++, TextOf(part.fromCheck), kText);
            insert.Bind(c++, TextOf(part.toCheck), kText);
            insert.Bind(c++, TextOf(part.unsure), kText);
            insert.Bind(c++, TextOf(part.low), kText);
            insert.Bind(c++, TextOf(part.high), kText);
            insert.Bind(c++, TextOf(part.last), kText);
            insert.BindInteger(c++, part.version);
            insert.BindInteger(c++, part.rowsAtStart);
            for (int64_t count : {part.counts.visited, part.counts.rekeyed, part.counts.shortValues, part.counts.nulls,
                                  part.counts.alreadyNew, part.counts.changed, part.counts.leftAlone})
                insert.BindInteger(c++, count);
            insert.Execute();
        }
        m_connection.Commit();
        return true;
    } catch (const OdbcError& error) {
        // Another run's rows (the primary key), or a conflict with its transaction: the
        // caller reads the table again and says what it finds there.
        m_connection.Rollback();
        if (m_dialect.IsDuplicateKey(error.sqlState(), error.nativeCode()) ||
            m_dialect.IsConflict(error.sqlState(), error.nativeCode())) {
            return false;
        }
        throw;
    }
}

// Works on all parts or none: the caller's records are changed only after the commit, so on Moved,
// Locked or an exception they still hold what was read.
ProgressTable::TakeOverResult ProgressTable::TakeOver(std::vector<PartRecord>& parts, const std::string& claim,
                                                     const std::string& holder, const std::string& unsure,
                                                     size_t walkNow) {
    const std::string now = NowUtc();
    // The claim each part gets: this run's, but none for the parts to walk later.
    std::vector<std::string> claims, holders;
    size_t toWalk = 0;
    for (const PartRecord& part : parts) {
        // Only parts still to walk advance toWalk, as && stops at done ones. With walkNow 1 and
        // the states walked, running, running, the first two parts get the claim and the third
        // gets kNoClaim with an empty holder.
        const bool later = !part.done() && toWalk++ >= walkNow;
        claims.push_back(later ? kNoClaim : claim);
        holders.push_back(later ? std::string() : holder);
    }
    try {
        OdbcStatement update(m_connection, m_dialect.TakeOver());
        // Bounds the wait for a row that another transaction has locked; the timeout becomes
        // Locked below.
        update.SetTimeout(kTakeOverWait);
        for (size_t i = 0; i < parts.size(); ++i) {
            update.Bind(1, TextOf(claims[i]), kText);
            update.Bind(2, TextOf(holders[i]), kText);
            update.Bind(3, TextOf(now), kText);
            update.Bind(4, TextOf(unsure), kText);
            update.Bind(5, TextOf(m_run), kText);
            update.BindInteger(6, parts[i].part);
            // The claim and version as read are the compare half of the compare-and-set: a row
            // that has moved on matches nothing, and the row count is 0.
            update.Bind(7, TextOf(parts[i].claim), kText);
            update.BindInteger(8, parts[i].version);
            update.Execute();
            if (update.RowCount() != 1) {
                m_connection.Rollback();
                return TakeOverResult::Moved;
            }
        }
        m_connection.Commit();
    } catch (const OdbcError& error) {
        m_connection.Rollback();
        if (m_dialect.IsConflict(error.sqlState(), error.nativeCode()) ||
            m_dialect.IsTimeout(error.sqlState(), error.nativeCode())) {
            return TakeOverResult::Locked;
        }
        throw;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].claim = claims[i];
        parts[i].holder = holders[i];
        parts[i].claimedAt = now;
        parts[i].unsure = unsure;
        ++parts[i].version;
    }
    return TakeOverResult::Done;
}

bool ProgressTable::TakeOne(PartRecord& part, const std::string& claim, const std::string& holder) {
    // A copy goes through TakeOver, so part stays as read when this fails. With the default
    // walkNow a part still to walk gets the claim, and passing its own unsure keeps the run's
    // policy.
    std::vector<PartRecord> one{part};
    if (TakeOver(one, claim, holder, part.unsure) != TakeOverResult::Done) return false;
    part = one[0];
    return true;
}

bool ProgressTable::Lock(PartRecord& part, const std::string& claim, const std::string& beatAt) {
    OdbcStatement lock(m_connection, m_dialect.LockPart());
    lock.Bind(1, TextOf(beatAt), kText);
    lock.Bind(2, TextOf(m_run), kText);
    lock.BindInteger(3, part.part);
    lock.Bind(4, TextOf(claim), kText);
    lock.BindInteger(5, part.version);
    lock.Execute();
    if (lock.RowCount() != 1) return false;
    // With version 7 read, the row and part both stand at 8 from here: Record must find 8, and so
    // must the next batch's Lock. A rollback takes the row back to 7 but not part, which must then
    // be read again before more use.
    ++part.version;
    return true;
}

void ProgressTable::Record(const PartRecord& part, const std::string& claim, const std::optional<RowKey>& last,
                           bool walked, const PartCounts& batch) {
    OdbcStatement record(m_connection, m_dialect.RecordBatch());
    int c = 1;
    record.Bind(c++, TextOf(last), kText);
    record.Bind(c++, TextOf(std::string(walked ? kStateWalked : kStateRunning)), kText);
    for (int64_t count : {batch.visited, batch.rekeyed, batch.shortValues, batch.nulls, batch.alreadyNew,
                          batch.changed, batch.leftAlone})
        record.BindInteger(c++, count);
    record.Bind(c++, TextOf(m_run), kText);
    record.BindInteger(c++, part.part);
    record.Bind(c++, TextOf(claim), kText);
    record.BindInteger(c++, part.version);
    record.Execute();
    // Lock has locked this row in the same transaction, so a miss means a broken rule, not a lost
    // race. Raising leaves the batch uncommitted, its row writes and its position together.
    if (record.RowCount() != 1) throw OdbcError("the progress row of this run changed under its own lock");
}

void ProgressTable::SetState(const std::string& state, const std::string& claim) {
    OdbcStatement update(m_connection, m_dialect.SetRunState());
    update.Bind(1, TextOf(state), kText);
    update.Bind(2, TextOf(m_run), kText);
    update.Bind(3, TextOf(claim), kText);
    // The row count is not looked at: with the claim gone no row matches, and the call still
    // returns normally.
    update.Execute();
    m_connection.Commit();
}

void ProgressTable::Release(const std::string& claim) noexcept {
    try {
        // Drops what a failed batch left open; without this the commit below would make its
        // half-done writes permanent.
        m_connection.Rollback();
        OdbcStatement update(m_connection, m_dialect.Release());
        update.Bind(1, TextOf(m_run), kText);
        update.Bind(2, TextOf(claim), kText);
        update.Execute();
        m_connection.Commit();
    } catch (...) {
        m_connection.Rollback();
    }
}

}  // namespace velmora::rekey

#endif
