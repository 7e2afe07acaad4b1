// The registrar's Windows edge: the module's path, its script resource, the real registry.
// No C++ exception and no container on this path: with the static C++ runtime, the first
// exception on a thread needs memory of its own, so under exhausted memory it would end
// the process instead of giving E_OUTOFMEMORY. Registration takes the script text with
// its replacement from the heap; unregistration takes nothing from the heap.
#include "server/Registrar.h"

#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "server/ModuleRecord.h"
#include "server/RegistrarScript.h"
#include "server/RegistryWin32.h"

namespace velmora::server {
namespace {

constexpr WORD kScriptResourceId = 102;

// Room for the ANSI form of any path of fewer than MAX_PATH characters: up to two bytes a
// character in a double-byte code page, three in UTF-8.
constexpr int kAnsiPathBytes = 3 * MAX_PATH;

HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// The ANSI form of `wide` into `ansi`, only where it names exactly the same path: no
// character is replaced by a best-fit or default one, and the form converts back to the
// same wide text unit for unit. Otherwise false.
bool ExactAnsiForm(const wchar_t* wide, char (&ansi)[kAnsiPathBytes]) {
    // UTF-8 takes neither the flag nor the question; the round trip below still catches
    // what it cannot hold (a lone surrogate).
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL usedDefault = FALSE;
    int bytes = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, ansi, kAnsiPathBytes, nullptr,
                                    utf8 ? nullptr : &usedDefault);
    if (bytes == 0 || usedDefault) return false;
    wchar_t back[MAX_PATH];
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi, -1, back, MAX_PATH);
    return units != 0 && std::wcscmp(back, wide) == 0;
}

// The module's file opened as data, freed on every way out.
class DataFile {
public:
    explicit DataFile(const wchar_t* path) : m_module(LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~DataFile() {
        if (m_module) FreeLibrary(m_module);
    }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    HMODULE Get() const { return m_module; }

private:
    HMODULE m_module;
};

// The bytes of resource "REGISTRY" 102 of `file`; they stay valid while the file is open.
HRESULT FindScript(const DataFile& file, std::string_view* script) {
    if (!file.Get()) return LastErrorResult();
    HRSRC resource = FindResourceW(file.Get(), MAKEINTRESOURCEW(kScriptResourceId), L"REGISTRY");
    if (!resource) return LastErrorResult();
    HGLOBAL loaded = LoadResource(file.Get(), resource);
    if (!loaded) return LastErrorResult();
    DWORD size = SizeofResource(file.Get(), resource);
    const void* bytes = LockResource(loaded);
    if (!bytes && size != 0) return LastErrorResult();
    *script = std::string_view(static_cast<const char*>(bytes), bytes ? size : 0);
    return S_OK;
}

// Memory from the C heap, freed on every way out.
class HeapText {
public:
    explicit HeapText(size_t bytes) : m_text(static_cast<char*>(std::malloc(bytes))) {}
    ~HeapText() { std::free(m_text); }
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    char* Get() const { return m_text; }

private:
    char* m_text;
};

}  // namespace

HRESULT GetModuleFullPath(wchar_t (&path)[MAX_PATH]) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameW(Module().Instance(), path, MAX_PATH);
    if (length == 0) return LastErrorResult();
    if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}

HRESULT ApplyRegistrationScript(bool doRegister) {
    wchar_t fullPath[MAX_PATH];
    HRESULT result = GetModuleFullPath(fullPath);
    if (FAILED(result)) return result;
    // The short form where the system gives one that fits; without one (no 8.3 names, or
    // a form that does not fit), the full path names the same file.
    wchar_t shortPath[MAX_PATH];
    DWORD shortLength = GetShortPathNameW(fullPath, shortPath, MAX_PATH);
    const bool hasShort = shortLength != 0 && shortLength < MAX_PATH;

    // The path the registry will name, in the ANSI code page, and the same in wide
    // characters for opening the file.
    char modulePath[kAnsiPathBytes];
    const wchar_t* filePath = nullptr;
    if (hasShort && ExactAnsiForm(shortPath, modulePath)) {
        filePath = shortPath;
    } else if (ExactAnsiForm(fullPath, modulePath)) {
        filePath = fullPath;
    } else if (doRegister) {
        return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    } else {
        // Unregistration writes no path (below), so the path's form does not matter to it.
        filePath = hasShort ? shortPath : fullPath;
    }

    DataFile file(filePath);
    std::string_view script;
    result = FindScript(file, &script);
    if (FAILED(result)) return result;
    RegistryWin32 registry;
    if (!doRegister) {
        // "%MODULE%" stands only in a text, which unregistration does not write: it runs on
        // the resource as it is, and so needs no memory from the heap.
        return static_cast<HRESULT>(RunRegistrationScript(script, false, registry));
    }
    const size_t length = ReplaceModuleName(script, modulePath, nullptr, 0);
    if (length == kTextTooLong) return E_OUTOFMEMORY;
    HeapText text(length + 1);
    if (!text.Get()) return E_OUTOFMEMORY;
    ReplaceModuleName(script, modulePath, text.Get(), length + 1);
    return static_cast<HRESULT>(RunRegistrationScript(std::string_view(text.Get(), length), true, registry));
}

}  // namespace velmora::server
