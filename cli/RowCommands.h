// velmora scan and velmora rekey: the options taken to the engine (rekey/), the keys read,
// and what they print.
//
// scan prints its counts and the keys of the rows that need attention on standard output
// and exits with status 5 when there are any. rekey prints its report on standard error
// (and, on a terminal, a progress line while it works); over standard input it writes the
// input again with the new ciphertexts. Exit status: 0 when every row is under the new key
// (a database run: checked), 5 when rows were left alone or the run refused over the values,
// 6 when another run holds the table's column.
#pragma once

#include <cstdint>

#include "cli/Options.h"
#include "service/TextCipher.h"

namespace velmora::cli {

int RunScan(const Options& options, const keys::ServiceKey& key, uint32_t codePage);
int RunRekey(const Options& options, uint32_t codePage);

}  // namespace velmora::cli
