// The progress table velmora_rekey_progress: one row for each part of a run on a table's
// column, made in the database being re-keyed. It is how runs coordinate, on one machine
// or many: the database is the only coordinator.
//
// - A run holds a claim (a token of its own) on the parts of its table's column that it walks.
//   A second run finds the claim and refuses, unless its holder has gone (a process of this
//   machine that no longer runs: taken over at once) or it is told to take over (--take-over).
//   A part that nobody holds (kNoClaim) is taken by the first process that wants it, one part
//   at a time, with a compare-and-set: the run that started it, or one that joined it
//   (--join), on this machine or another.
// - Every batch first locks its part's row with a compare-and-set (the row must still hold
//   this run's claim and the version this run last wrote), then reads, writes its rows and
//   records its position and counts in the same row, in one transaction. A run whose claim
//   was taken over finds out at its next batch and stops, having written nothing more.
// - A claim is made against the rows read before the run's first scan: inserting a new
//   run's rows fails when another run inserted them meanwhile (the primary key), and
//   replacing a finished run's rows fails when their generation changed.
// - A finished run is history: the next run replaces its rows.
// - The process that ends a run's walk closes it (checks every value, records the end): it
//   gives its own parts back, reads the parts again, and takes every part over when all are
//   walked and nobody holds them. Whichever process gives its parts back last sees that, so a
//   run whose processes all end is always closed by one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rekey/Odbc.h"
#include "rekey/RowKey.h"
#include "rekey/SqlDialect.h"

namespace velmora::rekey {

// The states of a part: walking its key range, walked to its end, and, for every part of a
// run once its check is done, finished (every row under the new key once, counts that add
// up) or unverified (rows left, or counts that do not add up).
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateWalked = "walked";
inline constexpr const char* kStateFinished = "finished";
inline constexpr const char* kStateUnverified = "unverified";
inline constexpr const char* kNoClaim = "-";  // a claim given back by a run that stopped cleanly
inline constexpr uint32_t kTakeOverWait = 15;

// The counts of a part, as recorded with its batches.
struct PartCounts {
    int64_t visited = 0, rekeyed = 0, shortValues = 0, nulls = 0, alreadyNew = 0, changed = 0, leftAlone = 0;
};

struct PartRecord {
    int part = 0;
    int parts = 1;
    int64_t generation = 1;
    std::string state = kStateRunning;
    std::string claim, holder, claimedAt, beatAt, fromCheck, toCheck;
    std::string unsure;  // the run's policy for values the test cannot decide (PolicyName)
    std::optional<RowKey> low, high, last;  // keys above low, up to high; last done
    int64_t version = 0;
    int64_t rowsAtStart = 0;
    PartCounts counts;

    bool done() const { return state != kStateRunning; }
    bool held() const { return claim != kNoClaim; }
};

class ProgressTable {
public:
    ProgressTable(OdbcConnection& connection, const SqlDialect& dialect, std::string run);

    // Whether the table is there; raises RekeyError (BadInput) when it is there with the
    // layout of an earlier velmora.
    bool Exists();
    // Makes the table; a second maker at the same moment is no failure.
    void Create();
    // Every part of the run, in part order (none when the run was never started).
    std::vector<PartRecord> Load();
    // Claims the run with `parts` (all holding this run's claim), where Load gave `before`:
    // false when another run changed the rows meanwhile. Commits.
    bool Claim(const std::vector<PartRecord>& parts, const std::vector<PartRecord>& before);
    // Takes over every part of the run, as Load gave them, with the policy `unsure`: Moved
    // when any part no longer holds the claim and version read (another run moved
    // meanwhile), Locked when the holder's transaction still holds a part's row after
    // kTakeOverWait seconds (its process stopped or hung inside a batch). On Done, the parts
    // hold this run's claim (or none: the parts still to walk after the first `walkNow`, which
    // are left for any process to take) and their new versions. Commits.
    enum class TakeOverResult { Done, Moved, Locked };
    TakeOverResult TakeOver(std::vector<PartRecord>& parts, const std::string& claim, const std::string& holder,
                            const std::string& unsure, size_t walkNow = SIZE_MAX);
    // Takes one part, as it was read, for this run: false when it no longer holds the claim and
    // version read (another process took it first), or its row is locked. Commits.
    bool TakeOne(PartRecord& part, const std::string& claim, const std::string& holder);

    // The batch's lock on its part (inside the batch's transaction): false when the part no
    // longer holds this claim and version. On true, part.version moves on.
    bool Lock(PartRecord& part, const std::string& claim, const std::string& beatAt);
    // The batch's position and counts (inside the same transaction).
    void Record(const PartRecord& part, const std::string& claim, const std::optional<RowKey>& last, bool walked,
                const PartCounts& batch);
    // The state of every part of the run that still holds `claim`; commits.
    void SetState(const std::string& state, const std::string& claim);
    // Gives the claim back after a handled failure; never raises.
    void Release(const std::string& claim) noexcept;

private:
    OdbcConnection& m_connection;
    const SqlDialect& m_dialect;
    std::string m_run;
};

}  // namespace velmora::rekey
