// The walk of a re-keying run over its parts: each part on a connection and thread of its
// own, batch by batch, each batch one transaction with its progress (ProgressTable.h).
#pragma once

#include <atomic>
#include <vector>

#include "rekey/ProgressTable.h"
#include "rekey/RowJudge.h"
#include "rekey/RowTally.h"
#include "rekey/RunHolder.h"
#include "rekey/TableRun.h"
#include "rekey/TableTarget.h"

namespace velmora::rekey {

// What every part's thread shares.
struct PartWalk {
    const TableRunOptions& options;
    const RekeyKeys& keys;
    const TableTarget& target;
    const RunHolder& holder;
    const TextModel& model;
    UnsurePolicy policy = UnsurePolicy::LeaveAlone;
    std::atomic<uint64_t> done{0};
    std::atomic<uint32_t> walked{0};  // parts this process walked to their end
    std::atomic<bool> stop{false};    // a part failed: the others end after their batch
};

// Walks, --jobs at a time, every part not yet done that this run holds, then those that
// nobody holds or whose holder has gone (each taken first, or left when another process takes
// it first), merging their counts into `tally`; the first failure of a part passes on once
// every part has ended (the others stop after their current batch).
void WalkParts(PartWalk& walk, const std::vector<PartRecord>& parts, RowTally& tally, RunObserver& observer,
               uint64_t total);

// Whether this run may take a part that it does not hold: nobody holds it, or its holder has
// gone.
bool Takeable(const PartRecord& part, const RunHolder& holder);

}  // namespace velmora::rekey
