// The command line of velmora: what to do, on what, and how.
//
// Options may stand before or after the command words; "--" ends them, so that a TEXT
// beginning with "-" can be given. Values follow as the next argument or after "="
// (--codepage 949, --codepage=949). A repeated option keeps its last value, but for --reader
// and --other-key-file, which add one each time. ParseOptions raises CliError (status 2) for anything it
// cannot take, naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

enum class Command { Help, Version, Encrypt, Decrypt, Scan, Rekey, KeySet, KeyCheck, KeyReaders, KeyAllow, KeyDeny, KeyRemove };

// What a help prints: every command, or one command's usage and options ('key': the key
// commands together).
enum class HelpTopic { All, Encrypt, Decrypt, Scan, Rekey, Key };

// Which command line rules apply: key files (Linux) or the key commands (Windows).
enum class KeySystem { KeyFile, KeySetting };

struct Options {
    Command command = Command::Help;
    HelpTopic helpTopic = HelpTopic::All;  // Command::Help: what to print
    std::optional<std::string> text;       // TEXT or CIPHERTEXT; standard input when absent
    std::optional<uint32_t> codePage;      // the system's default when absent
    std::optional<std::string> keyFile;    // key-file systems only; else VELMORA_KEY_FILE
    bool lines = false;
    bool strict = false;                   // decrypt: status 5 for a value that is not text under the key
    bool json = false;                     // scan, rekey, key check, key readers: one JSON object on stdout
    std::vector<std::string> readers;      // key set: the accounts given with --reader, in order
    bool groupsMeant = false;              // key set, key allow: --group (a group may be a reader)
    std::string account;                   // key allow and key deny: ACCOUNT

    // scan and rekey: where the rows are (--lines, --csv or --connect) and what to do.
    std::optional<std::string> fromKeyFile, toKeyFile;
    bool fromSetting = false;  // Windows: the old key is the machine's key setting
    bool csv = false;
    std::string column;                    // --column: the ciphertexts
    std::optional<std::string> keyColumn;  // --key-column: the rows' keys (--connect: K or K1,K2,...)
    std::optional<std::string> connect;    // --connect: an ODBC connection string
    std::optional<std::string> inputFile;  // --input: --lines or --csv from this file
    std::string table;
    uint32_t batch = 1000;
    uint32_t jobs = 1;
    uint32_t parts = 0;  // rekey --connect: a new run's parts (0: --jobs of them)
    bool join = false;   // rekey --connect: take part in the run that another process started
    bool dryRun = false;
    bool allowImplausible = false;
    bool takeOver = false;                   // rekey --connect: take over a run whose holder may live
    std::vector<std::string> otherKeyFiles;  // scan: --other-key-file, in order
    std::optional<std::string> reportFile;   // scan and rekey: every row that needs attention, as CSV
    bool quiet = false;                      // scan and rekey: no progress line
};

// The rules of the system the command runs on.
#ifdef _WIN32
inline constexpr KeySystem kThisKeySystem = KeySystem::KeySetting;
#else
inline constexpr KeySystem kThisKeySystem = KeySystem::KeyFile;
#endif

// args are the program's arguments after its name, in UTF-8.
Options ParseOptions(const std::vector<std::string>& args, KeySystem system = kThisKeySystem);

// The text that --help prints: every command, or one.
std::string UsageText(HelpTopic topic = HelpTopic::All);

// "velmora VERSION", for --version.
std::string VersionText();

}  // namespace velmora::cli
