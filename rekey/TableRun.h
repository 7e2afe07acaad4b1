// Scanning and re-keying a table of a database through ODBC.
//
// A re-keying run:
//  1. finds the table, the column and a key that identifies one row (TableTarget.h); a
//     table that has none is refused before anything is read;
//  2. reads what the progress table holds for the column: an unfinished run is resumed
//     (with the same keys only) and its claim taken over when its holder has gone, or on
//     --take-over; a run that still holds it makes this one stop (Busy); a finished run is
//     history;
//  3. reads every row still to do and judges it under both keys (RowJudge.h): it refuses
//     when the old key looks wrong (whatever --allow-implausible says), when rows are to be
//     left alone (unless --allow-implausible), and says there is nothing to do when no value
//     is text under the old key; a dry run stops here;
//  4. claims the run against what it read in step 2, and walks the parts of the key range,
//     --jobs at a time, in batches (ProgressTable.h): lock, read, write the rows that still
//     hold the value read, record the position and counts, commit; a conflict with another
//     transaction runs the batch again;
//  5. once every part is walked, by this process or others, checks every value of the column
//     under the new key, and records the run as finished when that check finds nothing and
//     the counts of every part add up to the rows the table had at its start, as unverified
//     otherwise.
//
// A run that joins another (--join) skips steps 3 and 4's claim: the run it joins has judged
// the table, and its policy for undecided values is in the progress table; it takes the parts
// that nobody holds, one at a time, and the process that ends the walk does step 5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rekey/RowJudge.h"
#include "rekey/RowTally.h"
#include "rekey/TableTarget.h"
#include "service/TextCipher.h"

namespace velmora::rekey {

struct TableRunOptions {
    std::string connect;  // the ODBC connection string
    TableRequest target;
    uint32_t codePage = 1252;
    uint32_t batch = 1000;
    uint32_t jobs = 1;
    uint32_t parts = 0;  // a new run's parts (0: --jobs of them)
    bool join = false;   // take part in the unfinished run that another process started
    bool dryRun = false;
    bool allowImplausible = false;
    bool takeOver = false;
};

// What a run tells the command while it works.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // A line of the report (the command writes it to standard error).
    virtual void Note(const std::string& line) = 0;
    // Rows done of about `total` (0: not known yet).
    virtual void Progress(uint64_t done, uint64_t total) = 0;
};

struct TableRekeyResult {
    RowTally tally;          // what this run did (a dry run: what it would do)
    bool dryRun = false;
    bool nothingToDo = false;
    bool resumed = false;
    std::string resumedAt;   // the key the run went on after
    bool joined = false;     // took part in a run that another process started
    bool closed = true;      // this process closed the run; false: another process closes (or closed) it
    std::string endedAs;     // a run joined after its end: how it ended (finished, unverified)
    uint32_t parts = 1, partsWalked = 0;  // the run's parts, and those this process walked to their end
    std::string from, to;    // the keys' check values
    uint64_t rowsAtStart = 0;
    uint64_t visited = 0;    // every run of this column's walk together
    bool countsAddUp = true;
    uint64_t runChanged = 0, runLeftAlone = 0;  // every process of the walk together
    // The check under the new key of every value after the walk.
    uint64_t checked = 0;
    KeyList underOldKey;     // text under the old key and not the new
    KeyList underNeither;    // text under neither key
    KeyList notCipherText;
    bool finished() const {
        return !dryRun && closed && countsAddUp && tally.leftAlone() == 0 && tally.changed == 0 && runChanged == 0 &&
               runLeftAlone == 0 && underOldKey.count() == 0 &&
               underNeither.count() == 0 && notCipherText.count() == 0;
    }
};

// scan: every value under `key`; for an implausible one, which of `others` it is text under.
RowTally ScanTable(const TableRunOptions& options, const keys::ServiceKey& key, const std::vector<keys::ServiceKey>& others,
                   RunObserver& observer);

// rekey; raises RekeyError for a refusal (nothing written), a held claim, a lost claim or a
// database failure (whole batches done or undone).
TableRekeyResult RekeyTable(const TableRunOptions& options, const RekeyKeys& keys, RunObserver& observer);

// The connection string with what keeps a driver from making a database that is not there
// (SQLite's NoCreat=1), when it names such a driver.
std::string WithoutCreating(const std::string& connect);

}  // namespace velmora::rekey
