// The command line of velmora: what to do, on what, and how.
//
// Options may stand before or after the command words; "--" ends them, so that a TEXT
// beginning with "-" can be given. Values follow as the next argument or after "="
// (--codepage 949, --codepage=949). A repeated option keeps its last value. ParseOptions
// raises CliError (status 2) for anything it cannot take, naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

enum class Command { Help, Encrypt, Decrypt, KeySet, KeyCheck };

struct Options {
    Command command = Command::Help;
    std::optional<std::string> text;       // TEXT or CIPHERTEXT; standard input when absent
    std::optional<uint32_t> codePage;      // the system's default when absent
    std::optional<std::string> keyFile;    // key-file systems only; else VELMORA_KEY_FILE
    bool lines = false;
};

// args are the program's arguments after its name, in UTF-8.
Options ParseOptions(const std::vector<std::string>& args);

// The text that --help prints.
const char* UsageText();

}  // namespace velmora::cli
