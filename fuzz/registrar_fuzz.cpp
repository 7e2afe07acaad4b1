// Fuzzes the registration-script reader with any text, over the in-memory registry.
//
// Every text must give a result (success, DISP_E_EXCEPTION or E_OUTOFMEMORY), never a
// crash, a hang or an access outside a buffer, in both directions. The registry starts with
// keys that belong to others, with one key whose creation fails (as a read-only parent
// would), so that the undo pass runs too, and with subkeys on which a ForceRemove makes no
// progress (one listed but not opening, one that stays when deleted) or that only their
// stored names reach. After each run every opened handle has been closed, the registry's
// operation budget has not run out (a reader that kept on trying would exhaust it), and
// the keys of others survive unless the script names them: the protected "CLSID" and
// "TypeLib" keys keep their other classes and libraries. The "%MODULE%" replacement of the
// text with a path holding single quotes measures what it writes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/RegistrarScript.h"
#include "server/RegistryMemory.h"

namespace {

using velmora::server::MemoryRegistry;

[[noreturn]] void Fail(const char* what) {
    (void)what;
    std::abort();
}

// Keys of other classes and libraries, and the names by which a script could reach them.
const char* const kOthers[][2] = {
    {"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "{11111111-2222-3333-4444-555555555555}"},
    {"TypeLib\\{66666666-7777-8888-9999-AAAAAAAAAAAA}\\1.0", "{66666666-7777-8888-9999-AAAAAAAAAAAA}"},
    {"Other.Class\\CLSID", "Other.Class"},
};

// Far more than a script of the longest fuzzed length can use up.
constexpr uint64_t kOperationBudget = 1 << 22;

void Populate(MemoryRegistry& registry) {
    for (const auto& other : kOthers) registry.AddKey(other[0]);
    registry.AddValue("Other.Class", "", "kept");
    // A key that cannot be created: registering below it fails half way.
    registry.FailCreating("Ostra.Velmora.1\\CLSID");
    registry.FailCreating("Fuzz\\ReadOnly");
    // Subtrees on which a ForceRemove of "Fuzz" (or of "Stuck" or "Stays" below it) must
    // give up, and one below the class key that only stored names reach.
    registry.AddKey("Fuzz\\Stuck\\Listed\\Below");
    registry.FailOpening("Fuzz\\Stuck\\Listed");
    registry.AddKey("Fuzz\\Stays\\Kept");
    registry.KeepWhenDeleted("Fuzz\\Stays\\Kept", velmora::server::kRegistryOk);
    registry.AddKey("CLSID\\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}\\Note<U+D55C><U+AD6D>\\<U+014C>saka");
    registry.LimitOperations(kOperationBudget);
}

bool Mentions(std::string_view text, std::string_view name) {
    if (name.size() > text.size()) return false;
    for (size_t i = 0; i + name.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < name.size() &&
               std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(name[j])))
            ++j;
        if (j == name.size()) return true;
    }
    return false;
}

void CheckAfterRun(MemoryRegistry& registry, int32_t result, std::string_view text) {
    if (result != velmora::server::kScriptOk && result != velmora::server::kScriptFailed &&
        result != velmora::server::kScriptOutOfMemory)
        Fail("result outside the reader's results");
    if (registry.OpenHandles() != 0) Fail("a key handle was left open");
    if (registry.OverBudget()) Fail("kept on trying");
    for (const auto& other : kOthers) {
        if (!Mentions(text, other[1]) && !registry.HasKey(other[0])) Fail("removed a key the script does not name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    MemoryRegistry registry;
    Populate(registry);
    int32_t registered = velmora::server::RunRegistrationScript(text, true, registry);
    CheckAfterRun(registry, registered, text);
    int32_t unregistered = velmora::server::RunRegistrationScript(text, false, registry);
    CheckAfterRun(registry, unregistered, text);
    // A script that reads can always be unregistered; one that does not read fails both ways.
    if (registered == velmora::server::kScriptOk && unregistered != velmora::server::kScriptOk)
        Fail("a registered script does not unregister");

    // Unregistering over a registry that never saw the script must hold up as well.
    MemoryRegistry fresh;
    Populate(fresh);
    CheckAfterRun(fresh, velmora::server::RunRegistrationScript(text, false, fresh), text);

    // The replacement writes exactly what it measured, and only into room for it.
    constexpr std::string_view kPath = "C:\\O'NEIL~1\\''\\VELMORA.DLL";
    const size_t length = velmora::server::ReplaceModuleName(text, kPath, nullptr, 0);
    if (length == velmora::server::kTextTooLong) Fail("a short text measured as too long");
    std::string replaced(length + 2, '#');
    if (velmora::server::ReplaceModuleName(text, kPath, replaced.data(), length) != length || replaced[0] != '#')
        Fail("wrote into too little room");
    if (velmora::server::ReplaceModuleName(text, kPath, replaced.data(), length + 1) != length ||
        replaced[length] != '\0' || replaced[length + 1] != '#')
        Fail("wrote other than it measured");
    return 0;
}
