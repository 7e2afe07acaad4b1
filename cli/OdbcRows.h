// scan and rekey on a table of a database, through ODBC.
//
// The rows are read in the order of the key column, --batch rows at a time. rekey
// commits each batch in one transaction: the updates of the batch, each made only where
// the row still holds the value read (UPDATE ... WHERE key = ? AND column = ?; a row that
// another writer changed or deleted meanwhile is reported and left alone), and the batch's
// row in the progress table velmora_rekey_progress (the last key done in its part of the
// key range). A run stopped at any moment leaves whole batches done or undone; the next
// run with the same table, column and keys starts after the last key recorded, so no row
// is re-keyed twice. A finished run is recorded as finished and is not run again.
//
// Before it writes anything rekey scans the rows not yet done under the old key and
// refuses to start when some do not decrypt plausibly (unless --allow-implausible).
// --jobs N splits the key range (integer keys: by value; other keys: by row count) into N
// parts, each with its own connection and progress row.
#pragma once

#include "text/CodePage.h"
#include "cli/Options.h"
#include "cli/Rekey.h"

namespace velmora::cli {

int ScanDatabase(const Options& options, const ServiceKey& key, text::CodePageConverter& converter);
int RekeyDatabase(const Options& options, const RekeyKeys& keys, text::CodePageConverter& converter);

}  // namespace velmora::cli
