/*
 * Turns the program's arguments into an Options value and builds the texts that help and --version
 * print. ParseOptions walks the arguments once, sorting them into command words and options; each
 * option is looked up in one table, whose row says how to store its value and which commands,
 * system and row source it belongs to. Since an option may come before its command, storing
 * happens at once, while the check against the command waits until ReadCommand has settled it. The
 * checks of options against each other come after that. Refusals are raised as UsageError.
 * UsageText joins constant text blocks, some chosen when the program is built, into one topic's
 * help or the whole of it.
 */
#include "cli/Options.h"

#include <cstring>
#include <initializer_list>

#include "cli/CliError.h"

namespace velmora::cli {

namespace {

// Accepts one to five decimal digits giving 1 to 65535, so "01252" is 1252, while "", "0", "+949"
// and "70000" are refused. Only the form and range are judged here, not whether such a code page
// exists or can be used.
uint32_t ParseCodePage(const std::string& value) {
    uint32_t number = 0;
    // Five digits reach at most 99999, which fits 32 bits, so the range check below sees the true
    // number. A longer value still runs through the loop and may wrap around, but ok is already
    // false by then.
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

// Reads a count from 1 to most. Zero is refused, which lets a field such as Options::parts use 0
// for "not given". With most 64, "8" and "064" pass, and "65", "0" and "" do not; the message
// names the option and its limit.
uint32_t ParseCount(const std::string& name, const std::string& value, uint32_t most) {
    uint64_t number = 0;
    // Nine digits stay below 1,000,000,000, so an accepted number has not wrapped. The length
    // counts leading zeros too: "0000000008" has ten characters and is refused.
    bool ok = !value.empty() && value.size() <= 9;
    for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        else number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || number == 0 || number > most) {
        throw UsageError(name + " takes a number from 1 to " + std::to_string(most) + ", not '" + value + "'");
    }
    // Loses nothing: number is no larger than most here, and most is itself 32 bits wide.
    return static_cast<uint32_t>(number);
}

// The commands an option is for, as bits.
enum CommandBits : unsigned {
    // Decrypt carries this bit and kDecrypt. An option for both text commands names kText, and one
    // for decrypt alone names kDecrypt, which encrypt lacks.
    kText = 1u << 0,     // encrypt, decrypt
    kScan = 1u << 1,
    kRekey = 1u << 2,
    kKeySet = 1u << 3,
    kKeyAllow = 1u << 4,
    // These two commands can share a bit because no row of kOptionRules names it: every option of
    // the table is refused for both. An option meant for just one of them would need a bit of its
    // own.
    kKeyOthers = 1u << 5,  // key deny, remove
    kKeyCheck = 1u << 6,
    kKeyReaders = 1u << 7,
    kDecrypt = 1u << 8,    // decrypt only (decrypt is also kText)
    // A test with & kRows is true for scan and for rekey, so this serves both as the mask in a
    // table row and as the question whether CheckRowOptions applies.
    kRows = kScan | kRekey,
};

// Gives the bits that are matched against OptionRule::commands. Help and Version give 0, which
// matches no row, so "velmora help --lines" is refused as an option for other commands.
unsigned BitOf(Command command) {
    switch (command) {
        case Command::Encrypt:
            return kText;
        case Command::Decrypt:
            return kText | kDecrypt;
        case Command::Scan:
            return kScan;
        case Command::Rekey:
            return kRekey;
        case Command::KeySet:
            return kKeySet;
        case Command::KeyAllow:
            return kKeyAllow;
        case Command::KeyCheck:
            return kKeyCheck;
        case Command::KeyReaders:
            return kKeyReaders;
        case Command::KeyDeny:
        case Command::KeyRemove:
            return kKeyOthers;
        case Command::Help:
        case Command::Version:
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
    // The full spelling with its dashes. FindRule compares it whole, so there are no
    // abbreviations, and ParseOptions puts it in front of the refusal sentences.
    const char* name;
    bool takesValue;
    unsigned commands;
    // Appended directly to the name, so it starts with a space: "--csv" and kRowsOnly give "--csv
    // is for 'velmora scan' and 'velmora rekey'". The same goes for otherSystem.
    const char* notFor;
    OptionSystem system;
    // May be null only when system is Both. For the other two values ParseOptions appends it to a
    // std::string, which must not be handed a null pointer.
    const char* otherSystem;
    bool connectOnly;
    // A plain function pointer, so the lambdas in the table cannot capture anything; that is why
    // those calling ParseCount spell out their option's name again. It may throw UsageError for a
    // bad value. For an option without a value it is called with an empty string.
    void (*take)(Options& options, const std::string& value);
};

const char kRowsOnly[] = " is for 'velmora scan' and 'velmora rekey'";
const char kRekeyOnly[] = " is for 'velmora rekey' ('velmora scan' reads under one key)";

// One row an option, filled by position in the order of OptionRule's fields. The order of the rows
// does not matter while names are unique, as FindRule takes the first match. -h, --help, --version
// and "--" are not here: ParseOptions deals with them before it looks in the table.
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
         // Thrown while the option is being stored, before its command is checked, so this advice
         // is given even when --to-setting stands beside a command other than rekey. On a key-file
         // system the otherSystem sentence comes first instead.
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
    {"--input", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, false, [](Options& o, const std::string& v) {
         // An empty name has to be caught here: inputFile is an optional, so later checks would
         // see it as given. "--input=" is one way to arrive with an empty value.
         if (v.empty()) throw UsageError("--input needs a file name");
         o.inputFile = v;
     }},
    {"--table", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.table = v; }},
    {"--batch", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.batch = ParseCount("--batch", v, 1000000); }},
    {"--jobs", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.jobs = ParseCount("--jobs", v, 64); }},
    {"--parts", true, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string& v) { o.parts = ParseCount("--parts", v, 1024); }},
    {"--join", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string&) { o.join = true; }},
    {"--dry-run", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.dryRun = true; }},
    {"--allow-implausible", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.allowImplausible = true; }},
    {"--take-over", false, kRekey, kRekeyOnly, OptionSystem::Both, nullptr, true,
     [](Options& o, const std::string&) { o.takeOver = true; }},
    {"--strict", false, kDecrypt, " is for 'velmora decrypt'", OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.strict = true; }},
    {"--json", false, kRows | kKeyCheck | kKeyReaders, " is for scan, rekey, key check and key readers",
     OptionSystem::Both, nullptr, false, [](Options& o, const std::string&) { o.json = true; }},
    {"--report", true, kRows, kRowsOnly, OptionSystem::Both, nullptr, false, [](Options& o, const std::string& v) {
         if (v.empty()) throw UsageError("--report needs a file name");
         o.reportFile = v;
     }},
    {"--quiet", false, kRows, kRowsOnly, OptionSystem::Both, nullptr, false,
     [](Options& o, const std::string&) { o.quiet = true; }},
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

// Returns a pointer into the static table, valid for the whole run, so ParseOptions can keep it in
// its list of given options. Null means that no option has this name.
const OptionRule* FindRule(const std::string& name) {
    for (const OptionRule& rule : kOptionRules)
        if (name == rule.name) return &rule;
    return nullptr;
}

// The help topic of a command word.
HelpTopic TopicOf(const std::string& word, bool keyFileSystem) {
    // Serves both "velmora help WORD" and "velmora WORD --help", so the two accept the same words.
    // An unknown word is refused rather than answered with the full help, and 'key' is refused on
    // a key-file system just as the command itself is.
    if (word == "encrypt") return HelpTopic::Encrypt;
    if (word == "decrypt") return HelpTopic::Decrypt;
    if (word == "scan") return HelpTopic::Scan;
    if (word == "rekey") return HelpTopic::Rekey;
    if (word == "help") return HelpTopic::All;
    if (word == "key") {
        if (keyFileSystem) {
            throw UsageError("'velmora key' is for Windows; here the key is a private file named by --key-file or "
                             "VELMORA_KEY_FILE");
        }
        return HelpTopic::Key;
    }
    throw UsageError("unknown command '" + word + "'");
}

// The command words: the command, and its TEXT or ACCOUNT. Sets the command and its
// argument; returns the largest number of words the command takes.
size_t ReadCommand(const std::vector<std::string>& words, bool keyFileSystem, Options& options) {
    // The words hold no options, but they do hold whatever followed "--". Extra words are not
    // refused here: the caller compares their number with the result, after the options have been
    // checked.
    if (words.empty()) {
        throw UsageError(std::string("no command given (") +
                         (keyFileSystem ? "encrypt, decrypt, scan, rekey or help"
                                        : "encrypt, decrypt, scan, rekey, key or help") + ")");
    }
    const std::string& command = words[0];
    if (command == "help") {
        options.command = Command::Help;
        if (words.size() >= 2) options.helpTopic = TopicOf(words[1], keyFileSystem);
        // "velmora help key set" is let through, because the key commands share one topic; the
        // third word is not read. For another topic two words are the limit, so "velmora help scan
        // x" is refused by the caller.
        return words.size() >= 2 && words[1] == "key" ? 3 : 2;
    }
    if (command == "scan" || command == "rekey") {
        options.command = command == "scan" ? Command::Scan : Command::Rekey;
        return 1;
    }
    if (command == "encrypt" || command == "decrypt") {
        options.command = command == "encrypt" ? Command::Encrypt : Command::Decrypt;
        // Stays absent when there is no second word, which is different from an empty one: encrypt
        // "" sets an empty TEXT, while plain encrypt leaves the optional unset, meaning standard
        // input.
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
        // The size test comes first so that words[1] is not read for a bare "velmora key". That
        // case skips every entry and ends at the error below, as an unknown second word does.
        if (words.size() < 2 || words[1] != keyCommand.word) continue;
        options.command = keyCommand.command;
        if (keyCommand.takesAccount) {
            // An empty ACCOUNT counts as missing, so options.account is never empty once allow or
            // deny has been accepted.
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
    // Both would name the input: --lines takes it from standard input, and the argument is the
    // input itself. The message uses the word that the command's usage line has.
    if (options.lines && options.text) {
        throw UsageError("--lines reads standard input, so it takes no " +
                         std::string(options.command == Command::Encrypt ? "TEXT" : "CIPHERTEXT") + " argument");
    }
}

// Expects the command to be scan or rekey, and each option to have passed its own command and
// --connect checks already. The later tests rely on that: --parts, --join and --take-over can be
// present here only together with --connect.
void CheckRowOptions(const Options& options) {
    const std::string command = options.command == Command::Scan ? "scan" : "rekey";
    // Counts the sources named: none gives 0, "--lines --csv" gives 2, and both are refused. After
    // this check exactly one is set, so the tests below can tell the sources apart by looking at
    // one of them.
    const int sources = (options.lines ? 1 : 0) + (options.csv ? 1 : 0) + (options.connect ? 1 : 0);
    if (sources != 1) throw UsageError("'velmora " + command + "' reads rows from one of --lines, --csv or --connect");
    // The column is a plain string, so "--column=" is the same as leaving it out. The key column
    // is an optional, so for --lines below even an empty --key-column counts as given.
    if ((options.csv || options.connect) && options.column.empty()) {
        throw UsageError(std::string(options.csv ? "--csv" : "--connect") + " needs --column NAME");
    }
    if (options.lines && (!options.column.empty() || options.keyColumn)) {
        throw UsageError("--lines takes one ciphertext a line, so no --column or --key-column");
    }
    if (options.connect && options.table.empty()) throw UsageError("--connect needs --table");
    if (options.connect && options.inputFile) {
        throw UsageError("--input is for --lines and --csv (with --connect the rows are the table's)");
    }
    // What follows concerns options that scan cannot have or, for --json, a conflict that arises
    // only because rekey writes rows to standard output.
    if (options.command != Command::Rekey) return;
    if (options.fromKeyFile && options.fromSetting) throw UsageError("--from-key-file or --from-setting, not both");
    // A summary in JSON would share standard output with the rewritten rows. So "rekey --csv
    // --json" is refused, while adding --dry-run, or using --connect as the source, makes it
    // acceptable.
    if (options.json && !options.connect && !options.dryRun) {
        throw UsageError("rekey --json is for --connect and --dry-run: over --lines and --csv, standard output "
                         "carries the rows (--report FILE lists the rows left alone)");
    }
    // Parts is 0 when not given, and then nothing is compared. Jobs is 1 by default, so --parts
    // alone passes; "--parts 4 --jobs 8" is refused, since four of the eight jobs would have no
    // part to walk.
    if (options.parts != 0 && options.parts < options.jobs) {
        throw UsageError("--parts " + std::to_string(options.parts) + " is fewer than --jobs " +
                         std::to_string(options.jobs) + ": a run walks at most one part a job");
    }
    if (options.join && options.parts != 0) {
        throw UsageError("--join takes the parts of the run it joins; --parts is for the run that starts");
    }
    if (options.join && options.dryRun) throw UsageError("--join takes part in a run; a dry run is one of its own");
    if (options.join && options.takeOver) {
        throw UsageError("--join takes the parts that nobody holds; --take-over takes the whole run, so not both");
    }
}

}  // namespace

// The loop must see every argument before anything is decided, because the command may come last.
// Errors in the options therefore win over --help and --version: "velmora --version --nosuch" is
// refused. Help and version then return before the command checks, so "velmora scan --strict
// --help" prints help although --strict is not for scan.
Options ParseOptions(const std::vector<std::string>& args, KeySystem system) {
    const bool keyFileSystem = system == KeySystem::KeyFile;
    Options options;
    std::vector<std::string> words;
    std::vector<const OptionRule*> given;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are words, not options. After "--" everything is a
        // word, even a second "--", so "velmora encrypt -- -x" encrypts the text "-x".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Only names with two dashes are split, and only at the first "=", so "--connect=DSN=Shop"
        // gives the value "DSN=Shop". An argument with one dash is kept whole.
        const size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
        const std::string name = equals == std::string::npos ? arg : arg.substr(0, equals);
        if (name == "-h" || name == "--help") {
            help = true;
            continue;
        }
        if (name == "--version") {
            version = true;
            continue;
        }
        const OptionRule* rule = FindRule(name);
        if (rule == nullptr) throw UsageError("unknown option '" + name + "'");
        const bool wrongSystem = (rule->system == OptionSystem::KeyFile && !keyFileSystem) ||
                                 (rule->system == OptionSystem::KeySetting && keyFileSystem);
        // Tested before a value is looked for, so an option of the other system is reported as
        // such even when its value is missing.
        if (wrongSystem) throw UsageError(name + rule->otherSystem);
        std::string value;
        if (!rule->takesValue) {
            // Looks for the "=" and not for text after it, so "--csv=" is refused as well.
            if (equals != std::string::npos) throw UsageError(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even with a leading dash or as
            // "--": "--column --csv" names a column "--csv". Advancing i keeps it from being read
            // again as an option or a word.
            value = args[++i];
        } else {
            throw UsageError(name + " needs a value");
        }
        rule->take(options, value);
        // Kept because the command may not be known yet, and because Options alone cannot tell a
        // given value from an equal default: "--batch 1000" must still be refused without
        // --connect.
        given.push_back(rule);
    }
    // Looked at before help, so --version wins when both are given, whatever their order.
    if (version) {
        options.command = Command::Version;
        return options;
    }
    if (help) {
        // "velmora scan --help": that command's help; "velmora help --help": all of it.
        options.command = Command::Help;
        if (!words.empty()) options.helpTopic = TopicOf(words[0], keyFileSystem);
        return options;
    }
    // Has to run before the loop below, since BitOf needs the command that it sets.
    const size_t expected = ReadCommand(words, keyFileSystem, options);
    for (const OptionRule* rule : given) {
        if ((rule->commands & BitOf(options.command)) == 0) throw UsageError(rule->name + std::string(rule->notFor));
        // Works for either order of the options, because all of them are stored by now: "--batch
        // 50 --connect X" is as good as the reverse.
        if (rule->connectOnly && !options.connect) throw UsageError(rule->name + std::string(" is for --connect"));
    }
    if (BitOf(options.command) & kText) CheckTextOptions(options);
    if (BitOf(options.command) & kRows) CheckRowOptions(options);
    // Comes last, so a more telling message about the options goes first. The index is in range
    // because words is longer than expected: for "encrypt a b" expected is 2, and the message
    // names "b", the first word too many.
    if (words.size() > expected) throw UsageError("too many arguments (from '" + words[expected] + "')");
    return options;
}


// The help: the usage lines and the text of each command, then the exit statuses. A
// command's help (velmora help COMMAND, velmora COMMAND --help) is its usage lines and its
// text only.
namespace {

#ifdef VELMORA_WITH_ODBC
// A macro and not a constant, because kRowSources joins it with the string literals beside it,
// which the compiler does only for literals.
#define VELMORA_ODBC_NOTE ""
#else
#define VELMORA_ODBC_NOTE "                    (not in this build: it was made without ODBC)\n"
#endif

#ifdef _WIN32
// Both branches define the same five names, so UsageText can use them without conditions. This
// choice is made by the platform of the build, while ParseOptions takes its system as an argument.
const char kCodePageOption[] =
    "  --codepage N     the ANSI code page the texts are enciphered in (default: the\n"
    "                   system's): 874, 932, 936, 949, 950, 1250 to 1258 or 65001\n"
    "                   (UTF-8)\n";
const char kKeyFileOption[] = "";
const char kKeyText[] =
    "The key is the CipherKey setting of this machine (see 'velmora help key').\n";
// The seven leading spaces line up with the text after "Usage: " in the full help. UsageText cuts
// six of them for rekey's own help, so both variants of this text must keep that indent.
const char kRekeyUsage[] =
    "       velmora [OPTIONS] rekey --from-setting|--from-key-file OLD --to-key-file NEW\n"
    "                               (--lines | --csv --column C | --connect ...)\n";
const char kRekeyKeys[] =
    "rekey reads the old key from the setting (--from-setting) or a key file, and the\n"
    "new key from a key file; 'velmora key set < NEW' makes it the machine's key after\n"
    "the run. A key file holds a setting (a final newline is not part of it) and must be\n"
    "private: only the account that runs the command, SYSTEM and Administrators may\n"
    "read or change it, and one of them owns it (the refusal gives the icacls command).\n";
#else
const char kCodePageOption[] =
    "  --codepage N     the Windows ANSI code page the texts are enciphered in, as on\n"
    "                   a Windows machine of that code page (default 1252): 874, 932,\n"
    "                   936, 949, 950, 1250 to 1258 or 65001 (UTF-8)\n";
const char kKeyFileOption[] = "  --key-file PATH  the key file (default: the file named by VELMORA_KEY_FILE)\n";
const char kKeyText[] =
    "The key file holds the CipherKey setting: at least 16 bytes, of which the first 16\n"
    "are the key (a single final newline is not part of it). Only its owner may have\n"
    "access to it (chmod 600).\n";
const char kRekeyUsage[] =
    "       velmora [OPTIONS] rekey --from-key-file OLD --to-key-file NEW\n"
    "                               (--lines | --csv --column C | --connect ...)\n";
const char kRekeyKeys[] =
    "rekey reads the old key from --from-key-file and the new key from --to-key-file\n"
    "(key files, as --key-file).\n";
#endif

const char kCommonOptions[] =
    "  --               ends the options (for a TEXT that begins with \"-\")\n"
    "  -h, --help       shows this help\n";

// The full help does not use these three lines but writes the same forms out again in UsageText,
// so a change of syntax has to be made in both places.
const char kEncryptUsage[] = "Usage: velmora [OPTIONS] encrypt [TEXT]\n";
const char kDecryptUsage[] = "Usage: velmora [OPTIONS] decrypt [CIPHERTEXT]\n";
const char kScanUsage[] = "Usage: velmora [OPTIONS] scan (--lines | --csv --column C | --connect ...)\n";

const char kTextBody[] =
    "Without TEXT or CIPHERTEXT, all of standard input is read (a final newline is part\n"
    "of the text). Texts are UTF-8 in arguments, on standard input and on output. A\n"
    "character the code page cannot hold is refused, never replaced. Standard input,\n"
    "and each line of --lines, may hold at most 1 MiB; a text at most 4096 bytes in the\n"
    "code page.\n";

const char kEncryptBody[] = "Prints the ciphertext of TEXT and a newline.\n";

const char kDecryptBody[] =
    "Prints the text of CIPHERTEXT exactly, adding nothing. A ciphertext is read as the\n"
    "component reads it: through the code page, then Base64, skipping what is not\n"
    "Base64; so any input gives some bytes, as the component's Decrypt does. --strict\n"
    "asks for an error instead (status 5): for a value that is not a ciphertext in its\n"
    "plain form (Base64, a multiple of 4 characters; blanks around it are allowed) or\n"
    "that decrypts to implausible text in the code page. A ciphertext that decodes to\n"
    "more than 4096 bytes, which the component refuses, is status 5 in any case.\n";

const char kTextOptions[] =
    "  --lines          each line of standard input is one text or ciphertext; one\n"
    "                   result per output line\n";

const char kStrictOption[] =
    "  --strict         status 5 and a message (naming the line with --lines) for an\n"
    "                   input that is not a ciphertext or not plausible text under\n"
    "                   the key\n";

const char kScanBody[] =
    "Reads stored ciphertexts, over standard input or in a table of a database, and\n"
    "decrypts each value under the key. It counts: plausible text in the code page,\n"
    "shorter than 16 bytes (only encoded, the same under every key), undecided (too\n"
    "short to tell), implausible (most likely another key, or damaged), not a\n"
    "ciphertext (or one that decodes to more than 4096 bytes), NULL. Its summary, on\n"
    "standard output, gives the counts, the key's check value, the time taken and the\n"
    "keys of the rows of the last three classes, up to 20 a class.\n";

const char kRekeyBody[] =
    "Judges each value under both keys, re-enciphers the text under the old key, checks\n"
    "that it decrypts to the same text, and leaves alone shorter values, NULL and values\n"
    "already under the new key; it refuses to start when values are implausible under\n"
    "the old key, and always when most are (a wrong old key). Its summary goes to\n"
    "standard error: the keys' check values, the counts, the time taken, the keys of\n"
    "rows left alone (up to 20 a class) and, for a table, the check under the new key.\n"
    "Over standard input the whole input is checked before anything is written, and\n"
    "the input is written again to standard output with the new ciphertexts.\n";

const char kRowSources[] =
    "Rows are one of:\n"
    "  --lines           one ciphertext a line of standard input (the key: the line)\n"
    "  --csv --column C  CSV (RFC 4180) on standard input with a header line; the\n"
    "                    ciphertexts in column C, the rest passed on byte for byte;\n"
    "                    --key-column K names the rows in reports (else the line)\n"
    "  --input FILE      with --lines or --csv: read FILE, a regular file, instead\n"
    "                    of standard input; rekey reads it twice instead of keeping\n"
    "                    a copy, and refuses it if it changes meanwhile\n"
    "  --connect ODBC --table T --column C [--key-column K[,K2...]]\n"
    "                    a table of a database, through an ODBC connection string;\n"
    "                    the key is the primary key, or a unique index of NOT NULL\n"
    "                    columns (named with --key-column); anything else is refused.\n"
    VELMORA_ODBC_NOTE;

const char kRowOptions[] =
    "  --report FILE    every row that needs attention, as CSV (key,class,reason with\n"
    "                   a header), in a new file only its owner can read; an existing\n"
    "                   FILE is refused, never overwritten\n"
    "  --json           the summary as one JSON object on standard output instead of\n"
    "                   text (fields: docs/using.md)\n"
    "  --quiet          no progress line (shown on standard error when it is a\n"
    "                   terminal)\n";

// The 1000 here and in kRekeyOptions repeats the default of Options::batch, and nothing ties them
// together; a new default needs both texts changed too.
const char kScanOptions[] =
    "  --other-key-file K  (repeatable) and which other key an implausible row is\n"
    "                   text under\n"
    "  --batch N        --connect: rows read a statement (1000)\n";

const char kRekeyOptions[] =
    "  --batch N        --connect: rows a transaction (1000). rekey updates a row\n"
    "                   only where it still holds the value read, records its\n"
    "                   progress in the table velmora_rekey_progress in the same\n"
    "                   transaction, and ends with a check of every value under the\n"
    "                   new key. One run at a time: a run stopped at any moment is\n"
    "                   resumed by the next (a killed one on this machine at once)\n"
    "  --take-over      --connect: take over a run from another machine\n"
    "  --jobs N         --connect: N parts of the key range at once\n"
    "  --parts N        --connect: a new run's key range in N parts (default: as\n"
    "                   many as --jobs); those not walked yet are left for --join\n"
    "  --join           --connect: take the parts of the unfinished run that\n"
    "                   nobody holds, on this or another machine; the process that\n"
    "                   ends the walk checks every value (the others exit 7)\n"
    "  --dry-run        reads and checks everything, writes nothing\n"
    "  --allow-implausible  re-keys the plausible values, leaves the others\n"
    "                   rekey --json: over --lines and --csv only with --dry-run\n"
    "                   (standard output carries the rows)\n";

#ifdef _WIN32
const char kKeyUsage[] =
    "Usage: velmora key set [--reader ACCOUNT]... [--group]\n"
    "       velmora key check [--json]\n"
    "       velmora key readers [--json]\n"
    "       velmora key allow ACCOUNT [--group]\n"
    "       velmora key deny ACCOUNT\n"
    "       velmora key remove\n";
const char kKeyBody[] =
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
    "reader without touching the key; 'key remove' deletes the setting. --json (check,\n"
    "readers): the findings as one JSON object on standard output.\n";
#endif

// Adjacent literals are joined after the preprocessor has run, so status 4 can be left out in the
// middle. Only the full help ends with this list.
const char kExitStatus[] =
    "Exit status (the same in every mode):\n"
    "  0  success\n"
    "  1  internal error (memory, output, the system, the database)\n"
    "  2  bad usage, or input the command cannot take: invalid UTF-8, a character the\n"
    "     code page cannot hold, a text over 4096 bytes to encrypt, a line over 1 MiB,\n"
    "     malformed CSV, an --input file that is not a regular file or changes while\n"
    "     it is read\n"
    "  3  key problem: no key, an unusable key, a key file others can read\n"
#ifdef _WIN32
    "  4  the key setting is readable too widely, or owned by another (key check)\n"
#endif
    "  5  values that are not text under the key: scan found some; rekey left rows\n"
    "     alone or refused over them; decrypt got a ciphertext that decodes to more\n"
    "     than 4096 bytes, or (--strict) one that is not a ciphertext or not plausible\n"
    "  6  another run holds the table's column (rekey)\n"
    "  7  rekey --parts or --join: this process walked its share of the run;\n"
    "     another one checks every value and records the end\n";

// Puts one blank line before each part. This relies on the usage and the parts ending in a newline
// themselves. An empty part is skipped, because it would otherwise leave two blank lines in a row.
std::string Section(const char* usage, std::initializer_list<const char*> parts) {
    std::string out = usage;
    for (const char* part : parts) {
        if (*part == '\0') continue;
        out += "\n";
        out += part;
    }
    return out;
}

// Adds nothing between the blocks, so each must be whole lines ending in a newline. An empty block
// leaves no trace.
std::string OptionList(std::initializer_list<const char*> lines) {
    std::string out = "Options:\n";
    for (const char* line : lines) out += line;
    return out;
}

}  // namespace

// A single topic returns from inside the switch. All, and Key where there is no key help, leave it
// and go on to the full text, which calls this function again once for each command.
std::string UsageText(HelpTopic topic) {
    // The option lists are named locals because Section receives bare pointers from c_str(), which
    // stay valid only as long as these strings live. Section copies the text before they go.
    const std::string textOptions = OptionList({kCodePageOption, kTextOptions, kKeyFileOption, kCommonOptions});
    const std::string decryptOptions =
        OptionList({kCodePageOption, kTextOptions, kStrictOption, kKeyFileOption, kCommonOptions});
    const std::string scanOptions =
        OptionList({kCodePageOption, kKeyFileOption, kRowOptions, kScanOptions, kCommonOptions});
    const std::string rekeyOptions = OptionList({kCodePageOption, kRowOptions, kRekeyOptions, kCommonOptions});
    // Moves the pointer past six of the seven leading spaces and leaves one, so "Usage:" and the
    // rest give "Usage: velmora ..." while the second line keeps its indent.
    const std::string rekeyUsage = std::string("Usage:") + (kRekeyUsage + std::strlen("      "));
    switch (topic) {
        case HelpTopic::Encrypt:
            return Section(kEncryptUsage, {kEncryptBody, kTextBody, kKeyText, textOptions.c_str()});
        case HelpTopic::Decrypt:
            return Section(kDecryptUsage, {kDecryptBody, kTextBody, kKeyText, decryptOptions.c_str()});
        case HelpTopic::Scan:
            return Section(kScanUsage, {kScanBody, kRowSources, kKeyText, scanOptions.c_str()});
        case HelpTopic::Rekey:
            return Section(rekeyUsage.c_str(), {kRekeyBody, kRowSources, kRekeyKeys, rekeyOptions.c_str()});
        case HelpTopic::Key:
#ifdef _WIN32
            return Section(kKeyUsage, {kKeyBody});
#else
            // Reached when ParseOptions was told to use the key-setting rules in a build for
            // another platform. The key texts do not exist there, so the full help is given.
            break;
#endif
        case HelpTopic::All:
            break;
    }
    std::string out = std::string("Usage: velmora [OPTIONS] encrypt [TEXT]\n"
                                  "       velmora [OPTIONS] decrypt [CIPHERTEXT]\n"
                                  "       velmora [OPTIONS] scan (--lines | --csv --column C | --connect ...)\n") +
                      kRekeyUsage;
#ifdef _WIN32
    out += "       velmora key (set | check | readers | allow ACCOUNT | deny ACCOUNT | remove)\n";
#endif
    out += "       velmora help [COMMAND]    (or velmora COMMAND --help): one command's help\n"
           "       velmora --version\n"
           "\n"
           "Makes and reads the ciphertexts of Velmora.DLL, and scans and re-keys stored\n"
           "ciphertexts.\n";
    // Each call asks for a single topic, which must be one that the switch returns from.
    auto add = [&out](HelpTopic one, const char* title) {
        out += "\n== ";
        out += title;
        out += "\n\n";
        out += UsageText(one);
    };
    add(HelpTopic::Encrypt, "encrypt");
    add(HelpTopic::Decrypt, "decrypt");
    add(HelpTopic::Scan, "scan");
    add(HelpTopic::Rekey, "rekey");
#ifdef _WIN32
    // Has to stay inside the condition: elsewhere the Key topic falls through to this full help,
    // which would then call itself without end.
    add(HelpTopic::Key, "key");
#endif
    out += "\n";
    out += kExitStatus;
    return out;
}

// The std::string on the left makes each + an append, so VELMORA_VERSION has to be something a
// string can take, such as a literal. The newline is part of the result.
std::string VersionText() { return std::string("velmora ") + VELMORA_VERSION + "\n"; }

}  // namespace velmora::cli
