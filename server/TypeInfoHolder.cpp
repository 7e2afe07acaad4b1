// The type-information holder: one record for the whole module, empty until the first
// GetTypeInfo, GetIDsOfNames or Invoke on any object loads it.
//
// Publication: the name table is complete before the type information pointer is stored
// (release); readers load the pointer (acquire) and then may read the table without a
// lock. Nothing changes again until the module's termination list runs the clean-up.
#include "server/TypeInfoHolder.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "server/ModuleRecord.h"
#include "server/VelmoraIdl.h"

namespace velmora::server {
namespace {

struct NameEntry {
    BSTR name;       // owned; null when the function's description or name could not be read
    int32_t length;  // characters, as SysStringLen gives them
    DISPID dispId;
};

struct TypeInfoHolder {
    const IID* interfaceId;
    const GUID* libraryId;
    uint16_t majorVersion;
    uint16_t minorVersion;
    std::atomic<ITypeInfo*> typeInfo;  // one counted reference once loaded
    NameEntry* names;
    int32_t nameCount;
    bool cleanUpAdded;  // the clean-up is on the module's termination list (under the lock)
};

TypeInfoHolder g_holder{&IID_IVelmora, &LIBID_VELMORALib, 1, 0, {nullptr}, nullptr, 0, false};

// Runs at module stop, after the locks are gone; takes none.
void CleanUpHolder(void* argument) {
    auto* holder = static_cast<TypeInfoHolder*>(argument);
    // At process exit oleaut32 may be gone already: drop the references without calls.
    bool callOut = !Module().ProcessTerminating();
    ITypeInfo* typeInfo = holder->typeInfo.exchange(nullptr, std::memory_order_acq_rel);
    if (typeInfo && callOut) typeInfo->Release();
    if (holder->names) {
        if (callOut) {
            for (int32_t i = 0; i < holder->nameCount; ++i) SysFreeString(holder->names[i].name);
        }
        std::free(holder->names);
        holder->names = nullptr;
    }
    holder->nameCount = 0;
    holder->cleanUpAdded = false;
}

// One entry per function description, in their order; entries that cannot be read stay
// empty, and without memory for the table there is none (look-ups then go to `typeInfo`).
void BuildNameTable(TypeInfoHolder& holder, ITypeInfo* typeInfo) {
    TYPEATTR* attributes = nullptr;
    if (FAILED(typeInfo->GetTypeAttr(&attributes))) return;
    int32_t count = attributes->cFuncs;
    if (count > 0) {
        // calloc, not new: no C++ exception on any path; all entries start empty.
        auto* names = static_cast<NameEntry*>(std::calloc(static_cast<size_t>(count), sizeof(NameEntry)));
        if (names) {
            for (int32_t i = 0; i < count; ++i) {
                FUNCDESC* function = nullptr;
                if (FAILED(typeInfo->GetFuncDesc(static_cast<UINT>(i), &function))) continue;
                BSTR name = nullptr;
                if (SUCCEEDED(typeInfo->GetDocumentation(function->memid, &name, nullptr, nullptr, nullptr)) && name) {
                    names[i] = {name, static_cast<int32_t>(SysStringLen(name)), function->memid};
                }
                typeInfo->ReleaseFuncDesc(function);
            }
            holder.names = names;
            holder.nameCount = count;
        }
    }
    typeInfo->ReleaseTypeAttr(attributes);
}

// Under the module's lock for type information, with the holder empty.
HRESULT LoadUnderLock(TypeInfoHolder& holder, LCID locale) {
    if (!holder.cleanUpAdded) {
        // Registered before anything is cached, so that whatever the load keeps is
        // released at module stop; without a node nothing is kept and the next call tries again.
        HRESULT added = Module().AddTerminationFunction(CleanUpHolder, &holder);
        if (FAILED(added)) return added;
        holder.cleanUpAdded = true;
    }
    ITypeLib* library = nullptr;
    HRESULT result = LoadRegTypeLib(*holder.libraryId, holder.majorVersion, holder.minorVersion, locale, &library);
    if (FAILED(result)) return result;
    ITypeInfo* typeInfo = nullptr;
    result = library->GetTypeInfoOfGuid(*holder.interfaceId, &typeInfo);
    library->Release();
    if (FAILED(result)) return result;
    ITypeInfo2* typeInfo2 = nullptr;
    if (SUCCEEDED(typeInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&typeInfo2))) && typeInfo2) {
        typeInfo->Release();
        typeInfo = typeInfo2;
    }
    BuildNameTable(holder, typeInfo);
    holder.typeInfo.store(typeInfo, std::memory_order_release);  // last: the table is complete
    return S_OK;
}

// The holder's type information, loaded on first need; null with the load's failure.
ITypeInfo* LoadedTypeInfo(LCID locale, HRESULT* result) {
    *result = S_OK;
    ITypeInfo* typeInfo = g_holder.typeInfo.load(std::memory_order_acquire);
    if (typeInfo) return typeInfo;
    CRITICAL_SECTION& lock = Module().TypeInfoLock();
    EnterCriticalSection(&lock);
    typeInfo = g_holder.typeInfo.load(std::memory_order_acquire);
    if (!typeInfo) {
        *result = LoadUnderLock(g_holder, locale);
        typeInfo = g_holder.typeInfo.load(std::memory_order_acquire);
    }
    LeaveCriticalSection(&lock);
    if (!typeInfo && SUCCEEDED(*result)) *result = E_UNEXPECTED;
    return typeInfo;
}

}  // namespace

HRESULT DispatchGetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT DispatchGetTypeInfo(UINT /*index: there is one type information*/, LCID locale, ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    HRESULT result;
    *typeInfo = LoadedTypeInfo(locale, &result);
    if (!*typeInfo) return result;
    (*typeInfo)->AddRef();
    return S_OK;
}

HRESULT DispatchGetIDsOfNames(REFIID /*reserved*/, LPOLESTR* names, UINT count, LCID locale, DISPID* dispIds) {
    HRESULT result;
    ITypeInfo* typeInfo = LoadedTypeInfo(locale, &result);
    if (!typeInfo) return result;
    if (count == 0) return S_OK;
    if (count == 1 && names && names[0] && dispIds) {
        const int32_t length = lstrlenW(names[0]);
        for (int32_t i = 0; i < g_holder.nameCount; ++i) {
            const NameEntry& entry = g_holder.names[i];
            if (!entry.name || entry.length != length) continue;
            int32_t k = 0;
            while (k < length && entry.name[k] == names[0][k]) ++k;
            if (k == length) {
                dispIds[0] = entry.dispId;
                return S_OK;
            }
        }
    }
    return typeInfo->GetIDsOfNames(names, count, dispIds);
}

HRESULT DispatchInvoke(IDispatch* self, DISPID dispId, REFIID /*reserved*/, LCID locale, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    HRESULT loaded;
    ITypeInfo* typeInfo = LoadedTypeInfo(locale, &loaded);
    if (!typeInfo) return loaded;
    return typeInfo->Invoke(self, dispId, flags, params, result, exception, argError);
}

}  // namespace velmora::server
