#include "cli/OdbcRows.h"

#include "cli/CliError.h"

namespace velmora::cli {

int ScanDatabase(const Options&, const ServiceKey&, CodePageConverter&) {
    throw CliError(kExitBadInput, "this velmora was built without ODBC, so it has no --connect");
}

int RekeyDatabase(const Options&, const RekeyKeys&, CodePageConverter&) {
    throw CliError(kExitBadInput, "this velmora was built without ODBC, so it has no --connect");
}

}  // namespace velmora::cli
