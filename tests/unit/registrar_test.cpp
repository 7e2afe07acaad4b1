// The registrar's script reader, applied to the in-memory registry: the module's own
// registration script in both directions, a table of scripts (tests/data/registrar/
// cases.txt), the undo after a failure half way, and the "%MODULE%" replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/RegistrarScript.h"
#include "server/RegistryMemory.h"

namespace velmora::server {
namespace {

const std::string kDataDir = VELMORA_TEST_DATA_DIR;
const std::string kClassKey = "CLSID\\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}";

// Binary mode keeps the line ends as they are in the file; Lines drops the carriage returns later.
// A file that cannot be opened records a test failure, and the caller goes on with an empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Blank lines are kept, but a final line end adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Works on its own copy. Dropping the empty lines lets blank lines separate the sections of the
// case file without counting as entries; duplicates stay, so a doubled entry still shows as a
// difference.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
    lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> Contents(const MemoryRegistry& registry) { return Sorted(Lines(registry.Dump())); }

// A dump line ("PATH" or "PATH\[NAME]=TEXT") written into the registry.
void Add(MemoryRegistry& registry, const std::string& line) {
    // For "K\[N]=T" the marks are found at 1 and 4, which gives the key "K", the name "N" and the
    // text "T". A line without both marks in this order is taken as a key path.
    size_t open = line.find("\\[");
    size_t close = line.find("]=");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        registry.AddKey(line);
        return;
    }
    std::string name = line.substr(open + 2, close - open - 2);
    // "@" stands for the key's default value, which the registry knows by an empty name.
    registry.AddValue(line.substr(0, open), name == "@" ? std::string() : name, line.substr(close + 2));
}

// The module's script as the module carries it (server/Velmora.rgs).
std::string ModuleScript() { return ReadFile(kDataDir + "/../../server/Velmora.rgs"); }

// ---- the table of scripts -------------------------------------------------------

struct ScriptCase {
    std::string name;
    // The pre lines are in the registry before registration, the beforeUnregister lines are added
    // between the two runs. The fail lists hold key paths at which the registry is told to refuse
    // a creation or the setting of values.
    std::vector<std::string> pre, failCreate, failSet, beforeUnregister;
    std::string script;
    std::string outcome;  // ok, failed or unreadable
    // Full contents expected after each run, not just the changes; for a failed script, registered
    // is what remains after the undo.
    std::vector<std::string> registered, unregistered;
    // Tells an empty section from a missing one: empty means that nothing may remain, missing
    // means that the contents after unregistration are not compared.
    bool hasUnregistered = false;
};

// gtest prints a case by its name.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

// Each "@@ " line ends the section before it and may open another. Other lines go to the open
// section or script, and are ignored when neither is open, as with text before the first case or
// right after a case line.
std::vector<ScriptCase> LoadCases() {
    std::vector<ScriptCase> cases;
    std::vector<std::string>* section = nullptr;
    bool inScript = false;
    for (const std::string& line : Lines(ReadFile(kDataDir + "/registrar/cases.txt"))) {
        if (line.rfind("@@ ", 0) == 0) {
            std::string header = line.substr(3);
            inScript = false;
            // The pointer leads into the last case, and adding a case can move the whole vector,
            // so it is cleared before that can happen.
            section = nullptr;
            if (header.rfind("case ", 0) == 0) {
                cases.emplace_back();
                cases.back().name = header.substr(5);
            } else if (cases.empty()) {
                ADD_FAILURE() << "section before the first case: " << line;
            } else if (header == "pre") {
                section = &cases.back().pre;
            } else if (header.rfind("fail create ", 0) == 0) {
                cases.back().failCreate.push_back(header.substr(12));
            } else if (header.rfind("fail set ", 0) == 0) {
                cases.back().failSet.push_back(header.substr(9));
            } else if (header == "script") {
                inScript = true;
            } else if (header.rfind("registered ", 0) == 0) {
                cases.back().outcome = header.substr(11);
                section = &cases.back().registered;
            } else if (header == "before-unregister") {
                section = &cases.back().beforeUnregister;
            } else if (header == "unregistered") {
                cases.back().hasUnregistered = true;
                section = &cases.back().unregistered;
            } else {
                ADD_FAILURE() << "unknown section: " << line;
            }
        } else if (inScript) {
            // Script lines are joined with "\n" whatever line ends the case file has. Blank lines
            // up to the next header become part of the script.
            cases.back().script += line + "\n";
        } else if (section) {
            section->push_back(line);
        }
    }
    return cases;
}

// gtest accepts only letters, digits and underscores here and needs unique names. "a b" and "a-b"
// both become "a_b", so the index is added: "a b" at index 3 is "a_b_3".
std::string CaseName(const testing::TestParamInfo<ScriptCase>& info) {
    std::string name;
    for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name + "_" + std::to_string(info.index);
}

class ScriptTable : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTable, RegistersAndUnregisters) {
    const ScriptCase& c = GetParam();
    MemoryRegistry registry;
    for (const std::string& line : c.pre) Add(registry, line);
    for (const std::string& path : c.failCreate) registry.FailCreating(path);
    for (const std::string& path : c.failSet) registry.FailSettingValuesOf(path);

    // The third argument is the direction: true registers, false unregisters.
    int32_t result = RunRegistrationScript(c.script, true, registry);
    if (c.outcome == "ok") {
        // Both kinds of failure return the same code. They differ in the writes: a failed script
        // may write and then undo, an unreadable one must be refused before its first write.
        EXPECT_EQ(result, kScriptOk);
    } else if (c.outcome == "failed" || c.outcome == "unreadable") {
        EXPECT_EQ(result, kScriptFailed);
    } else {
        // FAIL leaves the test at once, so a misspelt outcome does not go on to the
        // unregistration.
        FAIL() << "unknown outcome " << c.outcome;
    }
    if (c.outcome == "unreadable") {
        EXPECT_TRUE(registry.Writes().empty());
    }
    EXPECT_EQ(Contents(registry), Sorted(c.registered));
    EXPECT_EQ(registry.OpenHandles(), 0u);

    // Without this, the check for no writes after unregistration would also see those of the
    // registration.
    registry.ClearWrites();
    for (const std::string& line : c.beforeUnregister) Add(registry, line);
    result = RunRegistrationScript(c.script, false, registry);
    if (c.outcome == "unreadable") {
        EXPECT_EQ(result, kScriptFailed);
        EXPECT_TRUE(registry.Writes().empty());
    } else {
        // A script whose registration failed half way can still be read, so unregistering with it
        // must succeed even though its entries were undone.
        EXPECT_EQ(result, kScriptOk);
    }
    if (c.hasUnregistered) {
        EXPECT_EQ(Contents(registry), Sorted(c.unregistered));
    }
    EXPECT_EQ(registry.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptTable, testing::ValuesIn(LoadCases()), CaseName);

// ---- the module's own script ------------------------------------------------------

// A short path with a single quote in it, as GetShortPathNameA could give it.
const std::string kModulePath = "C:\\OSTRA\\O'NEIL~1\\VELMORA.DLL";

// The path is quoted before it is put in: "O'NEIL~1" enters the script as "O''NEIL~1", and reading
// the script must turn it back into one quote.
std::string PreparedModuleScript() { return ReplaceModuleName(ModuleScript(), QuoteForScript(kModulePath)); }

// Keeps the order of the file, since the order of the writes is part of what is tested. The path
// goes in unquoted, as the registry must hold it; 8 is the length of "%MODULE%", and only the
// first one in a line is replaced.
std::vector<std::string> ExpectedRegisterWrites() {
    std::vector<std::string> writes;
    for (std::string line : Lines(ReadFile(kDataDir + "/registrar/velmora-register-writes.txt"))) {
        if (line.empty() || line[0] == '#') continue;
        size_t module = line.find("%MODULE%");
        if (module != std::string::npos) line.replace(module, 8, kModulePath);
        writes.push_back(line);
    }
    return writes;
}

TEST(ModuleScript, WritesTheTableInOrderWithOneQuoteInThePath) {
    MemoryRegistry registry;
    ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptOk);
    EXPECT_EQ(registry.Writes(), ExpectedRegisterWrites());
    EXPECT_EQ(registry.OpenHandles(), 0u);
}

// The foreign subkey and value under the class key must be gone after the second run, so only the
// ProgID subkey is added to the first run's contents.
TEST(ModuleScript, RegisteringAgainRebuildsTheClassKeyAndKeepsForeignProgIdSubkeys) {
    MemoryRegistry registry;
    ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptOk);
    std::vector<std::string> once = Contents(registry);
    registry.AddKey(kClassKey + "\\Added");
    registry.AddValue(kClassKey, "Added", "by someone");
    registry.AddKey("Ostra.Velmora\\Added");

    ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptOk);
    std::vector<std::string> expected = once;
    expected.push_back("Ostra.Velmora\\Added");
    EXPECT_EQ(Contents(registry), Sorted(expected));
}

TEST(ModuleScript, UnregisteringRemovesItsEntriesAndKeepsOtherClasses) {
    MemoryRegistry registry;
    registry.AddValue("CLSID\\{11111111-2222-3333-4444-555555555555}", "", "Other Class");
    std::vector<std::string> before = Contents(registry);
    ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptOk);
    ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), false, registry), kScriptOk);
    EXPECT_EQ(Contents(registry), before);
    EXPECT_EQ(registry.OpenHandles(), 0u);
}

TEST(ModuleScript, UnregisteringWhatIsNotRegisteredWritesNothing) {
    MemoryRegistry registry;
    registry.AddKey("CLSID\\{11111111-2222-3333-4444-555555555555}");
    registry.AddKey("Ostra.Velmora.1\\Foreign");  // a ProgID key the script did not write
    std::vector<std::string> before = Contents(registry);
    EXPECT_EQ(RunRegistrationScript(PreparedModuleScript(), false, registry), kScriptOk);
    EXPECT_TRUE(registry.Writes().empty());
    EXPECT_EQ(Contents(registry), before);
}

// The other class is there beforehand so that the comparison also shows that the undo leaves
// existing keys alone.
TEST(ModuleScript, AFailedClassKeyUndoesTheProgIds) {
    MemoryRegistry registry;
    registry.AddKey("CLSID\\{11111111-2222-3333-4444-555555555555}");
    std::vector<std::string> before = Contents(registry);
    registry.FailCreating(kClassKey);
    EXPECT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptFailed);
    EXPECT_EQ(Contents(registry), before);
    EXPECT_EQ(registry.OpenHandles(), 0u);
}

// ---- reading limits -----------------------------------------------------------------

// The root block and depth - 1 blocks nested inside it, each under a key K.
std::string NestedScript(int depth) {
    // The root block is already open here, so the first loop starts at 1 and adds depth - 1 keys,
    // while the second closes all depth blocks. A depth of 2 gives HKCR with one K inside.
    std::string script = "HKCR\n{\n";
    for (int i = 1; i < depth; ++i) script += "K\n{\n";
    for (int i = 0; i < depth; ++i) script += "}\n";
    return script;
}

TEST(ScriptReading, BlocksNestUpToTheLimit) {
    MemoryRegistry registry;
    EXPECT_EQ(RunRegistrationScript(NestedScript(kMaxBlockDepth), true, registry), kScriptOk);
    std::string deepest;
    // The root block has no key of its own in the path, so a limit of 3 would give "K\K".
    for (int i = 1; i < kMaxBlockDepth; ++i) deepest += (i > 1 ? "\\K" : "K");
    EXPECT_TRUE(registry.HasKey(deepest));

    MemoryRegistry untouched;
    EXPECT_EQ(RunRegistrationScript(NestedScript(kMaxBlockDepth + 1), true, untouched), kScriptFailed);
    // The block that is too deep must be found before anything is written, not undone afterwards.
    EXPECT_TRUE(untouched.Writes().empty());
}

TEST(ScriptReading, TheTextEndsAtItsFirstNul) {
    MemoryRegistry registry;
    static const char text[] = "HKCR\n{\n\tA\n}\n\0 not a script {";
    // The length is given because a view made from the pointer alone would stop at the NUL by
    // itself. The - 1 leaves out only the literal's own terminator; the text after the inner NUL
    // has an unclosed brace and is passed along.
    EXPECT_EQ(RunRegistrationScript(std::string_view(text, sizeof text - 1), true, registry), kScriptOk);
    EXPECT_TRUE(registry.HasKey("A"));
}

TEST(ModuleReplacement, ReplacesTheNameWithoutRegardToCase) {
    // The name must stand between its two percent signs: an outer pair stays as it is, and a
    // missing sign, a longer name or another name leaves the text unchanged.
    struct {
        const char* text;
        const char* expected;
    } const cases[] = {
        {"%MODULE%", "[P]"},
        {"s '%module%' and '%Module%'", "s '[P]' and '[P]'"},
        {"%%MODULE%%", "%[P]%"},
        {"%MODULE", "%MODULE"},
        {"%MODULES%", "%MODULES%"},
        {"100% %OTHER%", "100% %OTHER%"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceModuleName(c.text, "[P]"), c.expected) << c.text;
}

TEST(ModuleReplacement, QuotingDoublesSingleQuotes) {
    // Quotes that stand side by side are doubled one by one, so two become four; backslashes are
    // left alone.
    EXPECT_EQ(QuoteForScript("C:\\O'NEIL\\''X"), "C:\\O''NEIL\\''''X");
    EXPECT_EQ(QuoteForScript(""), "");
}

}  // namespace
}  // namespace velmora::server
