#include "rekey/TableRun.h"

#include <cctype>

#include "rekey/RekeyError.h"

namespace velmora::rekey {

std::string WithoutCreating(const std::string& connect) {
    // Attributes are "key=value" between semicolons; a value in braces may hold anything.
    bool sqlite = false, told = false;
    size_t at = 0;
    while (at < connect.size()) {
        size_t end = at;
        std::string key, value;
        while (end < connect.size() && connect[end] != '=' && connect[end] != ';') key += connect[end++];
        if (end < connect.size() && connect[end] == '=') {
            ++end;
            if (end < connect.size() && connect[end] == '{') {
                while (end < connect.size() && connect[end] != '}') value += connect[end++];
                if (end < connect.size()) ++end;
            }
            while (end < connect.size() && connect[end] != ';') value += connect[end++];
        }
        std::string lowerKey, lowerValue;
        for (char c : key)
            if (c != ' ') lowerKey += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char c : value) lowerValue += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowerKey == "driver" && lowerValue.find("sqlite") != std::string::npos) sqlite = true;
        if (lowerKey == "nocreat") told = true;
        at = end + 1;
    }
    if (!sqlite || told) return connect;
    std::string out = connect;
    if (!out.empty() && out.back() != ';') out += ';';
    return out + "NoCreat=1";
}

}  // namespace velmora::rekey

#ifndef VELMORA_WITH_ODBC

namespace velmora::rekey {

namespace {
[[noreturn]] void NoOdbc() {
    throw RekeyError(RekeyFault::BadInput, "this velmora was built without ODBC, so it has no --connect");
}
}  // namespace

RowTally ScanTable(const TableRunOptions&, const ServiceKey&, const std::vector<ServiceKey>&, RunObserver&) { NoOdbc(); }
TableRekeyResult RekeyTable(const TableRunOptions&, const RekeyKeys&, RunObserver&) { NoOdbc(); }

}  // namespace velmora::rekey

#else

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "rekey/ProgressTable.h"
#include "rekey/RunHolder.h"
#include "rekey/TableReader.h"

namespace velmora::rekey {

namespace {

const int kConflictAttempts = 50;

// One connection of a run and what it needs to speak to the table.
struct Session {
    std::unique_ptr<OdbcConnection> connection;
    std::unique_ptr<SqlDialect> dialect;
};

Session Open(const TableRunOptions& options) {
    Session session;
    const std::string connect = WithoutCreating(options.connect);
    try {
        session.connection = std::make_unique<OdbcConnection>(connect);
    } catch (const OdbcError& error) {
        const bool file = connect != options.connect;
        throw RekeyError(RekeyFault::BadInput, std::string(error.what()) + " (check --connect" +
                                                   (file ? ": is the database file there? velmora never makes one" : "") +
                                                   "); nothing was written");
    }
    session.connection->SetAutoCommit(false);
    session.dialect = std::make_unique<SqlDialect>(SqlDialect::KindOf(session.connection->dbmsName()),
                                                   session.connection->identifierQuote());
    return session;
}

[[noreturn]] void DatabaseFailure(const OdbcError& error) {
    throw RekeyError(RekeyFault::Database, std::string("database: ") + error.what());
}

// The same thing tried again after a conflict with another transaction, a few times.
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

// The rows of a part (or of the whole table) a batch at a time, each judged by `visit`.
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

std::optional<RowKey> StartOf(const PartRecord& part) { return part.last ? part.last : part.low; }

// What the pre-scan finds in the rows still to do.
struct PreScan {
    RowTally tally;       // Unsure counted as re-keyed
    uint64_t unsure = 0;  // of those
    KeyList unsureKeys;
    bool mixed() const { return tally.alreadyNew + tally.implausible > 0; }
};

void JudgeRows(Session& session, const TableTarget& target, const TableRunOptions& options, const RekeyKeys& keys,
               const std::vector<PartRecord>& parts, PreScan& scan, RunObserver& observer, uint64_t total) {
    text::CodePageConverter converter(options.codePage);
    RowJudge judge(keys, converter);
    std::string text;
    const WipedText wipeText(text);
    uint64_t done = 0;
    for (const PartRecord& part : parts) {
        if (part.done()) continue;
        WalkRows(session, target, options.batch, StartOf(part), part.high, [&](const TableRow& row) {
            if (!row.value) {
                ++scan.tally.nulls;
            } else {
                const RowVerdict verdict = judge.Judge(WithoutPadding(target, *row.value), text);
                if (verdict == RowVerdict::Unsure) {
                    ++scan.unsure;
                    scan.unsureKeys.Add(ShowKey(row.key));
                }
                scan.tally.Add(Resolve(verdict, UnsurePolicy::UnderOldKey), ShowKey(row.key));
            }
            if (++done % 1024 == 0) observer.Progress(done, total);
        });
    }
    observer.Progress(done, total);
}

// The parts of a new run: the key range split at row-count offsets into `jobs` parts.
std::vector<PartRecord> PlanParts(Session& session, const TableTarget& target, uint32_t jobs, uint64_t rows) {
    std::vector<std::optional<RowKey>> bounds;
    if (jobs > 1 && rows > jobs) {
        for (uint32_t i = 1; i < jobs; ++i) {
            std::optional<RowKey> key = KeyAtOffset(*session.connection, *session.dialect, target, rows * i / jobs);
            session.connection->Rollback();
            if (!key) break;
            if (!bounds.empty() && *bounds.back() == *key) continue;
            bounds.push_back(key);
        }
    }
    std::vector<PartRecord> parts(bounds.size() + 1);
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].part = static_cast<int>(i);
        parts[i].parts = static_cast<int>(parts.size());
        if (i > 0) parts[i].low = bounds[i - 1];
        if (i < bounds.size()) parts[i].high = bounds[i];
    }
    return parts;
}

bool IsHistory(const std::vector<PartRecord>& parts) {
    for (const PartRecord& part : parts)
        if (part.state != kStateFinished && part.state != kStateUnverified) return false;
    return true;
}

[[noreturn]] void RefuseBusy(const TableTarget& target, const PartRecord& part) {
    throw RekeyError(RekeyFault::Busy, "another run holds " + target.display + " since " + part.claimedAt + " (on " +
                                           HolderHost(part.holder) + ", process " + HolderProcess(part.holder) +
                                           "; its last batch at " + (part.beatAt.empty() ? "none yet" : part.beatAt) +
                                           "); nothing was written. If that run no longer runs, run again with "
                                           "--take-over");
}

// What every part's thread shares.
struct RunShared {
    const TableRunOptions& options;
    const RekeyKeys& keys;
    const TableTarget& target;
    const RunHolder& holder;
    UnsurePolicy policy = UnsurePolicy::LeaveAlone;
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stop{false};  // another part failed: the others end after their batch
};

// Re-keys one part, batch by batch, each batch one transaction with its progress.
void RekeyPart(RunShared& shared, PartRecord part, RowTally& tally) {
    const TableRunOptions& o = shared.options;
    const TableTarget& target = shared.target;
    Session session = Open(o);
    OdbcConnection& connection = *session.connection;
    const SqlDialect& dialect = *session.dialect;
    ProgressTable progress(connection, dialect, target.run);
    text::CodePageConverter converter(o.codePage);
    RowJudge judge(shared.keys, converter);
    TableReader reader(connection, dialect, target, o.batch, part.high);
    std::vector<std::string> keyNames;
    for (const KeyColumn& key : target.keys) keyNames.push_back(key.name);
    OdbcStatement update(connection, dialect.UpdateValue(target.table, keyNames, target.column));
    std::vector<TableRow> rows;
    std::string text, newValue;
    const WipedText wipeText(text);
    std::optional<RowKey> after = StartOf(part);
    bool walked = false;
    while (!walked && !shared.stop) {
        RowTally batch;
        PartCounts counts;
        const int64_t version = part.version;
        WithRetries(connection, dialect, [&] {
            batch = RowTally();
            counts = PartCounts();
            part.version = version;
            if (!progress.Lock(part, shared.holder.claim, NowUtc())) {
                connection.Rollback();
                std::vector<PartRecord> now = progress.Load();
                const PartRecord* mine = static_cast<size_t>(part.part) < now.size() ? &now[static_cast<size_t>(part.part)] : nullptr;
                if (mine == nullptr || mine->claim != shared.holder.claim) {
                    throw RekeyError(RekeyFault::Busy,
                                     "another run took over " + target.display +
                                         (mine ? " (on " + HolderHost(mine->holder) + ", process " +
                                                     HolderProcess(mine->holder) + ", at " + mine->claimedAt + ")"
                                               : std::string()) +
                                         "; this run stopped after its last committed batch");
                }
                throw RekeyError(RekeyFault::Internal, "the progress row of " + target.display + " moved under this run's claim");
            }
            reader.Read(after, rows);
            for (const TableRow& row : rows) {
                const std::string key = ShowKey(row.key);
                ++counts.visited;
                if (!row.value) {
                    ++batch.nulls;
                    ++counts.nulls;
                    continue;
                }
                const std::string_view stored = WithoutPadding(target, *row.value);
                const RowVerdict verdict = Resolve(judge.Judge(stored, text), shared.policy);
                if (verdict != RowVerdict::ReKey) {
                    batch.Add(verdict, key);
                    if (verdict == RowVerdict::Short) ++counts.shortValues;
                    else if (verdict == RowVerdict::AlreadyNew) ++counts.alreadyNew;
                    else ++counts.leftAlone;
                    continue;
                }
                newValue = EncryptVerified(shared.keys.to, text);
                newValue.append(row.value->size() - stored.size(), ' ');  // the pad blanks as they were
                int c = 1;
                update.Bind(c++, SqlValue::Text(newValue), target.columnType);
                for (size_t i = 0; i < row.key.size(); ++i) update.Bind(c++, row.key[i], target.keys[i].type);
                update.Bind(c++, SqlValue::Text(*row.value), target.columnType);
                update.Execute();
                const int64_t changed = update.RowCount();
                if (changed == 1) {
                    ++batch.plausible;
                    ++counts.rekeyed;
                } else if (changed == 0) {
                    ++batch.changed;
                    batch.changedKeys.Add(key);
                    ++counts.changed;
                } else {
                    throw RekeyError(RekeyFault::Internal, "an update by the key " + key + " changed " +
                                                               std::to_string(changed) + " rows; nothing of the batch "
                                                               "was kept");
                }
            }
            const bool last = rows.size() < o.batch;
            const std::optional<RowKey> next = rows.empty() ? after : std::optional<RowKey>(rows.back().key);
            progress.Record(part, shared.holder.claim, next, last, counts);
            connection.Commit();
            walked = last;
            if (!rows.empty()) after = next;
        });
        tally.Merge(batch);
        shared.done += counts.visited;
    }
}

// The check after the walk: every value of the column under the new key.
void CheckUnderNewKey(Session& session, const TableTarget& target, const TableRunOptions& options,
                      const RekeyKeys& keys, TableRekeyResult& result) {
    text::CodePageConverter converter(options.codePage);
    StoredValueReader underNew(keys.to, converter), underOld(keys.from, converter);
    std::string text;
    const WipedText wipeText(text);
    WalkRows(session, target, options.batch, std::nullopt, std::nullopt, [&](const TableRow& row) {
        ++result.checked;
        if (!row.value) return;
        const std::string_view stored = WithoutPadding(target, *row.value);
        const ValueClass now = underNew.Read(stored, text);
        if (now == ValueClass::NotCipherText || now == ValueClass::TooLong) {
            result.notCipherText.Add(ShowKey(row.key));
        } else if (now == ValueClass::Implausible) {
            if (underOld.Read(stored, text) == ValueClass::Plausible) result.underOldKey.Add(ShowKey(row.key));
            else result.underNeither.Add(ShowKey(row.key));
        }
    });
}

// Runs the parts, each on its own connection and thread.
void RunParts(RunShared& shared, const std::vector<PartRecord>& parts, RowTally& tally, RunObserver& observer,
              uint64_t total) {
    std::vector<RowTally> tallies(parts.size());
    std::vector<std::exception_ptr> failures(parts.size());
    std::atomic<size_t> remaining{parts.size()};
    auto work = [&](size_t i) {
        try {
            if (!parts[i].done()) RekeyPart(shared, parts[i], tallies[i]);
        } catch (...) {
            failures[i] = std::current_exception();
            shared.stop = true;
        }
        --remaining;
    };
    std::vector<std::thread> workers;
    for (size_t i = 0; i < parts.size(); ++i) workers.emplace_back(work, i);
    while (remaining > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        observer.Progress(shared.done, total);
    }
    for (std::thread& worker : workers) worker.join();
    observer.Progress(shared.done, total);
    for (const RowTally& part : tallies) tally.Merge(part);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace

RowTally ScanTable(const TableRunOptions& options, const ServiceKey& key, const std::vector<ServiceKey>& others,
                   RunObserver& observer) {
    Session session = Open(options);
    RowTally tally;
    try {
        const TableTarget target = ResolveTarget(*session.connection, *session.dialect, options.target);
        session.connection->Rollback();
        const uint64_t total = CountRows(*session.connection, *session.dialect, target);
        session.connection->Rollback();
        text::CodePageConverter converter(options.codePage);
        StoredValueReader reader(key, converter);
        std::vector<std::unique_ptr<StoredValueReader>> otherReaders;
        for (const ServiceKey& other : others) otherReaders.push_back(std::make_unique<StoredValueReader>(other, converter));
        std::string text;
        const WipedText wipeText(text);
        uint64_t done = 0;
        WalkRows(session, target, options.batch, std::nullopt, std::nullopt, [&](const TableRow& row) {
            if (!row.value) {
                ++tally.nulls;
            } else {
                const std::string_view stored = WithoutPadding(target, *row.value);
                const ValueClass valueClass = reader.Read(stored, text);
                std::string name = ShowKey(row.key);
                if (valueClass == ValueClass::Implausible) {
                    for (size_t i = 0; i < otherReaders.size(); ++i) {
                        if (otherReaders[i]->Read(stored, text) == ValueClass::Plausible) {
                            name += " (text under --other-key-file " + std::to_string(i + 1) + ", check value " +
                                    CheckValue(others[i]) + ")";
                            break;
                        }
                    }
                }
                tally.Add(valueClass, name);
            }
            if (++done % 1024 == 0) observer.Progress(done, total);
        });
        observer.Progress(done, total);
    } catch (const OdbcError& error) {
        DatabaseFailure(error);
    }
    return tally;
}

TableRekeyResult RekeyTable(const TableRunOptions& options, const RekeyKeys& keys, RunObserver& observer) {
    Session session = Open(options);
    OdbcConnection& connection = *session.connection;
    const SqlDialect& dialect = *session.dialect;
    TableRekeyResult result;
    result.dryRun = options.dryRun;
    result.from = CheckValue(keys.from);
    result.to = CheckValue(keys.to);
    const RunHolder holder = ThisRun();
    bool claimed = false;
    std::unique_ptr<ProgressTable> progress;
    try {
        const TableTarget target = ResolveTarget(connection, dialect, options.target);
        connection.Rollback();
        if (options.jobs > 1 && dialect.oneWriter()) {
            throw RekeyError(RekeyFault::BadInput, connection.dbmsName() +
                                                       " takes one writer at a time; re-key it with --jobs 1; nothing "
                                                       "was written");
        }
        if (options.jobs > 1 && !dialect.hasOffset()) {
            throw RekeyError(RekeyFault::BadInput, "--jobs needs a database that reads rows at an offset; nothing was written");
        }
        progress = std::make_unique<ProgressTable>(connection, dialect, target.run);
        const bool exists = progress->Exists();

        // What the progress table holds now; the claim is made against it.
        std::vector<PartRecord> before = exists ? progress->Load() : std::vector<PartRecord>();
        std::vector<PartRecord> parts;
        bool resume = !before.empty() && !IsHistory(before);
        if (resume) {
            const PartRecord& first = before[0];
            if (first.fromCheck != result.from || first.toCheck != result.to) {
                throw RekeyError(RekeyFault::BadInput,
                                 "an unfinished run on " + target.display + " (since " + first.claimedAt +
                                     ") re-keys from the key with check value " + first.fromCheck + " to " +
                                     first.toCheck + "; these keys are " + result.from + " and " + result.to +
                                     ". Go on with that run's keys; nothing was written");
            }
            if (first.claim != kNoClaim && StateOf(first.holder) == HolderState::Alive && !options.takeOver) {
                RefuseBusy(target, first);
            }
            parts = before;
            result.resumed = true;
            for (const PartRecord& part : parts)
                if (part.last) result.resumedAt = ShowKey(*part.last);
            result.rowsAtStart = static_cast<uint64_t>(first.rowsAtStart);
            if (options.jobs != static_cast<uint32_t>(parts.size()) && options.jobs != 1) {
                observer.Note("rekey: the run goes on in its " + std::to_string(parts.size()) + " parts");
            }
        } else {
            result.rowsAtStart = CountRows(connection, dialect, target);
            connection.Rollback();
            parts = PlanParts(session, target, options.jobs, result.rowsAtStart);
        }

        // Every row still to do, under both keys.
        PreScan scan;
        JudgeRows(session, target, options, keys, parts, scan, observer, result.rowsAtStart);
        // A finished run that ended verified under the new key says where the table is.
        const bool lastRunToNewKey = !resume && !before.empty() && before[0].state == kStateFinished &&
                                     before[0].toCheck == result.to;
        const UnsurePolicy policy = PolicyFor(scan.mixed(), lastRunToNewKey);
        if (policy != UnsurePolicy::UnderOldKey && scan.unsure > 0) {
            scan.tally.plausible -= scan.unsure;
            if (policy == UnsurePolicy::UnderNewKey) {
                scan.tally.alreadyNew += scan.unsure;
            } else {
                scan.tally.undecided += scan.unsure;
                scan.tally.undecidedKeys.Merge(scan.unsureKeys);
            }
        }
        if (OldKeyLooksWrong(scan.tally)) RefuseWrongKey(scan.tally, result.from);
        if (scan.tally.leftAlone() > 0 && !options.allowImplausible) RefuseLeftAlone(scan.tally);
        if (options.dryRun) {
            result.tally = scan.tally;
            return result;
        }
        if (scan.tally.plausible == 0 && !resume) {
            result.nothingToDo = true;
            result.tally = scan.tally;
            observer.Note("rekey: nothing to do: no value of " + target.display + " decrypts as text under the old key");
        } else {
            // The claim, against what was read before the scan.
            if (!exists) progress->Create();
            if (resume) {
                const ProgressTable::TakeOverResult taken = progress->TakeOver(parts, holder.claim, holder.holder);
                if (taken == ProgressTable::TakeOverResult::Locked) {
                    throw RekeyError(RekeyFault::Busy,
                                     "the run that holds " + target.display + " (on " + HolderHost(before[0].holder) +
                                         ", process " + HolderProcess(before[0].holder) +
                                         ") is inside a batch whose transaction is still open: its process is "
                                         "stopped or hung. End that process (or its database session) and run again; "
                                         "nothing was written");
                }
                if (taken == ProgressTable::TakeOverResult::Moved) {
                    const std::vector<PartRecord> now = progress->Load();
                    if (!now.empty() && now[0].claim != kNoClaim) RefuseBusy(target, now[0]);
                    throw RekeyError(RekeyFault::Busy, "another run changed the progress of " + target.display +
                                                           " meanwhile; nothing was written");
                }
                if (before[0].claim != kNoClaim) {
                    observer.Note("rekey: took over from the run on " + HolderHost(before[0].holder) + ", process " +
                                  HolderProcess(before[0].holder) + " (claimed " + before[0].claimedAt + ")");
                }
            } else {
                const int64_t generation = before.empty() ? 1 : before[0].generation + 1;
                const std::string now = NowUtc();
                for (PartRecord& part : parts) {
                    part.generation = generation;
                    part.claim = holder.claim;
                    part.holder = holder.holder;
                    part.claimedAt = now;
                    part.fromCheck = result.from;
                    part.toCheck = result.to;
                    part.rowsAtStart = static_cast<int64_t>(result.rowsAtStart);
                }
                if (!progress->Claim(parts, before)) {
                    const std::vector<PartRecord> found = progress->Load();
                    if (!found.empty() && !IsHistory(found)) RefuseBusy(target, found[0]);
                    throw RekeyError(RekeyFault::Busy, "another run started on " + target.display +
                                                           " meanwhile; nothing was written");
                }
            }
            claimed = true;
            RunShared shared{options, keys, target, holder};
            shared.policy = policy;
            RunParts(shared, parts, result.tally, observer, scan.tally.rows());
        }

        // Every value under the new key, and the counts of the whole walk.
        CheckUnderNewKey(session, target, options, keys, result);
        if (claimed) {
            const std::vector<PartRecord> now = progress->Load();
            result.visited = 0;
            for (const PartRecord& part : now) result.visited += static_cast<uint64_t>(part.counts.visited);
            result.countsAddUp = result.visited == result.rowsAtStart;
            progress->SetState(result.finished() ? kStateFinished : kStateUnverified, holder.claim);
        } else {
            result.visited = result.checked;
            result.countsAddUp = true;
        }
    } catch (const OdbcError& error) {
        if (claimed) progress->Release(holder.claim);
        DatabaseFailure(error);
    } catch (const RekeyError& error) {
        if (claimed && error.fault() != RekeyFault::Busy) progress->Release(holder.claim);
        throw;
    } catch (...) {
        if (claimed) progress->Release(holder.claim);
        throw;
    }
    return result;
}

}  // namespace velmora::rekey

#endif
