// The command line of the key commands, parsed with the rules of either system.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/CliError.h"
#include "cli/Options.h"

namespace {

using velmora::cli::CliError;
using velmora::cli::Command;
using velmora::cli::HelpTopic;
using velmora::cli::KeySystem;
using velmora::cli::Options;
using velmora::cli::ParseOptions;

// The key system is an argument of ParseOptions and not read from the machine, so the Windows
// rules can be tested on either platform. This shorthand fixes it to KeySetting; tests that
// compare both systems call ParseOptions or Refusal with the system spelled out.
Options Windows(const std::vector<std::string>& args) { return ParseOptions(args, KeySystem::KeySetting); }

// The status and message of a refused command line.
std::string Refusal(const std::vector<std::string>& args, KeySystem system, int* status = nullptr) {
    // Only CliError is caught. Another exception type passes through to GoogleTest, which fails
    // the test, so a crash in the parser can't pass for a proper refusal.
    try {
        // The parsed options are dropped, since only the throw matters here.
        ParseOptions(args, system);
    } catch (const CliError& error) {
        // The status is written only on a refusal, so callers set their variable to 0 first and
        // can tell an accepted line by the 0 that stays.
        if (status) *status = error.status();
        return error.what();
    }
    // An accepted line gives this text instead of a message. It holds none of the expected
    // fragments, so the caller's checks fail and print "(accepted)" as the reason.
    return "(accepted)";
}

TEST(KeyCommandLine, TheKeyCommandsAndTheirArguments) {
    // A row expects either readers or an account, or neither: the readers come from --reader, the
    // account from the word after allow or deny. The field a row doesn't use must stay empty.
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::vector<std::string> readers;
        std::string account;
    };
    // The rows also pin down the syntax: --reader works before the command as well as after it,
    // and as "--reader=X" or "--reader X". Repeats are kept in the order given, so IIS_IUSRS,
    // NETWORK SERVICE, IIS_IUSRS gives three readers and not two. After "--" a word that starts
    // with a dash is an argument, which lets "-odd name" be an account.
    const Case cases[] = {
        {{"key", "set"}, Command::KeySet, {}, ""},
        {{"key", "set", "--reader", "IIS APPPOOL\\DefaultAppPool"}, Command::KeySet, {"IIS APPPOOL\\DefaultAppPool"}, ""},
        {{"--reader=IIS_IUSRS", "key", "set", "--reader", "NETWORK SERVICE", "--reader", "IIS_IUSRS"},
         Command::KeySet,
         {"IIS_IUSRS", "NETWORK SERVICE", "IIS_IUSRS"},
         ""},
        {{"key", "check"}, Command::KeyCheck, {}, ""},
        {{"key", "readers"}, Command::KeyReaders, {}, ""},
        {{"key", "allow", "IIS APPPOOL\\Shop"}, Command::KeyAllow, {}, "IIS APPPOOL\\Shop"},
        {{"key", "deny", "S-1-5-20"}, Command::KeyDeny, {}, "S-1-5-20"},
        {{"key", "deny", "--", "-odd name"}, Command::KeyDeny, {}, "-odd name"},
        {{"key", "remove"}, Command::KeyRemove, {}, ""},
    };
    // The failure label is args[1], so a new row needs at least two words.
    for (const Case& c : cases) {
        const Options options = Windows(c.args);
        EXPECT_EQ(options.command, c.command) << c.args[1];
        EXPECT_EQ(options.readers, c.readers) << c.args[1];
        EXPECT_EQ(options.account, c.account) << c.args[1];
    }
}

// The whole message isn't compared, only a fragment, so the wording around it may change without
// touching the table.
TEST(KeyCommandLine, MistakesAreUsageErrorsThatSayWhat) {
    struct Case {
        std::vector<std::string> args;
        KeySystem system;
        const char* fragment;
    };
    // An empty value is refused like a missing one: deny with "" asks for an ACCOUNT. For --reader
    // the two differ in message: no value at all "needs a value", while "--reader=" "needs an
    // account name". The system decides too: "key set --group" is refused under KeyFile for being
    // a Windows matter, whereas under KeySetting --group is refused only with other commands, as
    // with "key deny".
    const Case cases[] = {
        {{"key"}, KeySystem::KeySetting, "needs set, check, readers, allow ACCOUNT, deny ACCOUNT or remove"},
        {{"key", "grant", "x"}, KeySystem::KeySetting, "needs set, check"},
        {{"key", "allow"}, KeySystem::KeySetting, "'velmora key allow' needs an ACCOUNT"},
        {{"key", "deny", ""}, KeySystem::KeySetting, "'velmora key deny' needs an ACCOUNT"},
        {{"key", "allow", "a", "b"}, KeySystem::KeySetting, "too many arguments (from 'b')"},
        {{"key", "readers", "a"}, KeySystem::KeySetting, "too many arguments (from 'a')"},
        {{"key", "remove", "now"}, KeySystem::KeySetting, "too many arguments (from 'now')"},
        {{"key", "set", "--reader"}, KeySystem::KeySetting, "--reader needs a value"},
        {{"key", "set", "--reader="}, KeySystem::KeySetting, "--reader needs an account name"},
        {{"key", "allow", "x", "--reader", "y"}, KeySystem::KeySetting, "--reader is for 'velmora key set'"},
        {{"key", "check", "--reader", "y"}, KeySystem::KeySetting, "--reader is for 'velmora key set'"},
        {{"encrypt", "abc", "--reader", "y"}, KeySystem::KeySetting, "--reader is for 'velmora key set'"},
        {{"key", "readers", "--lines"}, KeySystem::KeySetting, "--lines is for encrypt, decrypt, scan and rekey"},
        {{"key", "deny", "x", "--group"}, KeySystem::KeySetting, "--group is for 'velmora key set' and 'velmora key allow'"},
        {{"encrypt", "abc", "--group"}, KeySystem::KeySetting, "--group is for 'velmora key set'"},
        {{"key", "set", "--group"}, KeySystem::KeyFile, "--group is for the key setting of Windows"},
        {{"key", "set", "--reader", "y"}, KeySystem::KeyFile, "--reader is for the key setting of Windows"},
        {{"key", "readers"}, KeySystem::KeyFile, "'velmora key' is for Windows"},
        // The new key comes from a key file; the setting takes it once the rows are under it.
        {{"rekey", "--from-key-file", "k", "--to-setting", "--lines"}, KeySystem::KeySetting,
         "--to-setting is not offered: re-key to a key file"},
        {{"rekey", "--from-setting", "--to-setting", "--lines"}, KeySystem::KeySetting, "--to-setting is not offered"},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string message = Refusal(c.args, c.system, &status);
        EXPECT_EQ(status, 2) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        // Each of these refusals must also point the user to the help.
        EXPECT_NE(message.find("see 'velmora --help'"), std::string::npos) << message;
    }
}

// UsageText takes no key system, unlike ParseOptions, so what it holds depends on the platform of
// the build and the expectations are split by _WIN32.
TEST(KeyCommandLine, HelpNamesTheKeyCommandsAndTheNewStatus) {
    const std::string usage = velmora::cli::UsageText();
#ifdef _WIN32
    // Most parts end in a newline, which ties the end of the usage line as well: an option added
    // after "[--json]" would make that part fail.
    for (const char* part : {"velmora key set [--reader ACCOUNT]... [--group]\n", "velmora key readers [--json]\n",
                             "velmora key allow ACCOUNT [--group]\n", "unless --group says it is meant", "velmora key deny ACCOUNT\n", "velmora key remove\n",
                             "4  the key setting is readable too widely"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
#else
    // Elsewhere the key setting's options must not be advertised at all, and --reader stands for
    // them.
    EXPECT_EQ(usage.find("--reader"), std::string::npos);
#endif
}

// Help, version and the options of the command's surface, on both systems.
TEST(CommandLine, HelpTopicsAndVersion) {
    struct Case {
        std::vector<std::string> args;
        KeySystem system;
        Command command;
        HelpTopic topic;
    };
    // Help and version win over the rest of the line: "scan --lines --version" gives Version. The
    // topic comes from the command word on either side of the help option, as in "-h decrypt" and
    // "scan --help". It stops at the command, so "help key check" gives Key. With no command word
    // it is All.
    const Case cases[] = {
        {{"--version"}, KeySystem::KeyFile, Command::Version, HelpTopic::All},
        {{"scan", "--lines", "--version"}, KeySystem::KeyFile, Command::Version, HelpTopic::All},
        {{"--help"}, KeySystem::KeyFile, Command::Help, HelpTopic::All},
        {{"help"}, KeySystem::KeyFile, Command::Help, HelpTopic::All},
        {{"help", "rekey"}, KeySystem::KeyFile, Command::Help, HelpTopic::Rekey},
        {{"scan", "--help"}, KeySystem::KeyFile, Command::Help, HelpTopic::Scan},
        {{"-h", "decrypt"}, KeySystem::KeyFile, Command::Help, HelpTopic::Decrypt},
        {{"encrypt", "x", "--help"}, KeySystem::KeyFile, Command::Help, HelpTopic::Encrypt},
        {{"help", "key", "check"}, KeySystem::KeySetting, Command::Help, HelpTopic::Key},
        {{"key", "readers", "--help"}, KeySystem::KeySetting, Command::Help, HelpTopic::Key},
    };
    for (const Case& c : cases) {
        const Options options = ParseOptions(c.args, c.system);
        EXPECT_EQ(options.command, c.command) << c.args[0];
        EXPECT_EQ(options.helpTopic, c.topic) << c.args[0];
    }
}

TEST(CommandLine, SurfaceOptionsAreForTheirCommandsOnly) {
    struct Case {
        std::vector<std::string> args;
        const char* fragment;
    };
    // These rows run under KeySetting, in the last loop of the test. Asking for help doesn't
    // excuse an unknown command, whichever of the two comes first.
    const Case cases[] = {
        {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"frobnicate", "--help"}, "unknown command 'frobnicate'"},
        {{"encrypt", "x", "--strict"}, "--strict is for 'velmora decrypt'"},
        {{"encrypt", "x", "--json"}, "--json is for scan, rekey, key check and key readers"},
        {{"key", "deny", "x", "--json"}, "--json is for scan, rekey, key check and key readers"},
        {{"decrypt", "--report", "r"}, "--report is for 'velmora scan' and 'velmora rekey'"},
        {{"scan", "--lines", "--report="}, "--report needs a file name"},
        {{"rekey", "--from-key-file", "a", "--to-key-file", "b", "--lines", "--json"}, "rekey --json is for --connect"},
        {{"rekey", "--from-key-file", "a", "--to-key-file", "b", "--csv", "--column", "c", "--json"},
         "standard output carries the rows"},
        {{"rekey", "--from-key-file", "a", "--to-key-file", "b", "--lines", "--join"}, "--join is for --connect"},
        {{"rekey", "--from-key-file", "a", "--to-key-file", "b", "--lines", "--parts", "2"}, "--parts is for --connect"},
        {{"scan", "--connect", "c", "--table", "t", "--column", "c", "--parts", "2"}, "--parts is for 'velmora rekey'"},
    };
    // A complete re-key of a database table, which the rows below extend. Since it parses with
    // --join or with --parts 8 --jobs 2 added, a refusal in those rows is due to the words they
    // append.
    const std::vector<std::string> table{"rekey", "--from-key-file", "a", "--to-key-file", "b", "--connect", "c",
                                         "--table", "t", "--column", "c"};
    // Parts may not be fewer than jobs: 2 parts for 4 jobs is refused, while 8 parts for 2 jobs is
    // accepted further down. For --parts 0 only the option's name is expected in the message.
    const Case rekeyCases[] = {
        {{"--parts", "2", "--jobs", "4"}, "--parts 2 is fewer than --jobs 4"},
        {{"--parts", "0"}, "--parts"},
        {{"--join", "--parts", "4"}, "--parts is for the run that starts"},
        {{"--join", "--dry-run"}, "a dry run is one of its own"},
        {{"--join", "--take-over"}, "so not both"},
    };
    for (const Case& c : rekeyCases) {
        std::vector<std::string> args = table;
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = 0;
        const std::string message = Refusal(args, KeySystem::KeyFile, &status);
        EXPECT_EQ(status, 2) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
    // The accepted counterpart of the --join rows: alone it is fine, and it is refused together
    // with --parts, --dry-run or --take-over.
    std::vector<std::string> join = table;
    join.push_back("--join");
    EXPECT_TRUE(ParseOptions(join, KeySystem::KeyFile).join);
    std::vector<std::string> parts = table;
    parts.insert(parts.end(), {"--parts", "8", "--jobs", "2"});
    EXPECT_EQ(ParseOptions(parts, KeySystem::KeyFile).parts, 8u);
    for (const Case& c : cases) {
        int status = 0;
        const std::string message = Refusal(c.args, KeySystem::KeySetting, &status);
        EXPECT_EQ(status, 2) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
    // The same line without --dry-run is refused in the table above. With it, --json is allowed
    // for --lines too.
    EXPECT_TRUE(ParseOptions({"rekey", "--from-key-file", "a", "--to-key-file", "b", "--lines", "--json", "--dry-run"},
                             KeySystem::KeyFile).json);
    EXPECT_TRUE(ParseOptions({"decrypt", "--strict", "--lines"}, KeySystem::KeyFile).strict);
}

// A command's help holds its own usage and options, and not the others'.
TEST(CommandLine, ACommandsHelpIsItsOwn) {
    struct Case {
        HelpTopic topic;
        const char* has;
        const char* hasNot;
    };
    // Scan and Rekey are checked as mirror images: each must show its own option and leave out the
    // other's, so a text shared by both would fail one of the rows.
    const Case cases[] = {
        {HelpTopic::Encrypt, "Usage: velmora [OPTIONS] encrypt [TEXT]\n", "--strict"},
        {HelpTopic::Decrypt, "--strict", "--report"},
        {HelpTopic::Scan, "--other-key-file", "--allow-implausible"},
        {HelpTopic::Rekey, "--allow-implausible", "--other-key-file"},
        {HelpTopic::Rekey, "--report FILE", "Exit status"},
    };
    for (const Case& c : cases) {
        const std::string usage = velmora::cli::UsageText(c.topic);
        EXPECT_NE(usage.find(c.has), std::string::npos) << c.has;
        EXPECT_EQ(usage.find(c.hasNot), std::string::npos) << c.hasNot;
    }
    // The exit statuses belong to the full help, and the last row above checks that the rekey
    // topic leaves them out.
    EXPECT_NE(velmora::cli::UsageText().find("Exit status"), std::string::npos);
    // The expected text is built from the VELMORA_VERSION macro, so a new version number needs no
    // change here. The std::string on the left is what makes the + work, as two string literals
    // can't be added.
    EXPECT_EQ(velmora::cli::VersionText(), std::string("velmora ") + VELMORA_VERSION + "\n");
}

}  // namespace
