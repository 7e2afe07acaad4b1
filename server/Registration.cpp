// Self-registration: DllRegisterServer and DllUnregisterServer. Each walks the object map
// and runs every entry's registry update (the registration script), then registers or
// unregisters the type library from the module's own file. Neither switches the module
// state or takes any of the module's locks; neither throws nor uses a container (see
// Registrar.cpp).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "server/ModuleRecord.h"
#include "server/Registrar.h"

namespace velmora::server {
namespace {

using UnRegisterTypeLibFunction = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// An entry whose description function gives a text is not registered by the module.
bool IsRegistered(const ObjectMapEntry& entry) {
    return entry.updateRegistry && !(entry.description && entry.description());
}

// The type library of the module's file (resource "TYPELIB" 1), or else of the ".tlb"
// file beside it. `loadedFrom` receives the path it came from: the module's full path as
// the system gives it in wide characters, never through the ANSI code page, which could
// turn it into the name of another file.
HRESULT LoadModuleTypeLibrary(ITypeLib** library, wchar_t (&loadedFrom)[MAX_PATH]) {
    *library = nullptr;
    HRESULT result = GetModuleFullPath(loadedFrom);
    if (FAILED(result)) return result;
    result = LoadTypeLib(loadedFrom, library);
    if (SUCCEEDED(result)) return result;

    // The extension, from the last "." to the end, becomes ".tlb"; without one, it is added.
    size_t length = lstrlenW(loadedFrom);
    size_t stem = length;
    for (size_t i = length; i-- > 0;) {
        if (loadedFrom[i] == L'.') {
            stem = i;
            break;
        }
    }
    static const wchar_t kExtension[] = L".tlb";
    if (stem + 4 >= MAX_PATH) return result;
    for (size_t i = 0; i < 5; ++i) loadedFrom[stem + i] = kExtension[i];
    return LoadTypeLib(loadedFrom, library);
}

HRESULT RegisterModuleTypeLibrary() {
    ITypeLib* library = nullptr;
    wchar_t path[MAX_PATH];
    HRESULT result = LoadModuleTypeLibrary(&library, path);
    if (FAILED(result)) return result;
    // The help directory: the path up to and including its last "\", "/" or ":".
    wchar_t helpDirectory[MAX_PATH];
    int end = 0;
    for (int i = 0; path[i]; ++i) {
        if (path[i] == L'\\' || path[i] == L'/' || path[i] == L':') end = i + 1;
    }
    lstrcpynW(helpDirectory, path, end + 1);
    result = RegisterTypeLib(library, path, helpDirectory);
    library->Release();
    return result;
}

void UnregisterModuleTypeLibrary() {
    ITypeLib* library = nullptr;
    wchar_t path[MAX_PATH];
    if (FAILED(LoadModuleTypeLibrary(&library, path))) return;
    TLIBATTR* attributes = nullptr;
    if (SUCCEEDED(library->GetLibAttr(&attributes))) {
        // Looked up at run time: a system without it keeps the library's registration.
        HMODULE automation = LoadLibraryA("oleaut32.dll");
        if (automation) {
            FARPROC found = GetProcAddress(automation, "UnRegisterTypeLib");
            if (found) {
                auto unregister = reinterpret_cast<UnRegisterTypeLibFunction>(reinterpret_cast<void*>(found));
                unregister(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                           attributes->syskind);
            }
            FreeLibrary(automation);
        }
        library->ReleaseTLibAttr(attributes);
    }
    library->Release();
}

}  // namespace
}  // namespace velmora::server

using velmora::server::Module;
using velmora::server::ObjectMapEntry;

STDAPI DllRegisterServer() {
    for (ObjectMapEntry* entry = Module().ObjectMap(); entry && entry->classId; ++entry) {
        if (!velmora::server::IsRegistered(*entry)) continue;
        HRESULT result = entry->updateRegistry(true);
        if (FAILED(result)) return result;
        // Component categories: the class's category map gives none, so there is nothing to register.
    }
    return velmora::server::RegisterModuleTypeLibrary();
}

STDAPI DllUnregisterServer() {
    for (ObjectMapEntry* entry = Module().ObjectMap(); entry && entry->classId; ++entry) {
        if (velmora::server::IsRegistered(*entry)) entry->updateRegistry(false);
    }
    velmora::server::UnregisterModuleTypeLibrary();
    return S_OK;
}
