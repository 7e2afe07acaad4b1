// The registrar's Windows edge: the module's path, its script resource, the real registry.
#include "server/Registrar.h"

#include <new>
#include <string>

#include "server/ModuleRecord.h"
#include "server/RegistrarScript.h"
#include "server/RegistryWin32.h"

namespace velmora::server {
namespace {

constexpr WORD kScriptResourceId = 102;

HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// The module's file opened as data, freed on every way out.
class DataFile {
public:
    explicit DataFile(const char* path) : m_module(LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~DataFile() {
        if (m_module) FreeLibrary(m_module);
    }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    HMODULE Get() const { return m_module; }

private:
    HMODULE m_module;
};

// The bytes of resource "REGISTRY" 102 of the file at `path`.
HRESULT ReadScript(const char* path, std::string* script) {
    DataFile file(path);
    if (!file.Get()) return LastErrorResult();
    HRSRC resource = FindResourceA(file.Get(), MAKEINTRESOURCEA(kScriptResourceId), "REGISTRY");
    if (!resource) return LastErrorResult();
    HGLOBAL loaded = LoadResource(file.Get(), resource);
    if (!loaded) return LastErrorResult();
    DWORD size = SizeofResource(file.Get(), resource);
    const void* bytes = LockResource(loaded);
    if (!bytes && size != 0) return LastErrorResult();
    script->assign(static_cast<const char*>(bytes), size);
    return S_OK;
}

}  // namespace

HRESULT GetModuleFullPath(char (&path)[MAX_PATH]) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameA(Module().Instance(), path, MAX_PATH);
    if (length == 0) return LastErrorResult();
    if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}

HRESULT ApplyRegistrationScript(bool doRegister) {
    try {
        char fullPath[MAX_PATH];
        HRESULT result = GetModuleFullPath(fullPath);
        if (FAILED(result)) return result;
        // The short form where the system gives one; where it cannot (no 8.3 names, or a
        // form that does not fit), the full path names the same file.
        char shortPath[MAX_PATH];
        DWORD length = GetShortPathNameA(fullPath, shortPath, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) lstrcpynA(shortPath, fullPath, MAX_PATH);

        std::string script;
        result = ReadScript(shortPath, &script);
        if (FAILED(result)) return result;
        std::string text = ReplaceModuleName(script, QuoteForScript(shortPath));
        RegistryWin32 registry;
        return static_cast<HRESULT>(RunRegistrationScript(text, doRegister, registry));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace velmora::server
