// Replacing functions that a loaded module imports, by rewriting entries of its import
// address table, and putting them back. The tests use it to make the module's own
// allocations fail, or to hold one of its threads inside a system call, without touching
// any other module of the process.
#pragma once

#include <windows.h>

#include <vector>

namespace velmora::test {

class ImportPatch {
public:
    ImportPatch() = default;
    ~ImportPatch() { Restore(); }
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    // Points the module's import of `function` from `dll` (names compared without case)
    // at `replacement`. Returns the function it called before, or null when the module
    // does not import that function by name.
    void* Replace(HMODULE module, const char* dll, const char* function, void* replacement) {
        auto* base = reinterpret_cast<unsigned char*>(module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (directory.VirtualAddress == 0) return nullptr;
        for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
             descriptor->Name != 0; ++descriptor) {
            if (lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) continue;
            if (descriptor->OriginalFirstThunk == 0) continue;  // no names to find the entry by
            auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
                void** slot = reinterpret_cast<void**>(&slots->u1.Function);
                void* original = *slot;
                Write(slot, replacement);
                m_patched.push_back({slot, original});
                return original;
            }
        }
        return nullptr;
    }

    // Puts every replaced entry back, newest first. Must run while the module is loaded.
    void Restore() {
        while (!m_patched.empty()) {
            Write(m_patched.back().slot, m_patched.back().original);
            m_patched.pop_back();
        }
    }

private:
    struct Patched {
        void** slot;
        void* original;
    };

    static void Write(void** slot, void* value) {
        DWORD protection = 0;
        VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &protection);
        InterlockedExchangePointer(slot, value);
        VirtualProtect(slot, sizeof(void*), protection, &protection);
        FlushInstructionCache(GetCurrentProcess(), slot, sizeof(void*));
    }

    std::vector<Patched> m_patched;
};

}  // namespace velmora::test
