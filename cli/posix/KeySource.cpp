// The key on Linux: a private key file.
#include "cli/KeySource.h"

#include <cstdlib>

#include "cli/CliError.h"
#include "cli/Platform.h"
#include "keys/KeyFile.h"

namespace velmora::cli {

void LoadServiceKey(const Options& options, keys::ServiceKey& key) {
    const char* variable = std::getenv("VELMORA_KEY_FILE");
    const std::string path = options.keyFile ? *options.keyFile : variable ? variable : "";
    if (path.empty()) {
        throw CliError(kExitKeyProblem, "no key file: name one with --key-file PATH or VELMORA_KEY_FILE");
    }
    try {
        if (keys::ReadKeyFile(path, key).byteOrderMark) {
            WriteErrorLine("velmora: " + keys::ByteOrderMarkWarning("the key file '" + path + "'"));
        }
    } catch (const keys::KeyFileError& error) {
        throw CliError(kExitKeyProblem, error.what());
    }
}

int RunKeyCommand(const Options&) {
    // ParseOptions refuses the key commands here; this is never reached.
    throw UsageError("'velmora key' is for Windows");
}

}  // namespace velmora::cli
