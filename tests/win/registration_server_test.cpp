// Self-registration of the module, in a Wine prefix of this program's own: the registry
// entries of the registration script (in this build's registry view), the type library,
// registering twice, a path with a single quote, unregistration, and a registration that
// fails half way and is undone.
//
// Every test starts from an unregistered module and leaves none behind.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

const std::string kClassKey = "CLSID\\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}";
const std::string kOtherClassKey = "CLSID\\{5A1E0C3D-7B2E-4E91-9C64-0D7E2A6B9F11}";
const std::string kTypeLibKey = "TypeLib\\{F965A78A-F6B4-4A16-91A1-958AAA303CB4}";
const GUID kLibraryId = {0xF965A78A, 0xF6B4, 0x4A16, {0x91, 0xA1, 0x95, 0x8A, 0xAA, 0x30, 0x3C, 0xB4}};
const char* const kScriptKeys[] = {"Ostra.Velmora.1", "Ostra.Velmora", "CLSID\\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}"};

// This build's registry view, and the other one.
constexpr REGSAM kOwnView = sizeof(void*) == 4 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
constexpr REGSAM kOtherView = sizeof(void*) == 4 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;

using EntryPoint = HRESULT(STDAPICALLTYPE*)();

// The module loaded from a path, with its four exports.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& path) : m_module(LoadLibraryA(path.c_str())) {
        EXPECT_NE(m_module, nullptr) << "cannot load " << path << ": " << GetLastError();
    }
    ~LoadedModule() {
        if (m_module) FreeLibrary(m_module);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HRESULT Register() const { return Call("DllRegisterServer"); }
    HRESULT Unregister() const { return Call("DllUnregisterServer"); }
    HRESULT CanUnloadNow() const { return Call("DllCanUnloadNow"); }

    std::string FullPath() const {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(m_module, path, MAX_PATH);
        return path;
    }
    std::string ShortPath() const {
        char path[MAX_PATH] = {};
        GetShortPathNameA(FullPath().c_str(), path, MAX_PATH);
        return path;
    }

private:
    HRESULT Call(const char* name) const {
        if (!m_module) return E_UNEXPECTED;
        auto function = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
        if (!function) {
            ADD_FAILURE() << "no export " << name;
            return E_UNEXPECTED;
        }
        return function();
    }

    HMODULE m_module;
};

// Every key below `name` as "PATH", every value as "PATH\[NAME]=TEXT" (@ for the default
// value; a value of another type than REG_SZ shows its type instead of a text).
void Collect(HKEY parent, const std::string& name, const std::string& path, REGSAM view,
             std::vector<std::string>* lines) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
    lines->push_back(path);
    for (DWORD i = 0;; ++i) {
        char valueName[256];
        DWORD nameLength = sizeof valueName;
        BYTE data[1024];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, valueName, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
        std::string text = type == REG_SZ ? std::string(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), dataLength))
                                          : "<type " + std::to_string(type) + ">";
        lines->push_back(path + "\\[" + (nameLength ? std::string(valueName, nameLength) : "@") + "]=" + text);
    }
    for (DWORD i = 0;; ++i) {
        char subkey[256];
        DWORD length = sizeof subkey;
        if (RegEnumKeyExA(key, i, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        Collect(key, subkey, path + "\\" + subkey, view, lines);
    }
    RegCloseKey(key);
}

// What the registry holds under the script's keys, sorted.
std::vector<std::string> ScriptEntries(HKEY root = HKEY_CLASSES_ROOT, REGSAM view = kOwnView) {
    std::vector<std::string> lines;
    for (const char* key : kScriptKeys) Collect(root, key, key, view, &lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The entries the script must write, from the ordered list of its writes, with the
// module's short path for %MODULE%.
std::vector<std::string> ExpectedEntries(const std::string& modulePath) {
    std::ifstream file(std::string(VELMORA_TEST_DATA_DIR) + "/registrar/velmora-register-writes.txt");
    EXPECT_TRUE(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("create ", 0) == 0 && line != "create CLSID") lines.push_back(line.substr(7));
        if (line.rfind("set ", 0) == 0) {
            std::string entry = line.substr(4);
            size_t module = entry.find("%MODULE%");
            if (module != std::string::npos) entry.replace(module, 8, modulePath);
            lines.push_back(entry);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool KeyExists(HKEY root, const std::string& path, REGSAM view = kOwnView) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void CreateKey(HKEY root, const std::string& path, REGSAM view = kOwnView) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS)
        << path;
    RegCloseKey(key);
}

void DeleteTree(HKEY root, const std::string& path, REGSAM view = kOwnView) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS) return;
    RegDeleteTreeA(key, nullptr);
    RegCloseKey(key);
    RegDeleteKeyExA(root, path.c_str(), view, 0);
}

std::string RegistryText(HKEY root, const std::string& path, const char* name = nullptr) {
    char data[1024] = {};
    DWORD length = sizeof data - 1;
    if (RegGetValueA(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &length) != ERROR_SUCCESS) return "<none>";
    return data;
}

// The path the type library is registered with for this platform, or "<none>".
std::string RegisteredTypeLibraryPath() {
    BSTR path = nullptr;
    if (FAILED(QueryPathOfRegTypeLib(kLibraryId, 1, 0, 0, &path))) return "<none>";
    int length = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
    WideCharToMultiByte(CP_ACP, 0, path, -1, text.data(), length, nullptr, nullptr);
    SysFreeString(path);
    return text;
}

std::string Directory(const std::string& path) { return path.substr(0, path.find_last_of("\\/:") + 1); }

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(module.Unregister(), S_OK);
        ASSERT_EQ(ScriptEntries(), std::vector<std::string>());
        ASSERT_EQ(RegisteredTypeLibraryPath(), "<none>");
    }
    void TearDown() override { module.Unregister(); }

    LoadedModule module{VELMORA_DLL_PATH};
};

TEST_F(Registration, WritesTheScriptEntriesInThisViewAndRegistersTheTypeLibrary) {
    ASSERT_EQ(module.Register(), S_OK);
    EXPECT_EQ(ScriptEntries(), ExpectedEntries(module.ShortPath()));

    // The class goes to this build's view only. (That the ProgIDs are seen from both views
    // is checked with reg query by the clients' harness: a 64-bit process under Wine does
    // not see the shared keys through KEY_WOW64_32KEY.)
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey, kOtherView));

    // The server is named by its short path, the type library by the long one (that the two
    // differ is shown with a copy in a long-named folder, below).
    EXPECT_EQ(RegisteredTypeLibraryPath(), module.FullPath());
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kTypeLibKey + "\\1.0\\HELPDIR"), Directory(module.FullPath()));
    EXPECT_EQ(RegistryText(HKEY_CLASSES_ROOT, kTypeLibKey + "\\1.0"), "Velmora 1.0 Type Library");

    // Registration takes no module lock.
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(Registration, RegisteringAgainRebuildsTheClassKeyAndKeepsProgIdSubkeys) {
    ASSERT_EQ(module.Register(), S_OK);
    const std::vector<std::string> once = ScriptEntries();
    CreateKey(HKEY_CLASSES_ROOT, kClassKey + "\\AddedByOthers");
    CreateKey(HKEY_CLASSES_ROOT, "Ostra.Velmora\\AddedByOthers");

    ASSERT_EQ(module.Register(), S_OK);
    std::vector<std::string> expected = once;
    expected.push_back("Ostra.Velmora\\AddedByOthers");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ScriptEntries(), expected);
    EXPECT_EQ(RegisteredTypeLibraryPath(), module.FullPath());

    // Unregistration keeps the ProgID key that still holds the foreign subkey, and only that.
    ASSERT_EQ(module.Unregister(), S_OK);
    EXPECT_EQ(ScriptEntries(), (std::vector<std::string>{"Ostra.Velmora", "Ostra.Velmora\\AddedByOthers",
                                                         "Ostra.Velmora\\[@]=Velmora Class"}));
    DeleteTree(HKEY_CLASSES_ROOT, "Ostra.Velmora");
}

TEST_F(Registration, UnregisteringRemovesItsEntriesAndKeepsOtherClasses) {
    CreateKey(HKEY_CLASSES_ROOT, kOtherClassKey + "\\InprocServer32");
    ASSERT_EQ(module.Register(), S_OK);
    ASSERT_FALSE(ScriptEntries().empty());

    EXPECT_EQ(module.Unregister(), S_OK);
    EXPECT_EQ(ScriptEntries(), std::vector<std::string>());
    EXPECT_EQ(RegisteredTypeLibraryPath(), "<none>");
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kOtherClassKey + "\\InprocServer32"));
    DeleteTree(HKEY_CLASSES_ROOT, kOtherClassKey);
}

TEST_F(Registration, UnregisteringAnUnregisteredModuleChangesNothing) {
    std::vector<std::string> before;
    Collect(HKEY_CLASSES_ROOT, "CLSID", "CLSID", kOwnView, &before);
    Collect(HKEY_CLASSES_ROOT, "TypeLib", "TypeLib", kOwnView, &before);

    EXPECT_EQ(module.Unregister(), S_OK);
    EXPECT_EQ(module.Unregister(), S_OK);
    std::vector<std::string> after;
    Collect(HKEY_CLASSES_ROOT, "CLSID", "CLSID", kOwnView, &after);
    Collect(HKEY_CLASSES_ROOT, "TypeLib", "TypeLib", kOwnView, &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(ScriptEntries(), std::vector<std::string>());
}

// Copies of the module in folders of their own: one whose name has a single quote (the
// script doubles it, the registry holds one), and one whose name is long (the server is
// registered by its short path, the type library by the long one).
TEST(RegistrationPath, TheServerIsRegisteredByItsShortPathWithQuotesAsTheyStand) {
    for (const std::string name : {"o'quote", "a folder with a long name"}) {
        SCOPED_TRACE(name);
        const std::string folder = std::string(VELMORA_BUILD_DIR) + "\\" + name;
        const std::string copy = folder + "\\Velmora.DLL";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(VELMORA_DLL_PATH, copy.c_str(), FALSE)) << GetLastError();
        {
            LoadedModule module(copy);
            ASSERT_EQ(module.Unregister(), S_OK);
            ASSERT_EQ(module.Register(), S_OK);
            const std::string server = RegistryText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32");
            EXPECT_EQ(server, module.ShortPath());
            const auto quotes = std::count(name.begin(), name.end(), '\'');
            EXPECT_EQ(std::count(server.begin(), server.end(), '\''), quotes) << server;
            if (quotes == 0) {
                EXPECT_NE(module.ShortPath(), module.FullPath()) << "no short form of " << folder;
            }
            EXPECT_EQ(ScriptEntries(), ExpectedEntries(module.ShortPath()));
            EXPECT_EQ(RegisteredTypeLibraryPath(), module.FullPath());
            EXPECT_EQ(module.Unregister(), S_OK);
            EXPECT_EQ(ScriptEntries(), std::vector<std::string>());
        }
        DeleteFileA(copy.c_str());
        RemoveDirectoryA(folder.c_str());
    }
}

// HKEY_CLASSES_ROOT redirected to a test key whose "CLSID" is volatile: the ProgID keys
// are written, then the class key (non-volatile) cannot be created below "CLSID".
TEST_F(Registration, AFailureHalfWayIsUndoneAndRegistersNoTypeLibrary) {
    const std::string testKey = "Software\\Ostra\\VelmoraRegistrationTest";
    DeleteTree(HKEY_CURRENT_USER, testKey);
    HKEY redirected = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, testKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &redirected, nullptr),
              ERROR_SUCCESS);
    HKEY volatileClsid = nullptr;
    ASSERT_EQ(RegCreateKeyExA(redirected, "CLSID", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &volatileClsid, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(volatileClsid);

    ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, redirected), ERROR_SUCCESS);
    const HRESULT result = module.Register();
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);

    EXPECT_EQ(result, DISP_E_EXCEPTION);
    EXPECT_EQ(ScriptEntries(redirected, 0), std::vector<std::string>());
    EXPECT_TRUE(KeyExists(redirected, "CLSID", 0));
    EXPECT_FALSE(KeyExists(redirected, "TypeLib", 0));
    EXPECT_EQ(ScriptEntries(), std::vector<std::string>());
    EXPECT_EQ(RegisteredTypeLibraryPath(), "<none>");
    RegCloseKey(redirected);
    DeleteTree(HKEY_CURRENT_USER, testKey);
}

}  // namespace
}  // namespace velmora::test
