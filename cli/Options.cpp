#include "cli/Options.h"

#include "cli/CliError.h"

namespace velmora::cli {

namespace {

uint32_t ParseCodePage(const std::string& value) {
    uint32_t number = 0;
    bool ok = !value.empty() && value.size() <= 5;
    for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        else number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || number == 0 || number > 65535) {
        throw UsageError("--codepage takes a code page number, such as 1252 or 949, not '" + value + "'");
    }
    return number;
}

uint32_t ParseCount(const std::string& name, const std::string& value, uint32_t most) {
    uint64_t number = 0;
    bool ok = !value.empty() && value.size() <= 9;
    for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        else number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || number == 0 || number > most) {
        throw UsageError(name + " takes a number from 1 to " + std::to_string(most) + ", not '" + value + "'");
    }
    return static_cast<uint32_t>(number);
}

// The commands an option is for, as bits.
enum CommandBits : unsigned {
    kText = 1u << 0,     // encrypt, decrypt
    kScan = 1u << 1,
    kRekey = 1u << 2,
    kKeySet = 1u << 3,
    kKeyAllow = 1u << 4,
    kKeyOthers = 1u << 5,  // key check, readers, deny, remove
    kRows = kScan | kRekey,
};

unsigned BitOf(Command command) {
    switch (command) {
        case Command::Encrypt:
        case Command::Decrypt:
            return kText;
        case Command::Scan:
            return kScan;
        case Command::Rekey:
            return kRekey;
        case Command::KeySet:
            return kKeySet;
        case Command::KeyAllow:
            return kKeyAllow;
        case Command::KeyCheck:
        case Command::KeyReaders:
        case Command::KeyDeny:
        case Command::KeyRemove:
            return kKeyOthers;
        case Command::Help:
            break;
    }
    return 0;
}

// On which system an option exists: the key file's, the key setting's, or both.
enum class OptionSystem { Both, KeyFile, KeySetting };

// One option: its name, whether it takes a value, the commands it is for (and the sentence
// that says so when it is given to another), the system it exists on (and the sentence when
// it is given on the other), whether it reads a table (--connect), and how it is stored.
struct OptionRule {
    const char* name;
    bool takesValue;
    unsigned commands;
    const char* notFor;
    OptionSystem system;
    const char* otherSystem;
    bool connectOnly;
    void (*take)(Options& options, const std::string& value);
};

const char kRowsOnly[] = " is for 'velmora scan' and 'velmora rekey'";
const char kRekeyOnly[] = " is for 'velmora rekey' ('velmora scan' reads under one key)";

const OptionRule kOptionRules[] = {
    {"--lines", false, kText | kRows, " is for encrypt, decrypt, scan and rekey", OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.lines = true; }},
    {"--codepage", true, kText | kRows, " is for encrypt, decrypt, scan and rekey", OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.codePage = ParseCodePage(v); }},
    {"--key-file", true, kText | kScan, " is for encrypt, decrypt and scan ('velmora rekey' takes --from-key-file and "
     "--to-key-file)", OptionSystem::KeyFile, " is not used on Windows, where the key lives in the key setting (velmora "
     "key set)", false, [](Options& o, const std::string& v) { o.keyFile = v; }},
    {"--from-key-file", true, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.fromKeyFile = v; }},
    {"--to-key-file", true, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.toKeyFile = v; }},
    {"--from-setting", false, kRekey, kRekeyOnly, OptionSystem::KeySetting, " is for the key setting of Windows", false,
     [](Options& o, const std::string&) { o.fromSetting = true; }},
    // Re-keying into the setting would put the new key where the hosts read theirs before the
    // stored values are under it; the new key goes to a file, and 'key set' takes it after.
    {"--to-setting", false, kRekey, kRekeyOnly, OptionSystem::KeySetting, " is for the key setting of Windows", false,
     [](Options&, const std::string&) {
         throw UsageError("--to-setting is not offered: re-key to a key file (rekey --from-setting --to-key-file NEW "
                          "...), then make it the machine's key with 'velmora key set < NEW' once every row is under "
                          "it");
     }},
    {"--csv", false, kRows, kRowsOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.csv = true; }},
    {"--column", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.column = v; }},
    {"--key-column", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.keyColumn = v; }},
    {"--connect", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.connect = v; }},
    {"--table", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.table = v; }},
    {"--batch", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.batch = ParseCount("--batch", v, 1000000); }},
    {"--jobs", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.jobs = ParseCount("--jobs", v, 64); }},
    {"--dry-run", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.dryRun = true; }},
    {"--allow-implausible", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.allowImplausible = true; }},
    {"--take-over", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string&) { o.takeOver = true; }},
    {"--other-key-file", true, kScan, " is for 'velmora scan'", OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string& v) { o.otherKeyFiles.push_back(v); }},
    {"--reader", true, kKeySet, " is for 'velmora key set'; 'velmora key allow ACCOUNT' adds a reader to the key as "
     "it is", OptionSystem::KeySetting, " is for the key setting of Windows (velmora key set); here the key file's own "
     "permissions say who may read it", false, [](Options& o, const std::string& v) {
         if (v.empty()) throw UsageError("--reader needs an account name, such as \"IIS APPPOOL\\MyPool\"");
         o.readers.push_back(v);
     }},
    {"--group", false, kKeySet | kKeyAllow, " is for 'velmora key set' and 'velmora key allow'",
     OptionSystem::KeySetting, " is for the key setting of Windows (velmora key set)", false,
     [](Options& o, const std::string&) { o.groupsMeant = true; }},
};

const OptionRule* FindRule(const std::string& name) {
    for (const OptionRule& rule : kOptionRules)
        if (name == rule.name) return &rule;
    return nullptr;
}

// The command words: the command, and its TEXT or ACCOUNT. Sets the command and its
// argument; returns the largest number of words the command takes.
size_t ReadCommand(const std::vector<std::string>& words, bool keyFileSystem, Options& options) {
    if (words.empty()) {
        throw UsageError(std::string("no command given (") +
                         (keyFileSystem ? "encrypt, decrypt, scan or rekey" : "encrypt, decrypt, scan, rekey or key") + ")");
    }
    const std::string& command = words[0];
    if (command == "scan" || command == "rekey") {
        options.command = command == "scan" ? Command::Scan : Command::Rekey;
        return 1;
    }
    if (command == "encrypt" || command == "decrypt") {
        options.command = command == "encrypt" ? Command::Encrypt : Command::Decrypt;
        if (words.size() >= 2) options.text = words[1];
        return 2;
    }
    if (command != "key") throw UsageError("unknown command '" + command + "'");
    if (keyFileSystem) {
        throw UsageError("'velmora key' is for Windows; here the key is a private file named by --key-file or "
                         "VELMORA_KEY_FILE");
    }
    struct KeyCommand {
        const char* word;
        Command command;
        bool takesAccount;
    };
    static const KeyCommand kKeyCommands[] = {
        {"set", Command::KeySet, false},         {"check", Command::KeyCheck, false},
        {"readers", Command::KeyReaders, false}, {"allow", Command::KeyAllow, true},
        {"deny", Command::KeyDeny, true},        {"remove", Command::KeyRemove, false},
    };
    for (const KeyCommand& keyCommand : kKeyCommands) {
        if (words.size() < 2 || words[1] != keyCommand.word) continue;
        options.command = keyCommand.command;
        if (keyCommand.takesAccount) {
            if (words.size() < 3 || words[2].empty()) {
                throw UsageError(std::string("'velmora key ") + keyCommand.word + "' needs an ACCOUNT");
            }
            options.account = words[2];
        }
        return keyCommand.takesAccount ? 3 : 2;
    }
    throw UsageError("'velmora key' needs set, check, readers, allow ACCOUNT, deny ACCOUNT or remove");
}

// What one command's options must be together.
void CheckTextOptions(const Options& options) {
    if (options.lines && options.text) {
        throw UsageError("--lines reads standard input, so it takes no " +
                         std::string(options.command == Command::Encrypt ? "TEXT" : "CIPHERTEXT") + " argument");
    }
}

void CheckRowOptions(const Options& options) {
    const std::string command = options.command == Command::Scan ? "scan" : "rekey";
    const int sources = (options.lines ? 1 : 0) + (options.csv ? 1 : 0) + (options.connect ? 1 : 0);
    if (sources != 1) throw UsageError("'velmora " + command + "' reads rows from one of --lines, --csv or --connect");
    if ((options.csv || options.connect) && options.column.empty()) {
        throw UsageError(std::string(options.csv ? "--csv" : "--connect") + " needs --column NAME");
    }
    if (options.lines && (!options.column.empty() || options.keyColumn)) {
        throw UsageError("--lines takes one ciphertext a line, so no --column or --key-column");
    }
    if (options.connect && options.table.empty()) throw UsageError("--connect needs --table");
    if (options.command != Command::Rekey) return;
    if (options.fromKeyFile && options.fromSetting) throw UsageError("--from-key-file or --from-setting, not both");
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args, KeySystem system) {
    const bool keyFileSystem = system == KeySystem::KeyFile;
    Options options;
    std::vector<std::string> words;
    std::vector<const OptionRule*> given;
    bool help = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
        const std::string name = equals == std::string::npos ? arg : arg.substr(0, equals);
        if (name == "-h" || name == "--help") {
            help = true;
            continue;
        }
        const OptionRule* rule = FindRule(name);
        if (rule == nullptr) throw UsageError("unknown option '" + name + "'");
        const bool wrongSystem = (rule->system == OptionSystem::KeyFile && !keyFileSystem) ||
                                 (rule->system == OptionSystem::KeySetting && keyFileSystem);
        if (wrongSystem) throw UsageError(name + rule->otherSystem);
        std::string value;
        if (!rule->takesValue) {
            if (equals != std::string::npos) throw UsageError(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw UsageError(name + " needs a value");
        }
        rule->take(options, value);
        given.push_back(rule);
    }
    if (help) {
        options.command = Command::Help;
        return options;
    }
    const size_t expected = ReadCommand(words, keyFileSystem, options);
    for (const OptionRule* rule : given) {
        if ((rule->commands & BitOf(options.command)) == 0) throw UsageError(rule->name + std::string(rule->notFor));
        if (rule->connectOnly && !options.connect) throw UsageError(rule->name + std::string(" is for --connect"));
    }
    if (BitOf(options.command) & kText) CheckTextOptions(options);
    if (BitOf(options.command) & kRows) CheckRowOptions(options);
    if (words.size() > expected) throw UsageError("too many arguments (from '" + words[expected] + "')");
    return options;
}

// The help on scan and rekey, the same in both commands.
#ifdef VELMORA_WITH_ODBC
#define VELMORA_ODBC_NOTE ""
#else
#define VELMORA_ODBC_NOTE "                    (not in this build: it was made without ODBC)\n"
#endif
#define VELMORA_SCAN_REKEY_HELP \
    "scan and rekey: the stored ciphertexts of a table, over standard input or in a\n" \
    "database. scan decrypts each value and counts: plausible text in the code page,\n" \
    "shorter than 16 bytes (only encoded, the same under every key), undecided (too\n" \
    "short to tell), implausible (most likely another key, or damaged), not a\n" \
    "ciphertext, NULL; it lists the keys of the rows of the last three classes\n" \
    "(--other-key-file K, repeatable: and which other key an implausible row is text\n" \
    "under). rekey judges each value under both keys, re-enciphers the text under the\n" \
    "old key, checks that it decrypts to the same text, and leaves alone shorter\n" \
    "values, NULL and values already under the new key; it refuses to start when\n" \
    "values are implausible under the old key, and always when most are (a wrong old\n" \
    "key). Rows are one of:\n" \
    "  --lines           one ciphertext a line of standard input (the key: the line)\n" \
    "  --csv --column C  CSV (RFC 4180) on standard input with a header line; the\n" \
    "                    ciphertexts in column C, the rest passed on byte for byte;\n" \
    "                    --key-column K names the rows in reports (else the line)\n" \
    "  --connect ODBC --table T --column C [--key-column K[,K2...]]\n" \
    "                    a table of a database, through an ODBC connection string;\n" \
    "                    the key is the primary key, or a unique index of NOT NULL\n" \
    "                    columns (named with --key-column); anything else is refused.\n" \
    "                    rekey works in transactions of --batch N rows (1000),\n" \
    "                    updates a row only where it still holds the value read,\n" \
    "                    records its progress in the table velmora_rekey_progress in\n" \
    "                    the same transaction, and ends with a check of every value\n" \
    "                    under the new key. One run at a time: a run stopped at any\n" \
    "                    moment is resumed by the next (a killed one on this machine\n" \
    "                    at once; --take-over takes a run over from another machine).\n" \
    "                    --jobs N: N parts of the key range at once\n" \
    VELMORA_ODBC_NOTE \
    "  --dry-run         rekey: reads and checks everything, writes nothing\n" \
    "  --allow-implausible  rekey: re-keys the plausible values, leaves the others\n" \
    "Over standard input the whole input is checked before anything is written.\n"

const char* UsageText() {
#ifdef _WIN32
    return "Usage: velmora [OPTIONS] encrypt [TEXT]\n"
           "       velmora [OPTIONS] decrypt [CIPHERTEXT]\n"
           "       velmora [OPTIONS] scan (--lines | --csv --column C | --connect ...)\n"
           "       velmora [OPTIONS] rekey --from-setting|--from-key-file OLD --to-key-file NEW\n"
           "                               (--lines | --csv --column C | --connect ...)\n"
           "       velmora key set [--reader ACCOUNT]... [--group]\n"
           "       velmora key check\n"
           "       velmora key readers\n"
           "       velmora key allow ACCOUNT [--group]\n"
           "       velmora key deny ACCOUNT\n"
           "       velmora key remove\n"
           "\n"
           "Makes and reads the ciphertexts of Velmora.DLL. Without TEXT or CIPHERTEXT, all of\n"
           "standard input is read (a final newline is part of the text). encrypt prints the\n"
           "ciphertext and a newline; decrypt prints the text exactly, adding nothing.\n"
           "\n"
           "Options:\n"
           "  --codepage N   the ANSI code page the texts are enciphered in (default: the\n"
           "                 system's): 874, 932, 936, 949, 950, 1250 to 1258 or 65001\n"
           "                 (UTF-8)\n"
           "  --lines        each line of standard input is one text or ciphertext; one\n"
           "                 result per output line\n"
           "  --             ends the options (for a TEXT that begins with \"-\")\n"
           "  -h, --help     shows this help\n"
           "\n"
           "The key is the CipherKey setting of this machine. 'velmora key set' reads it from\n"
           "standard input without echo (at least 16 bytes; the first 16 are the key) and\n"
           "stores it protected, in a registry key that only SYSTEM, Administrators and the\n"
           "accounts named with --reader ACCOUNT (the accounts that run the hosts, such as\n"
           "\"IIS APPPOOL\\MyPool\") can read. A reader is an account of one identity: a\n"
           "group is refused unless --group says it is meant, and a broad group (Everyone,\n"
           "Users, IIS_IUSRS, ...) always. 'velmora key check' says whether a usable key is\n"
           "there, gives its check value (six hex digits that tell keys apart without showing\n"
           "them), and whether broad groups can read it or another account owns it. 'key\n"
           "readers' lists who can read it; 'key allow' and 'key deny' add and remove one\n"
           "reader without touching the key; 'key remove' deletes the setting.\n"
           "\n"
           "rekey reads the old key from the setting (--from-setting) or a key file, and the\n"
           "new key from a key file; 'velmora key set < NEW' makes it the machine's key after\n"
           "the run. A key file holds a setting (a final newline is not part of it) and must be\n"
           "private: only the account that runs the command, SYSTEM and Administrators may\n"
           "read or change it, and one of them owns it (the refusal gives the icacls command).\n"
           "\n"
           "Texts are UTF-8 on standard input and output. A character the code page cannot\n"
           "hold is refused, never replaced. A ciphertext is read as the component reads it:\n"
           "through the code page, then Base64, skipping what is not Base64. Standard input,\n"
           "and each line of --lines, may hold at most 1 MiB.\n"
           "\n"
           "\n"
           VELMORA_SCAN_REKEY_HELP
           "\n"
           "Exit status: 0 success, 1 internal error, 2 bad input or usage, 3 key problem,\n"
           "4 the key setting is readable too widely (key check), 5 scan or rekey found values\n"
           "that do not decrypt plausibly, or rekey left rows alone, 6 another run holds the\n"
           "table's column.\n";
#else
    return "Usage: velmora [OPTIONS] encrypt [TEXT]\n"
           "       velmora [OPTIONS] decrypt [CIPHERTEXT]\n"
           "       velmora [OPTIONS] scan (--lines | --csv --column C | --connect ...)\n"
           "       velmora [OPTIONS] rekey --from-key-file OLD --to-key-file NEW\n"
           "                               (--lines | --csv --column C | --connect ...)\n"
           "\n"
           "Makes and reads the ciphertexts of Velmora.DLL. Without TEXT or CIPHERTEXT, all of\n"
           "standard input is read (a final newline is part of the text). encrypt prints the\n"
           "ciphertext and a newline; decrypt prints the text exactly, adding nothing.\n"
           "\n"
           "Options:\n"
           "  --codepage N     the Windows ANSI code page the texts are enciphered in, as on\n"
           "                   a Windows machine of that code page (default 1252): 874, 932,\n"
           "                   936, 949, 950, 1250 to 1258 or 65001 (UTF-8)\n"
           "  --lines          each line of standard input is one text or ciphertext; one\n"
           "                   result per output line\n"
           "  --key-file PATH  the key file (default: the file named by VELMORA_KEY_FILE)\n"
           "  --               ends the options (for a TEXT that begins with \"-\")\n"
           "  -h, --help       shows this help\n"
           "\n"
           "The key file holds the CipherKey setting: at least 16 bytes, of which the first 16\n"
           "are the key (a single final newline is not part of it). Only its owner may have\n"
           "access to it (chmod 600).\n"
           "\n"
           "Texts are UTF-8 in arguments, on standard input and on output. A character the\n"
           "code page cannot hold is refused, never replaced. A ciphertext is read as the\n"
           "component reads it: through the code page, then Base64, skipping what is not\n"
           "Base64. Standard input, and each line of --lines, may hold at most 1 MiB.\n"
           "\n"
           "\n"
           VELMORA_SCAN_REKEY_HELP
           "\n"
           "Exit status: 0 success, 1 internal error, 2 bad input or usage, 3 key problem,\n"
           "5 scan or rekey found values that do not decrypt plausibly, or rekey left rows\n"
           "alone, 6 another run holds the table's column.\n";
#endif
}

}  // namespace velmora::cli
