/*
 * Scans or re-keys one database column from start to end; built without ODBC, both entry points
 * refuse. A RekeyRun finds the target and its recorded progress, plans the parts, judges the rows
 * still to do, claims parts, has WalkParts rewrite them, then checks the whole column under the
 * new key and records the run's end. Refusals that rest on the values come before the claim. What
 * the progress table held at the start stays in m_before, and later steps compare with it to
 * notice another run. A joining process skips the judging and takes its policy from the recorded
 * run.
 */
#include "rekey/TableRun.h"

#include <cctype>

#include "rekey/RekeyError.h"

namespace velmora::rekey {

// Adds NoCreat=1 for a driver whose name contains "sqlite", so that a mistyped file name fails
// instead of creating an empty database. "Driver=SQLite3;Database=a.db" becomes
// "Driver=SQLite3;Database=a.db;NoCreat=1". A string that already has the attribute, with whatever
// value, comes back as it is.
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
            // Within braces a semicolon belongs to the value: {a;b} gives a;b, where the plain
            // loop would end at a.
            if (end < connect.size() && connect[end] == '{') {
                while (end < connect.size() && connect[end] != '}') value += connect[end++];
                if (end < connect.size()) ++end;
            }
            while (end < connect.size() && connect[end] != ';') value += connect[end++];
        }
        std::string lowerKey, lowerValue;
        // Blanks are dropped from the key, so that " Driver " still matches; in the value they
        // stay.
        for (char c : key)
            if (c != ' ') lowerKey += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char c : value) lowerValue += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowerKey == "driver" && lowerValue.find("sqlite") != std::string::npos) sqlite = true;
        if (lowerKey == "nocreat") told = true;
        // The end index stands on a semicolon or at the end of the string, so at moves forward
        // even over an empty attribute such as ";;".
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
// Being noreturn, it lets the two functions below do without a return value.
[[noreturn]] void NoOdbc() {
    throw RekeyError(RekeyFault::BadInput, "this velmora was built without ODBC, so it has no --connect");
}
}  // namespace

RowTally ScanTable(const TableRunOptions&, const keys::ServiceKey&, const std::vector<keys::ServiceKey>&, RunObserver&) { NoOdbc(); }
TableRekeyResult RekeyTable(const TableRunOptions&, const RekeyKeys&, RunObserver&) { NoOdbc(); }

}  // namespace velmora::rekey

#else

#include <memory>

#include "rekey/ProgressTable.h"
#include "rekey/RunHolder.h"
#include "rekey/TablePart.h"
#include "rekey/TableReader.h"
#include "rekey/TableSession.h"

namespace velmora::rekey {

namespace {

// What the judging of the rows still to do finds: the values the test could tell, and those
// it could not, which count once the policy for them is known.
struct PreScan {
    RowTally tally;
    // Kept apart from the tally because their meaning depends on the policy, which is chosen from
    // the totals of the whole scan; Apply moves them over.
    uint64_t unsure = 0, maybeNew = 0;
    KeyList unsureKeys, maybeNewKeys;
    // Whether the column shows signs of values that are not under the old key. Unsure values are
    // left out, as the answer helps to decide what to do with them.
    bool mixed() const { return tally.alreadyNew + tally.implausible + maybeNew > 0; }

    void Add(RowVerdict verdict, const std::string& key) {
        if (verdict == RowVerdict::Unsure) {
            ++unsure;
            unsureKeys.Add(key);
        } else if (verdict == RowVerdict::MaybeNew) {
            ++maybeNew;
            maybeNewKeys.Add(key);
        } else {
            tally.Add(verdict, key);
        }
    }

    // The tally once the policy is known.
    void Apply(UnsurePolicy policy) {
        // Unsure values that the policy re-keys count as plausible: 90 plausible and 10 unsure
        // make 100. A column of unsure values alone then still gives Run something to do.
        if (Resolve(RowVerdict::Unsure, policy) == RowVerdict::ReKey) tally.plausible += unsure;
        else Count(Resolve(RowVerdict::Unsure, policy), unsure, unsureKeys);
        Count(Resolve(RowVerdict::MaybeNew, policy), maybeNew, maybeNewKeys);
    }

private:
    void Count(RowVerdict verdict, uint64_t count, const KeyList& keys) {
        if (verdict == RowVerdict::AlreadyNew) {
            tally.alreadyNew += count;
        } else if (verdict == RowVerdict::Undecided) {
            tally.undecided += count;
            tally.undecidedKeys.Merge(keys);
        }
    }
};

// True for an empty list too, so Find and Claim also test for emptiness where "no run yet" and "an
// ended run" differ.
bool IsHistory(const std::vector<PartRecord>& parts) {
    for (const PartRecord& part : parts)
        if (part.state != kStateFinished && part.state != kStateUnverified) return false;
    return true;
}

bool AllDone(const std::vector<PartRecord>& parts) {
    for (const PartRecord& part : parts)
        if (!part.done()) return false;
    return true;
}

bool AllHeldBy(const std::vector<PartRecord>& parts, const std::string& claim) {
    for (const PartRecord& part : parts)
        if (part.claim != claim) return false;
    return true;
}

// A part that a live process other than this one holds (on another machine it cannot be told
// whether that process still runs); null when there is none.
const PartRecord* HeldByAnother(const std::vector<PartRecord>& parts, const std::string& claim) {
    for (const PartRecord& part : parts)
        if (part.held() && part.claim != claim && StateOf(part.holder) == HolderState::Alive) return &part;
    return nullptr;
}

bool AnyTakeable(const std::vector<PartRecord>& parts, const RunHolder& holder) {
    for (const PartRecord& part : parts)
        if (Takeable(part, holder)) return true;
    return false;
}

[[noreturn]] void RefuseBusy(const TableTarget& target, const PartRecord& part) {
    throw RekeyError(RekeyFault::Busy, "another run holds " + target.display + " since " + part.claimedAt + " (on " +
                                           HolderHost(part.holder) + ", process " + HolderProcess(part.holder) +
                                           "; its last batch at " + (part.beatAt.empty() ? "none yet" : part.beatAt) +
                                           "); nothing was written. If that run no longer runs, run again with "
                                           "--take-over");
}

// One re-keying run, step by step (see TableRun.h).
class RekeyRun {
public:
    RekeyRun(const TableRunOptions& options, const RekeyKeys& keys, RunObserver& observer)
        : m_options(options),
          m_keys(keys),
          m_observer(observer),
          m_session(OpenSession(options.connect)),
          m_holder(ThisRun()),
          m_model(options.codePage) {
        m_result.dryRun = options.dryRun;
        // The check values stand for the keys in the progress table, and Plan compares them when a
        // run is resumed.
        m_result.from = service::KeyCheckValue(keys.from);
        m_result.to = service::KeyCheckValue(keys.to);
    }

    // Takes the steps in an order that later ones rely on: Find loads the progress that Plan and
    // Claim compare with, and Judge settles the policy that Claim records and the walk applies. On
    // a failure the claim goes back, except after Busy.
    TableRekeyResult Run() {
        try {
            Find();
            if (m_options.join && IsHistory(m_before)) {
                JoinedTooLate();
                return m_result;
            }
            Plan();
            // A joiner meets a column that is partly under the new key already, and Plan has given
            // it the policy the run recorded.
            if (!m_options.join) Judge();
            if (m_options.dryRun) {
                m_result.tally = m_scan.tally;
                return m_result;
            }
            // A resumed run goes through the walk even when no plausible value is left, because
            // its parts still have to be brought to their end and the run closed.
            if (m_scan.tally.plausible == 0 && !m_resume && !m_options.join) {
                m_result.nothingToDo = true;
                m_result.tally = m_scan.tally;
                m_observer.Note("rekey: nothing to do: no value of " + m_target.display +
                                " decrypts as text under the old key");
                Check();
                Finish();
            } else {
                Claim();
                WalkAndClose();
            }
        } catch (const OdbcError& error) {
            GiveBack();
            DatabaseFailure(error);
        } catch (const RekeyError& error) {
            if (error.fault() != RekeyFault::Busy) GiveBack();
            throw;
        } catch (...) {
            GiveBack();
            throw;
        }
        return m_result;
    }

private:
    OdbcConnection& connection() { return *m_session.connection; }
    const SqlDialect& dialect() { return *m_session.dialect; }

    // The target, and what the progress table holds for it now.
    void Find() {
        m_target = ResolveTarget(connection(), dialect(), m_options.target);
        // Ends the transaction that the lookup ran in; there is nothing in it to undo.
        connection().Rollback();
        if ((m_options.jobs > 1 || m_partCount > 1 || m_options.join) && dialect().oneWriter()) {
            throw RekeyError(RekeyFault::BadInput, connection().dbmsName() +
                                                       " takes one writer at a time; re-key it in one process with "
                                                       "--jobs 1, without --parts or --join; nothing was written");
        }
        // More than one part means bounds from KeyAtOffset, which needs a database that can read
        // at an offset.
        if ((m_options.jobs > 1 || m_partCount > 1) && !dialect().hasOffset()) {
            throw RekeyError(RekeyFault::BadInput,
                             "--jobs and --parts need a database that reads rows at an offset; nothing was written");
        }
        m_progress = std::make_unique<ProgressTable>(connection(), dialect(), m_target.run);
        m_exists = m_progress->Exists();
        if (m_exists) m_before = m_progress->Load();
        // Three cases: no rows means a first run, rows that have all ended are history and a new
        // run follows, anything else is an unfinished run to resume.
        m_resume = !m_before.empty() && !IsHistory(m_before);
        if (m_options.join && m_before.empty()) {
            throw RekeyError(RekeyFault::BadInput, "there is no run on " + m_target.display +
                                                       " to join; start it in one process (rekey ... --parts N), "
                                                       "then join it; nothing was written");
        }
    }

    // --join after the run's end: nothing to do, said with how that run ended.
    void JoinedTooLate() {
        m_result.joined = true;
        m_result.closed = false;
        // The list has at least one part here, since Find refuses to join when there is none.
        m_result.endedAs = m_before[0].state;
        m_result.parts = static_cast<uint32_t>(m_before.size());
        m_observer.Note("rekey: nothing to join: the run on " + m_target.display + " (since " + m_before[0].claimedAt +
                        ") has ended, " + m_before[0].state);
    }

    // The parts: those of the unfinished run, or new ones.
    void Plan() {
        if (!m_resume) {
            m_result.rowsAtStart = CountRows(connection(), dialect(), m_target);
            connection().Rollback();
            m_parts = NewParts();
            return;
        }
        const PartRecord& first = m_before[0];
        // Compared before the parts are taken up: with another new key, the rows still to do would
        // end up under a different key from those already done.
        if (first.fromCheck != m_result.from || first.toCheck != m_result.to) {
            throw RekeyError(RekeyFault::BadInput,
                             "an unfinished run on " + m_target.display + " (since " + first.claimedAt +
                                 ") re-keys from the key with check value " + first.fromCheck + " to " + first.toCheck +
                                 "; these keys are " + m_result.from + " and " + m_result.to +
                                 ". Go on with that run's keys; nothing was written");
        }
        if (m_options.join) {
            // Values that cannot be told apart must be treated alike in all processes of the run,
            // hence the recorded policy. Live holders are expected here, so the check for them
            // below does not apply to a joiner.
            m_parts = m_before;
            m_result.joined = true;
            m_result.rowsAtStart = static_cast<uint64_t>(first.rowsAtStart);
            m_policy = PolicyNamed(first.unsure);
            return;
        }
        if (const PartRecord* held = HeldByAnother(m_before, m_holder.claim); held && !m_options.takeOver) {
            RefuseBusy(m_target, *held);
        }
        m_parts = m_before;
        m_result.resumed = true;
        // With several parts, the position of the last part that has one is what remains.
        for (const PartRecord& part : m_parts)
            if (part.last) m_result.resumedAt = ShowKey(*part.last);
        m_result.rowsAtStart = static_cast<uint64_t>(first.rowsAtStart);
        // The parts are those of the unfinished run, whatever --parts says now; --jobs decides how
        // many are walked together. A run of 8 parts with 3 jobs is noted as 8 parts, 3 at a time.
        if (m_parts.size() > 1 && m_options.jobs != m_parts.size()) {
            m_observer.Note("rekey: the run goes on in its " + std::to_string(m_parts.size()) + " parts, " +
                            std::to_string(std::min<size_t>(m_options.jobs, m_parts.size())) + " at a time");
        }
    }

    // A new run's parts: the key range split at row-count offsets into --parts parts.
    std::vector<PartRecord> NewParts() {
        std::vector<std::optional<RowKey>> bounds;
        const uint64_t rows = m_result.rowsAtStart;
        // For 1000 rows and 4 parts the bounds are the keys at offsets 250, 500 and 750. With 4
        // rows and 4 parts the condition fails, and one part takes the whole table.
        if (m_partCount > 1 && rows > m_partCount) {
            for (uint32_t i = 1; i < m_partCount; ++i) {
                std::optional<RowKey> key = KeyAtOffset(connection(), dialect(), m_target, rows * i / m_partCount);
                connection().Rollback();
                // The offset can lie past the end when rows were deleted after the count; the
                // bounds found so far then do.
                if (!key) break;
                // Two equal bounds would enclose a part without rows.
                if (!bounds.empty() && *bounds.back() == *key) continue;
                bounds.push_back(key);
            }
        }
        // Three bounds make four parts. Neighbours share a bound, which belongs to the lower part
        // as its high and is excluded from the next as its low, so no key falls between them or
        // into both. The first part has no low and the last no high, so rows added at either end
        // are still covered.
        std::vector<PartRecord> parts(bounds.size() + 1);
        for (size_t i = 0; i < parts.size(); ++i) {
            parts[i].part = static_cast<int>(i);
            parts[i].parts = static_cast<int>(parts.size());
            if (i > 0) parts[i].low = bounds[i - 1];
            if (i < bounds.size()) parts[i].high = bounds[i];
        }
        return parts;
    }

    // Every row still to do, under both keys; the refusals before anything is written.
    void Judge() {
        RowJudge judge(m_keys, m_model);
        std::string text;
        const WipedText wipeText(text);
        uint64_t done = 0;
        for (const PartRecord& part : m_parts) {
            // The rows of a part that is done have been walked already, and would make the column
            // look mixed.
            if (part.done()) continue;
            // The same start and upper key as PartWalker uses, so the rows judged are the ones
            // that the walk is going to visit.
            WalkRows(m_session, m_target, m_options.batch, StartOf(part), part.high, [&](const TableRow& row) {
                if (!row.value) {
                    ++m_scan.tally.nulls;
                } else {
                    m_scan.Add(judge.Judge(WithoutPadding(m_target, *row.value), text), ShowKey(row.key));
                }
                // Reported at multiples of 1024 and once more after the loop: 2500 rows give 1024,
                // 2048 and 2500.
                if (++done % 1024 == 0) m_observer.Progress(done, m_result.rowsAtStart);
            });
        }
        m_observer.Progress(done, m_result.rowsAtStart);
        // A finished run that ended verified under the new key says where the table is.
        const bool lastRunToNewKey = !m_resume && !m_before.empty() && m_before[0].state == kStateFinished &&
                                     m_before[0].toCheck == m_result.to;
        // The policy has to be chosen before Apply runs, because Apply changes the counts that
        // mixed() reads. The two refusals below then use the tally with the unsure values in it.
        m_policy = PolicyFor(m_scan.mixed(), lastRunToNewKey);
        m_scan.Apply(m_policy);
        const bool wrongKey = OldKeyLooksWrong(m_scan.tally);
        if (wrongKey || (m_scan.tally.leftAlone() > 0 && !m_options.allowImplausible)) {
            // Another run that claimed the column meanwhile changes what the rows look like:
            // its rows are under the new key. That run is the reason, not the values.
            RefuseIfMovedMeanwhile();
            // Comes first because --allow-implausible does not lift this refusal, only the one for
            // values left alone.
            if (wrongKey) RefuseWrongKey(m_scan.tally, m_result.from);
            RefuseLeftAlone(m_scan.tally);
        }
    }

    // Refuses (Busy) when the progress table no longer holds what Find read.
    void RefuseIfMovedMeanwhile() {
        // If the progress table did not exist before and still does not, no other run has claimed
        // the column.
        if (!m_exists && !m_progress->Exists()) return;
        const std::vector<PartRecord> now = m_progress->Load();
        bool same = now.size() == m_before.size();
        for (size_t i = 0; same && i < now.size(); ++i) {
            // A run that began and ended in the meantime shows by its generation, even when the
            // table again holds nothing but ended parts; a batch of a run still at work shows by
            // the version.
            same = now[i].generation == m_before[i].generation && now[i].claim == m_before[i].claim &&
                   now[i].version == m_before[i].version;
        }
        if (same) return;
        // A live holder can be named in the refusal; a run that has ended, or whose holder is not
        // known to be alive, gets the general message below.
        if (!now.empty() && !IsHistory(now)) {
            if (const PartRecord* held = HeldByAnother(now, m_holder.claim)) RefuseBusy(m_target, *held);
        }
        throw RekeyError(RekeyFault::Busy, "another run re-keyed " + m_target.display +
                                               " while this one read it; nothing was written. Run again to see "
                                               "what is left");
    }

    // The claim, against what the progress table held before the rows were judged: on the
    // first --jobs parts; the others are left for whichever process takes them first.
    void Claim() {
        if (m_options.join) {
            m_claimed = true;  // parts are taken one at a time as the walk goes
            return;
        }
        if (!m_exists) m_progress->Create();
        if (m_resume) {
            TakeOver();
        } else {
            // Counts the runs on this column: the first is 1, and after a run of generation 3
            // comes 4.
            const int64_t generation = m_before.empty() ? 1 : m_before[0].generation + 1;
            const std::string now = NowUtc();
            for (PartRecord& part : m_parts) {
                // With 8 parts and 3 jobs, parts 0, 1 and 2 carry this run's claim and the other
                // five are recorded without one, for a joiner or for this run's later rounds.
                const bool walkNow = static_cast<uint32_t>(part.part) < m_options.jobs;
                part.generation = generation;
                part.claim = walkNow ? m_holder.claim : kNoClaim;
                part.holder = walkNow ? m_holder.holder : std::string();
                part.claimedAt = now;
                part.fromCheck = m_result.from;
                part.toCheck = m_result.to;
                // Recorded so that a process joining the run takes over the same policy.
                part.unsure = PolicyName(m_policy);
                part.rowsAtStart = static_cast<int64_t>(m_result.rowsAtStart);
            }
            // The rows that Find read go along so that a claim made since then is noticed. The
            // table is read again just to choose the message: an unfinished run is named by a live
            // holder if there is one, else by its first part.
            if (!m_progress->Claim(m_parts, m_before)) {
                const std::vector<PartRecord> found = m_progress->Load();
                if (!found.empty() && !IsHistory(found)) {
                    const PartRecord* held = HeldByAnother(found, m_holder.claim);
                    RefuseBusy(m_target, held ? *held : found[0]);
                }
                // The other run claimed the column while this one started, and has ended since.
                throw RekeyError(RekeyFault::Busy, "another run holds " + m_target.display +
                                                       " or has just finished it: it claimed it while this run "
                                                       "started; nothing was written");
            }
        }
        // Set after the claim has succeeded; a refused run thus gives nothing back.
        m_claimed = true;
    }

    void TakeOver() {
        const PartRecord before = m_before[0];
        const ProgressTable::TakeOverResult taken =
            m_progress->TakeOver(m_parts, m_holder.claim, m_holder.holder, PolicyName(m_policy), m_options.jobs);
        if (taken == ProgressTable::TakeOverResult::Locked) {
            throw RekeyError(RekeyFault::Busy,
                             "the run that holds " + m_target.display + " (on " + HolderHost(before.holder) +
                                 ", process " + HolderProcess(before.holder) +
                                 ") is inside a batch whose transaction is still open: its process is stopped or "
                                 "hung. End that process (or its database session) and run again; nothing was written");
        }
        // The rows were changed between Find and this attempt; a live holder is named if there is
        // one.
        if (taken == ProgressTable::TakeOverResult::Moved) {
            const std::vector<PartRecord> now = m_progress->Load();
            if (const PartRecord* held = HeldByAnother(now, m_holder.claim)) RefuseBusy(m_target, *held);
            throw RekeyError(RekeyFault::Busy, "another run changed the progress of " + m_target.display +
                                                   " meanwhile; nothing was written");
        }
        // One note is enough, so the first part that had a holder stands for the others; parts
        // that nobody held give none.
        for (const PartRecord& part : m_before) {
            if (!part.held()) continue;
            m_observer.Note("rekey: took over from the run on " + HolderHost(part.holder) + ", process " +
                            HolderProcess(part.holder) + " (claimed " + part.claimedAt + ")");
            break;
        }
    }

    // Walks the parts this run holds and those it can take, then closes the run when no part
    // is left to walk and nobody else holds one (see ProgressTable.h), or leaves the closing to
    // the process that still walks.
    void WalkAndClose() {
        m_result.parts = static_cast<uint32_t>(m_parts.size());
        // The progress line's total: the rows judged, or for a joiner those not yet visited.
        uint64_t total = m_scan.tally.rows();
        if (m_options.join) {
            // With 1000 rows at the start and 400 visited, 600 are left. When more rows were
            // visited than counted, the total is 0 instead of an unsigned wrap-around.
            uint64_t visited = 0;
            for (const PartRecord& part : m_parts) visited += static_cast<uint64_t>(part.counts.visited);
            total = m_result.rowsAtStart > visited ? m_result.rowsAtStart - visited : 0;
        }
        for (;;) {
            // A new PartWalk for each round, so that its counters and the stop flag start afresh,
            // while m_result.tally adds up over the rounds.
            PartWalk walk{m_options, m_keys, m_target, m_holder, m_model};
            walk.policy = m_policy;
            WalkParts(walk, m_parts, m_result.tally, m_observer, total);
            m_result.partsWalked += walk.walked;
            // Other processes may have taken, ended or given back parts during the walk, so the
            // decisions below need the rows as they are now.
            m_parts = m_progress->Load();
            if (AllDone(m_parts) && AllHeldBy(m_parts, m_holder.claim)) break;  // nobody else is in the run
            // Another round is worth it only if this one walked something. Without that test, a
            // part that looks free but cannot be taken would keep the loop turning.
            if (AnyTakeable(m_parts, m_holder) && walk.walked > 0) continue;      // a part given back meanwhile
            // Given back first, then read again: of the processes that end together, the one
            // that gives back last sees every part walked and free.
            m_progress->Release(m_holder.claim);
            m_parts = m_progress->Load();
            if (AnyTakeable(m_parts, m_holder) && walk.walked > 0) continue;
            // Closing needs all three: every part done, no live process holding one, and a
            // takeover that succeeds. If two processes get this far together, the one whose
            // TakeOver does not return Done leaves the closing to the other.
            if (!AllDone(m_parts) || HeldByAnother(m_parts, m_holder.claim) != nullptr ||
                m_progress->TakeOver(m_parts, m_holder.claim, m_holder.holder, PolicyName(m_policy)) !=
                    ProgressTable::TakeOverResult::Done) {
                ClosedElsewhere();
                return;
            }
            break;
        }
        Check();
        Finish();
    }

    // The walk is over for this process; another process walks on, or closes the run.
    void ClosedElsewhere() {
        m_result.closed = false;
        m_claimed = false;  // nothing held any more
        // Chooses between three messages: a live holder, named with its part counted from 1 (part
        // 2 is shown as 3); a part not done that has no live holder; or a run whose parts are all
        // done and which another process closes.
        const PartRecord* held = HeldByAnother(m_parts, m_holder.claim);
        std::string rest = "another process checks every value and records the run's end";
        if (held) {
            rest = "the process on " + HolderHost(held->holder) + ", process " + HolderProcess(held->holder) +
                   ", still holds part " + std::to_string(held->part + 1) +
                   ", and the last process to end the walk checks every value and records the run's end";
        } else if (!AllDone(m_parts)) {
            rest = "a part that nobody holds is left (its row was locked): run rekey --join again";
        }
        m_observer.Note("rekey: walked " + std::to_string(m_result.partsWalked) + " of the run's " +
                        std::to_string(m_parts.size()) + " parts; " + rest);
    }

    // Every value of the column under the new key, after the walk.
    void Check() {
        // Goes over the whole column rather than this run's parts, so it also sees rows added
        // during the walk, rows left alone and those that other processes wrote. It reads and
        // sorts values but changes none.
        StoredValueReader underNew(m_keys.to, m_model), underOld(m_keys.from, m_model);
        std::string text;
        const WipedText wipeText(text);
        WalkRows(m_session, m_target, m_options.batch, std::nullopt, std::nullopt, [&](const TableRow& row) {
            ++m_result.checked;
            if (!row.value) return;
            const std::string_view stored = WithoutPadding(m_target, *row.value);
            const ValueClass now = underNew.Read(stored, text);
            if (now == ValueClass::NotCipherText || now == ValueClass::TooLong) {
                m_result.notCipherText.Add(ShowKey(row.key));
            } else if (now == ValueClass::Implausible) {
                // The old key is tried only on values that make no text under the new one. Text
                // under the old key points to a value that was not re-keyed or was written again
                // since; the rest fit neither key.
                if (underOld.Read(stored, text) == ValueClass::Plausible) m_result.underOldKey.Add(ShowKey(row.key));
                else m_result.underNeither.Add(ShowKey(row.key));
            }
        });
    }

    // The counts of the whole walk, and the run recorded as finished or unverified.
    void Finish() {
        // Without a claim there are no progress rows of this run: that is the case where nothing
        // was to do. The count then comes from Check, and the progress table stays as it is.
        if (!m_claimed) {
            m_result.visited = m_result.checked;
            return;
        }
        // Summed from the progress table because the run may have been walked by several processes
        // or in several sittings, while m_result.tally covers this process alone.
        m_result.visited = 0;
        for (const PartRecord& part : m_progress->Load()) {
            m_result.visited += static_cast<uint64_t>(part.counts.visited);
            m_result.runChanged += static_cast<uint64_t>(part.counts.changed);
            m_result.runLeftAlone += static_cast<uint64_t>(part.counts.leftAlone);
        }
        // False when the number of rows moved during the run: 1000 counted at the start and 1003
        // visited do not add up.
        m_result.countsAddUp = m_result.visited == m_result.rowsAtStart;
        m_progress->SetState(m_result.finished() ? kStateFinished : kStateUnverified, m_holder.claim);
    }

    // After a failure of this run's own: the claim back, so the next run goes on at once.
    void GiveBack() noexcept {
        // The flag is false until Claim has succeeded and again after ClosedElsewhere. The test
        // also covers a failure in Find, when m_progress can still be null.
        if (m_claimed) m_progress->Release(m_holder.claim);
    }

    const TableRunOptions& m_options;
    const RekeyKeys& m_keys;
    RunObserver& m_observer;
    // Declared before m_progress, which uses its connection and is therefore destroyed first.
    Session m_session;
    const RunHolder m_holder;
    const TextModel m_model;
    TableTarget m_target;
    std::unique_ptr<ProgressTable> m_progress;
    // As many parts as jobs when --parts is 0. The initialiser reads m_options, which must stay
    // declared above it.
    const uint32_t m_partCount = m_options.parts != 0 ? m_options.parts : m_options.jobs;
    bool m_exists = false, m_resume = false, m_claimed = false;
    // m_before stays as Find read it, as the measure for later comparisons; m_parts is the plan,
    // and is loaded again after each round of the walk.
    std::vector<PartRecord> m_before, m_parts;
    PreScan m_scan;
    UnsurePolicy m_policy = UnsurePolicy::LeaveAlone;
    TableRekeyResult m_result;
};

}  // namespace

// Classes every value of the column under one key and writes nothing. A value that is no text
// under that key is tried with the other keys in their given order, and the first that fits goes
// into the row's note.
RowTally ScanTable(const TableRunOptions& options, const keys::ServiceKey& key, const std::vector<keys::ServiceKey>& others,
                   RunObserver& observer) {
    Session session = OpenSession(options.connect);
    RowTally tally;
    try {
        const TableTarget target = ResolveTarget(*session.connection, *session.dialect, options.target);
        session.connection->Rollback();
        // Serves the progress display alone; rows added or deleted after the count make the final
        // number differ from it.
        const uint64_t total = CountRows(*session.connection, *session.dialect, target);
        session.connection->Rollback();
        const TextModel model(options.codePage);
        StoredValueReader reader(key, model);
        std::vector<std::unique_ptr<StoredValueReader>> otherReaders;
        // Made once, ahead of the walk, in the order of others, so that an index into one list
        // fits the other.
        for (const keys::ServiceKey& other : others) otherReaders.push_back(std::make_unique<StoredValueReader>(other, model));
        std::string text;
        const WipedText wipeText(text);
        uint64_t done = 0;
        WalkRows(session, target, options.batch, std::nullopt, std::nullopt, [&](const TableRow& row) {
            if (!row.value) {
                ++tally.nulls;
            } else {
                const std::string_view stored = WithoutPadding(target, *row.value);
                const ValueClass valueClass = reader.Read(stored, text);
                std::string note;
                if (valueClass == ValueClass::Implausible) {
                    for (size_t i = 0; i < otherReaders.size(); ++i) {
                        if (otherReaders[i]->Read(stored, text) == ValueClass::Plausible) {
                            // The number counts from 1: the reader at index 1 is reported as
                            // --other-key-file 2.
                            note = "text under --other-key-file " + std::to_string(i + 1) + ", check value " +
                                   service::KeyCheckValue(others[i]);
                            break;
                        }
                    }
                }
                tally.Add(valueClass, ShowKey(row.key), note);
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
    return RekeyRun(options, keys, observer).Run();
}

}  // namespace velmora::rekey

#endif
