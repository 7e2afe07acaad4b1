// Where the command finds the key: the one place where Linux and Windows differ in what
// the command does (elsewhere they differ only in how text and streams are handled).
//
// Linux: the key file named by --key-file, else by the environment variable
// VELMORA_KEY_FILE. Windows: the machine's CipherKey setting in the key store.
// Failures are CliError with status 3 and a message that never holds key bytes.
#pragma once

#include "cli/Options.h"
#include "service/TextCipher.h"

namespace velmora::cli {

// Fills `key` with the service key (the setting's first 16 bytes).
void LoadServiceKey(const Options& options, keys::ServiceKey& key);

// Runs "velmora key set" or "velmora key check" and returns the exit status.
int RunKeyCommand(const Options& options);

}  // namespace velmora::cli
