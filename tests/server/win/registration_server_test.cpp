// Self-registration of the module, in a Wine prefix of this program's own: the registry
// entries of the registration script (in this build's registry view), the type library,
// registering twice (also over subkeys whose names the code page cannot hold), module paths
// (a single quote, a long name, names outside the code page, a path too long),
// unregistration, and a registration that fails half way and is undone.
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
    explicit LoadedModule(const std::wstring& path) : m_module(LoadLibraryW(path.c_str())) {
        EXPECT_NE(m_module, nullptr) << "cannot load a copy: " << GetLastError();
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
    // The same in wide characters, as the file system names the file.
    std::wstring WideFullPath() const {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(m_module, path, MAX_PATH);
        return path;
    }
    std::wstring WideShortPath() const {
        wchar_t path[MAX_PATH] = {};
        GetShortPathNameW(WideFullPath().c_str(), path, MAX_PATH);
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

// ---- wide names: what the code page cannot hold

// An ANSI text (here: paths and key names the tests build) in wide characters.
std::wstring Widen(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                     static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(length > 0 ? length : 0));
    return wide;
}

bool WideKeyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | kOwnView, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void CreateWideKey(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | kOwnView,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Deletes a key with its subtree through the wide functions (which reach every name).
void DeleteWideTree(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | kOwnView, &key) != ERROR_SUCCESS) return;
    RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
    RegDeleteKeyExW(root, path.c_str(), kOwnView, 0);
}

// The path the type library is registered with, in wide characters, or L"<none>".
std::wstring RegisteredTypeLibraryWidePath() {
    BSTR path = nullptr;
    if (FAILED(QueryPathOfRegTypeLib(kLibraryId, 1, 0, 0, &path))) return L"<none>";
    std::wstring text(path, SysStringLen(path));
    SysFreeString(path);
    return text;
}

// Whether two paths name the same file (same volume and file index), not just the same text.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::wstring* paths[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        HANDLE file = CreateFileW(paths[i]->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        BOOL ok = GetFileInformationByHandle(file, &info[i]);
        CloseHandle(file);
        if (!ok) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

// Makes every folder of `path` that is missing, below an existing one.
bool MakeFolders(const std::wstring& path) {
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Deletes a folder with everything in it.
void RemoveFolder(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveFolder(path);
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// DllRegisterServer of a module, called on a thread of its own.
struct RegisterCall {
    const LoadedModule* module;
    HRESULT result;
    static DWORD WINAPI Run(void* argument) {
        auto* call = static_cast<RegisterCall*>(argument);
        call->result = call->module->Register();
        return 0;
    }
};

// Runs DllRegisterServer on a thread of its own and waits for it a bounded time: a
// registration that never ends fails the test instead of hanging the suite.
HRESULT RegisterWithinGuard(const LoadedModule& module) {
    constexpr DWORD kGuardMilliseconds = 30000;
    RegisterCall call = {&module, E_UNEXPECTED};
    HANDLE thread = CreateThread(nullptr, 0, RegisterCall::Run, &call, 0, nullptr);
    if (!thread) {
        ADD_FAILURE() << "no thread: " << GetLastError();
        return E_UNEXPECTED;
    }
    if (WaitForSingleObject(thread, kGuardMilliseconds) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "DllRegisterServer did not return within " << kGuardMilliseconds << " ms";
        TerminateThread(thread, 1);
        CloseHandle(thread);
        return E_ABORT;
    }
    CloseHandle(thread);
    return call.result;
}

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

// Subkeys of the class key whose names the code page cannot hold, added with the wide
// registry functions (as an administrator or another tool could): registering again
// deletes them with the rest of the old class key, and writes the script's entries anew.
TEST_F(Registration, RegisteringAgainDeletesSubkeysWhoseNamesTheCodePageCannotHold) {
    const std::wstring classKey = Widen(kClassKey);
    const std::wstring note = classKey + L"\\Note\uD55C\uAD6D";  // "Note" and two Hangul syllables
    struct Cleanup {
        std::wstring key;
        ~Cleanup() { DeleteWideTree(HKEY_CLASSES_ROOT, key); }
    } cleanup{classKey};
    ASSERT_EQ(module.Register(), S_OK);
    CreateWideKey(HKEY_CLASSES_ROOT, note + L"\\\uC548\uCABD");                 // and one below it
    CreateWideKey(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32\\\u014Csaka");  // deeper in the tree
    ASSERT_TRUE(WideKeyExists(HKEY_CLASSES_ROOT, note));

    EXPECT_EQ(RegisterWithinGuard(module), S_OK);
    EXPECT_FALSE(WideKeyExists(HKEY_CLASSES_ROOT, note));
    EXPECT_FALSE(WideKeyExists(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32\\\u014Csaka"));
    EXPECT_EQ(ScriptEntries(), ExpectedEntries(module.ShortPath()));
    EXPECT_EQ(RegisteredTypeLibraryPath(), module.FullPath());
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

// Copies of the module in folders whose names code page 1252 cannot hold, each beside a
// look-alike folder (named as the code page's closest characters would name it) that holds
// another copy. The rule, for every case: registration names this very file (the
// registered server, opened, is the loaded file; the type library is registered by the
// exact wide path), or it fails with ERROR_NO_UNICODE_TRANSLATION and writes nothing; it
// never names the other copy. What Wine gives decides which: it makes an ASCII 8.3 form
// for such a folder ("_SAK~RFK"), by which the server is then registered; forty nested
// folders of one such character have an 8.3 form longer than MAX_PATH, and their full
// path has no exact code-page form, so that registration fails. It leaves an earlier
// registration of another copy as it was, and unregistering from there still removes it.
// A path too long for MAX_PATH fails with ERROR_INSUFFICIENT_BUFFER rather than being cut
// short, and writes nothing either; such a module cannot unregister itself.
TEST(RegistrationPath, AModuleIsRegisteredByAPathThatNamesItOrNotAtAll) {
    ASSERT_EQ(GetACP(), 1252u) << "the folder names below are chosen for code page 1252";
    constexpr HRESULT kNoTranslation = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    auto repeated = [](const std::wstring& component, int count) {
        std::wstring path;
        for (int i = 0; i < count; ++i) path += (i ? L"\\" : L"") + component;
        return path;
    };
    const struct {
        const char* what;
        std::wstring folder;     // below the build folder
        std::wstring lookAlike;  // below the build folder; empty for none
        HRESULT expected;
    } cases[] = {
        {"a folder name outside the code page", L"\u014Csaka", L"Osaka", S_OK},
        {"no exact code-page form, short or full", repeated(L"\u014C", 40), repeated(L"O", 40), kNoTranslation},
        {"a path longer than MAX_PATH", repeated(L"a folder with a long name", 10), L"",
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    };
    std::wstring build = Widen(VELMORA_BUILD_DIR);
    std::replace(build.begin(), build.end(), L'/', L'\\');  // "\\?\\" paths take backslashes only
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring top = build + L"\\" + c.folder.substr(0, c.folder.find(L'\\'));
        const std::wstring copy = L"\\\\?\\" + build + L"\\" + c.folder + L"\\Velmora.DLL";
        ASSERT_TRUE(MakeFolders(L"\\\\?\\" + build + L"\\" + c.folder)) << GetLastError();
        ASSERT_TRUE(CopyFileW(Widen(VELMORA_DLL_PATH).c_str(), copy.c_str(), FALSE)) << GetLastError();
        std::wstring other;
        if (!c.lookAlike.empty()) {
            other = build + L"\\" + c.lookAlike + L"\\Velmora.DLL";
            ASSERT_TRUE(MakeFolders(build + L"\\" + c.lookAlike)) << GetLastError();
            ASSERT_TRUE(CopyFileW(Widen(VELMORA_DLL_PATH).c_str(), other.c_str(), FALSE)) << GetLastError();
        }
        {
            LoadedModule module(copy);
            ASSERT_EQ(module.Unregister(), S_OK);
            if (c.expected == kNoTranslation) {
                // Why this case fails: the 8.3 form does not fit, the full path has a
                // character that code page 1252 has no exact form for.
                wchar_t shortPath[1024] = {};
                EXPECT_GE(GetShortPathNameW(module.WideFullPath().c_str(), shortPath, 1024), DWORD{MAX_PATH});
                BOOL usedDefault = FALSE;
                char ansi[MAX_PATH * 2];
                WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, module.WideFullPath().c_str(), -1, ansi, sizeof ansi,
                                    nullptr, &usedDefault);
                EXPECT_TRUE(usedDefault);
            }
            // An earlier registration of the module from the build folder, for the failure
            // to leave alone.
            LoadedModule earlier(std::string(VELMORA_DLL_PATH));
            ASSERT_EQ(earlier.Register(), S_OK);
            const std::vector<std::string> registeredBefore = ScriptEntries();
            const std::wstring typeLibraryBefore = RegisteredTypeLibraryWidePath();

            const HRESULT result = module.Register();
            EXPECT_EQ(result, c.expected) << std::hex << result;
            const std::string server = RegistryText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32");
            if (!other.empty()) {
                EXPECT_FALSE(SameFile(Widen(server), other)) << "registered the look-alike copy: " << server;
                EXPECT_FALSE(SameFile(RegisteredTypeLibraryWidePath(), other)) << "the type library names the look-alike copy";
            }
            if (result == S_OK) {
                EXPECT_TRUE(SameFile(Widen(server), module.WideFullPath())) << server;
                EXPECT_EQ(ScriptEntries(), ExpectedEntries(server));
                EXPECT_EQ(RegisteredTypeLibraryWidePath(), module.WideFullPath());
                EXPECT_EQ(Widen(server), module.WideShortPath()) << "Wine's 8.3 form of the path";
            } else {
                EXPECT_TRUE(result == kNoTranslation || result == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER))
                    << std::hex << result;
                EXPECT_EQ(ScriptEntries(), registeredBefore) << "the failure wrote or removed entries";
                EXPECT_EQ(RegisteredTypeLibraryWidePath(), typeLibraryBefore);
            }
            // Unregistration needs no exact form of the path: it removes whichever
            // registration is there. A module without a path that fits cannot, and leaves
            // it to the earlier one.
            EXPECT_EQ(module.Unregister(), S_OK);
            if (c.expected == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
                EXPECT_EQ(ScriptEntries(), registeredBefore);
                EXPECT_EQ(earlier.Unregister(), S_OK);
            }
            EXPECT_EQ(ScriptEntries(), std::vector<std::string>());
            EXPECT_EQ(RegisteredTypeLibraryPath(), "<none>");
        }
        RemoveFolder(L"\\\\?\\" + top);
        if (!c.lookAlike.empty()) RemoveFolder(build + L"\\" + c.lookAlike.substr(0, c.lookAlike.find(L'\\')));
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
