// The registrar's script reader, applied to the in-memory registry: the module's own
// registration script in both directions, a table of scripts (tests/data/registrar/
// cases.txt), the undo after a failure half way, subtree deletions that make no progress,
// the reader's working memory, and the "%MODULE%" replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// Far more registry operations than any case here needs: a reader that would try for ever
// is stopped by the budget, and the test fails on that instead of hanging.
constexpr uint64_t kOperationBudget = 100000;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> Contents(const MemoryRegistry& registry) { return Sorted(Lines(registry.Dump())); }

// A dump line ("PATH" or "PATH\[NAME]=TEXT") written into the registry.
void Add(MemoryRegistry& registry, const std::string& line) {
    size_t open = line.find("\\[");
    size_t close = line.find("]=");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        registry.AddKey(line);
        return;
    }
    std::string name = line.substr(open + 2, close - open - 2);
    registry.AddValue(line.substr(0, open), name == "@" ? std::string() : name, line.substr(close + 2));
}

// The module's script as the module carries it (server/Velmora.rgs).
std::string ModuleScript() { return ReadFile(kDataDir + "/../../server/Velmora.rgs"); }

// ---- the table of scripts -------------------------------------------------------

struct ScriptCase {
    std::string name;
    std::vector<std::string> pre, failCreate, failSet, failOpen, keepDeleted, keepGone, beforeUnregister;
    std::string script;
    std::string outcome;  // ok, failed or unreadable
    std::vector<std::string> registered, unregistered;
    bool hasUnregistered = false;
};

// gtest prints a case by its name.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

std::vector<ScriptCase> LoadCases() {
    std::vector<ScriptCase> cases;
    std::vector<std::string>* section = nullptr;
    bool inScript = false;
    const struct {
        const char* prefix;
        std::vector<std::string> ScriptCase::*paths;
    } faults[] = {
        {"fail create ", &ScriptCase::failCreate}, {"fail set ", &ScriptCase::failSet},
        {"fail open ", &ScriptCase::failOpen},     {"keep deleted ", &ScriptCase::keepDeleted},
        {"keep gone ", &ScriptCase::keepGone},
    };
    for (const std::string& line : Lines(ReadFile(kDataDir + "/registrar/cases.txt"))) {
        if (line.rfind("@@ ", 0) == 0) {
            std::string header = line.substr(3);
            inScript = false;
            section = nullptr;
            auto fault = std::find_if(std::begin(faults), std::end(faults),
                                      [&](const auto& f) { return header.rfind(f.prefix, 0) == 0; });
            if (header.rfind("case ", 0) == 0) {
                cases.emplace_back();
                cases.back().name = header.substr(5);
            } else if (cases.empty()) {
                ADD_FAILURE() << "section before the first case: " << line;
            } else if (header == "pre") {
                section = &cases.back().pre;
            } else if (fault != std::end(faults)) {
                (cases.back().*(fault->paths)).push_back(header.substr(std::string(fault->prefix).size()));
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
            cases.back().script += line + "\n";
        } else if (section) {
            section->push_back(line);
        }
    }
    return cases;
}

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
    for (const std::string& path : c.failOpen) registry.FailOpening(path);
    for (const std::string& path : c.keepDeleted) registry.KeepWhenDeleted(path, kRegistryOk);
    for (const std::string& path : c.keepGone) registry.KeepWhenDeleted(path, kRegistryNotFound);
    registry.LimitOperations(kOperationBudget);

    int32_t result = RunRegistrationScript(c.script, true, registry);
    ASSERT_FALSE(registry.OverBudget()) << "registration kept on trying";
    if (c.outcome == "ok") {
        EXPECT_EQ(result, kScriptOk);
    } else if (c.outcome == "failed" || c.outcome == "unreadable") {
        EXPECT_EQ(result, kScriptFailed);
    } else {
        FAIL() << "unknown outcome " << c.outcome;
    }
    if (c.outcome == "unreadable") {
        EXPECT_TRUE(registry.Writes().empty());
    }
    EXPECT_EQ(Contents(registry), Sorted(c.registered));
    EXPECT_EQ(registry.OpenHandles(), 0u);

    registry.ClearWrites();
    for (const std::string& line : c.beforeUnregister) Add(registry, line);
    result = RunRegistrationScript(c.script, false, registry);
    ASSERT_FALSE(registry.OverBudget()) << "unregistration kept on trying";
    if (c.outcome == "unreadable") {
        EXPECT_EQ(result, kScriptFailed);
        EXPECT_TRUE(registry.Writes().empty());
    } else {
        EXPECT_EQ(result, kScriptOk);
    }
    if (c.hasUnregistered) {
        EXPECT_EQ(Contents(registry), Sorted(c.unregistered));
    }
    EXPECT_EQ(registry.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptTable, testing::ValuesIn(LoadCases()), CaseName);

// ---- the module's own script ------------------------------------------------------

// A short path with a single quote in it, as GetShortPathNameW could give it.
const std::string kModulePath = "C:\\OSTRA\\O'NEIL~1\\VELMORA.DLL";

// ReplaceModuleName's result: measured first, then written into room for exactly that.
std::string Replaced(std::string_view text, std::string_view modulePath) {
    const size_t length = ReplaceModuleName(text, modulePath, nullptr, 0);
    EXPECT_NE(length, kTextTooLong);
    std::string out(length + 1, '#');
    EXPECT_EQ(ReplaceModuleName(text, modulePath, out.data(), out.size()), length);
    EXPECT_EQ(out[length], '\0');
    out.resize(length);
    return out;
}

std::string PreparedModuleScript() { return Replaced(ModuleScript(), kModulePath); }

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

// Subkeys of the class key, some with names the code page cannot hold (reached only by
// their stored names), one of them with a fault on which the deletion makes no progress:
// registering again deletes them all, or fails on the fault and is undone. It never keeps
// on trying.
TEST(ModuleScript, ForceRemoveDeletesEveryStoredNameOrFailsAndIsUndone) {
    const std::string note = kClassKey + "\\Note<U+D55C><U+AD6D>";
    const std::string deep = kClassKey + "\\InprocServer32\\<U+014C>saka\\<U+C548>";
    enum Fault { None, FailOpen, KeepDeleted, KeepGone };
    const struct {
        const char* what;
        Fault fault;
        std::string faulty;
    } cases[] = {
        {"no fault", None, ""},
        {"a subkey that is listed but does not open", FailOpen, note},
        {"a subkey that stays when it is deleted", KeepDeleted, deep},
        {"a subkey that stays when it says it is gone", KeepGone, note + "\\Below"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryRegistry registry;
        ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptOk);
        const std::vector<std::string> registered = Contents(registry);
        registry.AddKey(note + "\\Below");
        registry.AddKey(deep);
        if (c.fault == FailOpen) registry.FailOpening(c.faulty);
        if (c.fault == KeepDeleted) registry.KeepWhenDeleted(c.faulty, kRegistryOk);
        if (c.fault == KeepGone) registry.KeepWhenDeleted(c.faulty, kRegistryNotFound);
        registry.LimitOperations(kOperationBudget);

        const int32_t result = RunRegistrationScript(PreparedModuleScript(), true, registry);
        ASSERT_FALSE(registry.OverBudget()) << "the deletion kept on trying";
        EXPECT_EQ(registry.OpenHandles(), 0u);
        if (c.fault == None) {
            EXPECT_EQ(result, kScriptOk);
            EXPECT_EQ(Contents(registry), registered);
            continue;
        }
        EXPECT_EQ(result, kScriptFailed);
        // The undo removed the ProgIDs and the class key's own subkeys; the key stays only
        // as far as it holds the subkey that could not be deleted.
        EXPECT_FALSE(registry.HasKey("Ostra.Velmora"));
        EXPECT_FALSE(registry.HasKey("Ostra.Velmora.1"));
        EXPECT_FALSE(registry.HasKey(kClassKey + "\\ProgID"));
        EXPECT_TRUE(registry.HasKey(c.faulty));
    }
}

// Unregistration also runs on the script as the module carries it, "%MODULE%" not
// replaced (the module unregisters that way): the text is not written in that direction.
TEST(ModuleScript, UnregisteringRemovesItsEntriesAndKeepsOtherClasses) {
    for (const std::string& unregisterScript : {PreparedModuleScript(), ModuleScript()}) {
        MemoryRegistry registry;
        registry.AddValue("CLSID\\{11111111-2222-3333-4444-555555555555}", "", "Other Class");
        std::vector<std::string> before = Contents(registry);
        ASSERT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptOk);
        ASSERT_EQ(RunRegistrationScript(unregisterScript, false, registry), kScriptOk);
        EXPECT_EQ(Contents(registry), before);
        EXPECT_EQ(registry.OpenHandles(), 0u);
    }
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

TEST(ModuleScript, AFailedClassKeyUndoesTheProgIds) {
    MemoryRegistry registry;
    registry.AddKey("CLSID\\{11111111-2222-3333-4444-555555555555}");
    std::vector<std::string> before = Contents(registry);
    registry.FailCreating(kClassKey);
    EXPECT_EQ(RunRegistrationScript(PreparedModuleScript(), true, registry), kScriptFailed);
    EXPECT_EQ(Contents(registry), before);
    EXPECT_EQ(registry.OpenHandles(), 0u);
}

// ---- the reader's working memory --------------------------------------------------

// Stand-ins for the allocator that count their calls.
struct Allocations {
    static inline int calls = 0;
    static inline size_t lastSize = 0;
    static void* Refuse(size_t size) {
        ++calls;
        lastSize = size;
        return nullptr;
    }
    static void* Grant(size_t size) {
        ++calls;
        lastSize = size;
        return std::malloc(size);
    }
};

// A script whose working memory does not fit on the stack in either direction: a text
// longer than kLocalWorkingMemory, and a value name that long too.
std::string LargeScript() {
    const std::string text(2 * kLocalWorkingMemory, 't');
    const std::string name(kLocalWorkingMemory + 1, 'n');
    return "HKCR\n{\n\tLarge = s '" + text + "'\n\t{\n\t\tval " + name + " = s 'v'\n\t}\n}\n";
}

TEST(ScriptMemory, WithoutWorkingMemoryNothingIsWrittenOrRemoved) {
    for (bool doRegister : {true, false}) {
        SCOPED_TRACE(doRegister ? "register" : "unregister");
        MemoryRegistry registry;
        ASSERT_EQ(RunRegistrationScript(LargeScript(), true, registry), kScriptOk);
        registry.AddKey("Large\\Added");  // a key with a subkey stays; its value would go
        const std::vector<std::string> before = Contents(registry);
        registry.ClearWrites();
        Allocations::calls = 0;
        EXPECT_EQ(RunRegistrationScript(LargeScript(), doRegister, registry, Allocations::Refuse), kScriptOutOfMemory);
        EXPECT_EQ(Allocations::calls, 1);
        EXPECT_TRUE(registry.Writes().empty());
        EXPECT_EQ(Contents(registry), before);
        EXPECT_EQ(registry.OpenHandles(), 0u);
    }
}

// The module's own script never needs the heap, so that it can always be unregistered; a
// larger script takes one block, and one that does not read takes none.
TEST(ScriptMemory, TheModuleScriptNeedsNoHeapALargerOneOneBlock) {
    const struct {
        const char* what;
        std::string script;
        int32_t result;
        int blocks;
    } cases[] = {
        {"the module's script", PreparedModuleScript(), kScriptOk, 0},
        {"a large script", LargeScript(), kScriptOk, 1},
        {"a script that does not read", LargeScript().substr(0, 40), kScriptFailed, 0},
    };
    for (const auto& c : cases) {
        for (bool doRegister : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (doRegister ? ", register" : ", unregister"));
            MemoryRegistry registry;
            Allocations::calls = 0;
            Allocations::lastSize = 0;
            EXPECT_EQ(RunRegistrationScript(c.script, doRegister, registry, Allocations::Grant), c.result);
            EXPECT_EQ(Allocations::calls, c.blocks);
            if (c.blocks) {
                EXPECT_GT(Allocations::lastSize, kLocalWorkingMemory);
            }
        }
    }
}

// ---- reading limits -----------------------------------------------------------------

// The root block and depth - 1 blocks nested inside it, each under a key K.
std::string NestedScript(int depth) {
    std::string script = "HKCR\n{\n";
    for (int i = 1; i < depth; ++i) script += "K\n{\n";
    for (int i = 0; i < depth; ++i) script += "}\n";
    return script;
}

TEST(ScriptReading, BlocksNestUpToTheLimit) {
    MemoryRegistry registry;
    EXPECT_EQ(RunRegistrationScript(NestedScript(kMaxBlockDepth), true, registry), kScriptOk);
    std::string deepest;
    for (int i = 1; i < kMaxBlockDepth; ++i) deepest += (i > 1 ? "\\K" : "K");
    EXPECT_TRUE(registry.HasKey(deepest));

    MemoryRegistry untouched;
    EXPECT_EQ(RunRegistrationScript(NestedScript(kMaxBlockDepth + 1), true, untouched), kScriptFailed);
    EXPECT_TRUE(untouched.Writes().empty());
}

TEST(ScriptReading, TheTextEndsAtItsFirstNul) {
    MemoryRegistry registry;
    static const char text[] = "HKCR\n{\n\tA\n}\n\0 not a script {";
    EXPECT_EQ(RunRegistrationScript(std::string_view(text, sizeof text - 1), true, registry), kScriptOk);
    EXPECT_TRUE(registry.HasKey("A"));
}

// ---- the "%MODULE%" replacement ---------------------------------------------------

TEST(ModuleReplacement, ReplacesTheNameWithoutRegardToCase) {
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
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Replaced(c.text, "[P]"), c.expected) << c.text;
}

TEST(ModuleReplacement, DoublesTheSingleQuotesOfThePath) {
    struct {
        const char* path;
        const char* expected;
    } const cases[] = {
        {"C:\\O'NEIL\\''X", "<C:\\O''NEIL\\''''X>"},
        {"'", "<''>"},
        {"", "<>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Replaced("<%MODULE%>", c.path), c.expected) << c.path;
}

TEST(ModuleReplacement, WritesOnlyWhenTheResultAndItsNulFit) {
    const std::string_view text = "a %MODULE% b";
    const size_t length = ReplaceModuleName(text, "x'y", nullptr, 0);
    ASSERT_EQ(length, std::string_view("a x''y b").size());
    for (size_t capacity : {size_t{0}, size_t{1}, length}) {
        std::string out(length + 1, '#');
        EXPECT_EQ(ReplaceModuleName(text, "x'y", out.data(), capacity), length);
        EXPECT_EQ(out, std::string(length + 1, '#')) << "capacity " << capacity;
    }
}

}  // namespace
}  // namespace velmora::server
