// velmora scan and velmora rekey: the options taken to the engine (rekey/), the keys read,
// and what they print.
//
// scan prints its summary on standard output: the counts, the key's check value, the time
// taken and the keys of the rows that need attention, up to 20 a class ("and N more");
// rekey prints its summary on standard error (and over standard input writes the input again
// with the new ciphertexts). --report FILE writes every row that needs attention as CSV to a
// new private file; --json prints the summary as one JSON object on standard output instead
// (docs/rekey.md, "Reports and JSON"). A progress line shows on standard error when it is a
// terminal, unless --quiet. Exit status: 0 when every row is under the key (rekey on a
// database: checked), 5 when rows need attention, were left alone or the run refused over
// the values, 6 when another run holds the table's column.
#pragma once

#include <cstdint>

#include "cli/Options.h"
#include "service/TextCipher.h"

namespace velmora::cli {

int RunScan(const Options& options, const keys::ServiceKey& key, uint32_t codePage);
int RunRekey(const Options& options, uint32_t codePage);

}  // namespace velmora::cli
