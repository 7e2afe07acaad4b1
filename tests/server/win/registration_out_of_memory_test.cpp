// Exhausted memory at every entry point of Velmora.DLL, in a Wine prefix of this program's
// own (the registration rows register and unregister the module there).
//
// Each case loads the module afresh, so that its caches (class object, type information,
// key) are empty, and points the module's imports of the C runtime's and OLE Automation's
// allocation functions at refusing stand-ins (through its import address table; no other
// module is affected). The refusals apply only to one thread created for the case:
//   fresh: the thread's first call into the module is the one that meets the refusals, so
//          every per-thread structure of the module and its runtime is still to be made;
//   warm:  the thread first makes the same call with memory available.
// The table is entry points by failure pattern: every allocation refused, the n-th refused
// (n = 1, 2, ... until the call makes fewer than n), allocations of at least a size refused.
// Whatever fails, the call must return its documented result: success with a correct
// answer, or E_OUTOFMEMORY with its out pointer null. Nothing may abort the process or
// leak a lock or a reference (DllCanUnloadNow is S_OK once everything is released), and
// the same call made again on that thread with memory back must succeed.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/TextCipher.h"
#include "tests/support/win/import_patch.h"
#include "tests/support/win/key_setting.h"
#include "tests/support/win/reliability_client.h"
#include "tests/support/win/server_outer.h"

namespace velmora::test {
namespace {

// ---- refusing allocation functions

enum class Refuse { Every, Nth, AtLeast };

struct FailurePattern {
    const char* name;
    Refuse kind;
    size_t size;  // AtLeast: allocations of this many bytes or more are refused
};

// Only the armed thread's allocations are counted and refused; all others pass through.
std::atomic<DWORD> g_armedThread{0};
Refuse g_kind = Refuse::Every;
size_t g_size = 0;
uint32_t g_nth = 0;
uint32_t g_attempts = 0;
uint32_t g_refused = 0;

bool RefuseAllocation(size_t size) {
    if (g_armedThread.load() != GetCurrentThreadId()) return false;
    const uint32_t attempt = ++g_attempts;
    const bool refuse = g_kind == Refuse::Every || (g_kind == Refuse::Nth && attempt == g_nth) ||
                        (g_kind == Refuse::AtLeast && size >= g_size);
    if (refuse) ++g_refused;
    return refuse;
}

size_t BstrBytes(UINT characters) { return sizeof(DWORD) + (static_cast<size_t>(characters) + 1) * sizeof(OLECHAR); }

// The functions the module's imports pointed to before they were replaced.
struct Originals {
    void*(__cdecl* malloc)(size_t) = nullptr;
    void*(__cdecl* calloc)(size_t, size_t) = nullptr;
    void*(__cdecl* realloc)(void*, size_t) = nullptr;
    char*(__cdecl* strdup)(const char*) = nullptr;
    wchar_t*(__cdecl* wcsdup)(const wchar_t*) = nullptr;
    BSTR(WINAPI* sysAllocString)(const OLECHAR*) = nullptr;
    BSTR(WINAPI* sysAllocStringLen)(const OLECHAR*, UINT) = nullptr;
    BSTR(WINAPI* sysAllocStringByteLen)(LPCSTR, UINT) = nullptr;
    INT(WINAPI* sysReAllocString)(BSTR*, const OLECHAR*) = nullptr;
    INT(WINAPI* sysReAllocStringLen)(BSTR*, const OLECHAR*, UINT) = nullptr;
    LPVOID(WINAPI* heapAlloc)(HANDLE, DWORD, SIZE_T) = nullptr;
    LPVOID(WINAPI* heapReAlloc)(HANDLE, DWORD, LPVOID, SIZE_T) = nullptr;
    HLOCAL(WINAPI* localAlloc)(UINT, SIZE_T) = nullptr;
    HGLOBAL(WINAPI* globalAlloc)(UINT, SIZE_T) = nullptr;
};
Originals g_original;

void* __cdecl RefusingMalloc(size_t size) { return RefuseAllocation(size) ? nullptr : g_original.malloc(size); }
void* __cdecl RefusingCalloc(size_t count, size_t size) {
    return RefuseAllocation(count * size) ? nullptr : g_original.calloc(count, size);
}
void* __cdecl RefusingRealloc(void* block, size_t size) {
    return RefuseAllocation(size) ? nullptr : g_original.realloc(block, size);
}
char* __cdecl RefusingStrdup(const char* text) {
    return RefuseAllocation(std::strlen(text) + 1) ? nullptr : g_original.strdup(text);
}
wchar_t* __cdecl RefusingWcsdup(const wchar_t* text) {
    return RefuseAllocation((wcslen(text) + 1) * sizeof(wchar_t)) ? nullptr : g_original.wcsdup(text);
}
BSTR WINAPI RefusingSysAllocString(const OLECHAR* text) {
    return RefuseAllocation(BstrBytes(text ? lstrlenW(text) : 0)) ? nullptr : g_original.sysAllocString(text);
}
BSTR WINAPI RefusingSysAllocStringLen(const OLECHAR* text, UINT length) {
    return RefuseAllocation(BstrBytes(length)) ? nullptr : g_original.sysAllocStringLen(text, length);
}
BSTR WINAPI RefusingSysAllocStringByteLen(LPCSTR bytes, UINT length) {
    return RefuseAllocation(sizeof(DWORD) + length + 2) ? nullptr : g_original.sysAllocStringByteLen(bytes, length);
}
INT WINAPI RefusingSysReAllocString(BSTR* old, const OLECHAR* text) {
    return RefuseAllocation(BstrBytes(text ? lstrlenW(text) : 0)) ? FALSE : g_original.sysReAllocString(old, text);
}
INT WINAPI RefusingSysReAllocStringLen(BSTR* old, const OLECHAR* text, UINT length) {
    return RefuseAllocation(BstrBytes(length)) ? FALSE : g_original.sysReAllocStringLen(old, text, length);
}
LPVOID WINAPI RefusingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    return RefuseAllocation(size) ? nullptr : g_original.heapAlloc(heap, flags, size);
}
LPVOID WINAPI RefusingHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size) {
    return RefuseAllocation(size) ? nullptr : g_original.heapReAlloc(heap, flags, block, size);
}
HLOCAL WINAPI RefusingLocalAlloc(UINT flags, SIZE_T size) {
    return RefuseAllocation(size) ? nullptr : g_original.localAlloc(flags, size);
}
HGLOBAL WINAPI RefusingGlobalAlloc(UINT flags, SIZE_T size) {
    return RefuseAllocation(size) ? nullptr : g_original.globalAlloc(flags, size);
}

// Points every allocation function that the module imports at its refusing stand-in for
// the lifetime of this object (which must end before the module is unloaded).
class RefusingImports {
public:
    explicit RefusingImports(HMODULE module) {
        Replace(module, "msvcrt.dll", "malloc", &g_original.malloc, RefusingMalloc, &m_malloc);
        Replace(module, "msvcrt.dll", "calloc", &g_original.calloc, RefusingCalloc);
        Replace(module, "msvcrt.dll", "realloc", &g_original.realloc, RefusingRealloc);
        Replace(module, "msvcrt.dll", "_strdup", &g_original.strdup, RefusingStrdup);
        Replace(module, "msvcrt.dll", "_wcsdup", &g_original.wcsdup, RefusingWcsdup);
        Replace(module, "oleaut32.dll", "SysAllocString", &g_original.sysAllocString, RefusingSysAllocString);
        Replace(module, "oleaut32.dll", "SysAllocStringLen", &g_original.sysAllocStringLen, RefusingSysAllocStringLen,
                &m_sysAllocStringLen);
        Replace(module, "oleaut32.dll", "SysAllocStringByteLen", &g_original.sysAllocStringByteLen,
                RefusingSysAllocStringByteLen);
        Replace(module, "oleaut32.dll", "SysReAllocString", &g_original.sysReAllocString, RefusingSysReAllocString);
        Replace(module, "oleaut32.dll", "SysReAllocStringLen", &g_original.sysReAllocStringLen,
                RefusingSysReAllocStringLen);
        Replace(module, "kernel32.dll", "HeapAlloc", &g_original.heapAlloc, RefusingHeapAlloc);
        Replace(module, "kernel32.dll", "HeapReAlloc", &g_original.heapReAlloc, RefusingHeapReAlloc);
        Replace(module, "kernel32.dll", "LocalAlloc", &g_original.localAlloc, RefusingLocalAlloc);
        Replace(module, "kernel32.dll", "GlobalAlloc", &g_original.globalAlloc, RefusingGlobalAlloc);
    }

    // The module allocates through malloc and SysAllocStringLen at least: without them
    // replaced, no refusal could reach it.
    bool ReachTheModule() const { return m_malloc && m_sysAllocStringLen; }
    void Restore() { m_patch.Restore(); }

private:
    template <class Function>
    void Replace(HMODULE module, const char* dll, const char* name, Function* original, Function replacement,
                 bool* replaced = nullptr) {
        void* before = m_patch.Replace(module, dll, name, reinterpret_cast<void*>(replacement));
        if (!before) return;
        *original = reinterpret_cast<Function>(before);
        if (replaced) *replaced = true;
    }

    ImportPatch m_patch;
    bool m_malloc = false;
    bool m_sysAllocStringLen = false;
};

struct Refusals {
    uint32_t attempts = 0;  // allocations the armed call asked for
    uint32_t refused = 0;
};

void Arm(const FailurePattern& pattern, uint32_t nth) {
    g_kind = pattern.kind;
    g_size = pattern.size;
    g_nth = nth;
    g_attempts = 0;
    g_refused = 0;
    g_armedThread.store(GetCurrentThreadId());
}

Refusals Disarm() {
    g_armedThread.store(0);
    return {g_attempts, g_refused};
}

// ---- the entry points

// The texts of the Encrypt and Decrypt rows: 2000 bytes, and their ciphertext under the
// test key, made here by the service core rather than by the module.
std::wstring RowText() {
    std::wstring text;
    for (int i = 0; i < 2000; ++i) text.push_back(static_cast<wchar_t>(L' ' + (i * 7) % 95));
    return text;
}

std::wstring RowCipherText() {
    velmora::keys::ServiceKey key{};
    std::memcpy(key.bytes, TestCipherKeySetting().data(), sizeof key.bytes);
    const std::wstring text = RowText();
    const std::string cipherText = service::EncryptText(key, std::string(text.begin(), text.end()));
    return std::wstring(cipherText.begin(), cipherText.end());
}

const std::wstring& Text() {
    static const std::wstring text = RowText();
    return text;
}

const std::wstring& CipherText() {
    static const std::wstring cipherText = RowCipherText();
    return cipherText;
}

// What a case has made ready on the test's main thread before the call.
struct Case {
    ModuleExports module;
    IClassFactory* factory = nullptr;
    IVelmoraClient* object = nullptr;
    TestOuter outer;
};

struct Outcome {
    enum Kind { Succeeded, OutOfMemory, Wrong } kind;
    std::string problem;
};

Outcome Success() { return {Outcome::Succeeded, {}}; }
Outcome Wrong(const std::string& problem) { return {Outcome::Wrong, problem}; }

// A failure is acceptable only as E_OUTOFMEMORY with the out pointer null.
Outcome Failure(HRESULT hr, bool outIsNull) {
    if (hr == E_OUTOFMEMORY && outIsNull) return {Outcome::OutOfMemory, {}};
    return Wrong("returned " + Hex(hr) + (outIsNull ? "" : " and left its out pointer set"));
}

void* const kUntouched = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EA1ED0));

bool IsRegistrationGone() {
    char value[MAX_PATH + 1] = {};
    LONG size = sizeof(value);
    const bool serverKey = RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}\\InprocServer32",
                                          value, &size) == ERROR_SUCCESS;
    const GUID library = {0xF965A78A, 0xF6B4, 0x4A16, {0x91, 0xA1, 0x95, 0x8A, 0xAA, 0x30, 0x3C, 0xB4}};
    ITypeLib* typeLibrary = nullptr;
    const bool typeLib = LoadRegTypeLib(library, 1, 0, 0, &typeLibrary) == S_OK;
    if (typeLibrary) typeLibrary->Release();
    return !serverKey && !typeLib;
}

Outcome GetClassObject(Case& c) {
    void* out = kUntouched;
    const HRESULT hr = c.module.getClassObject(kVelmoraClassId, IID_IClassFactory, &out);
    if (hr != S_OK) return Failure(hr, out == nullptr);
    if (!out || out == kUntouched) return Wrong("S_OK without a class object");
    static_cast<IUnknown*>(out)->Release();
    return Success();
}

Outcome CanUnloadNow(Case& c) {
    const HRESULT hr = c.module.canUnloadNow();
    return hr == S_OK ? Success() : Wrong("with nothing alive it returned " + Hex(hr));
}

Outcome CreateStandalone(Case& c) {
    void* out = kUntouched;
    const HRESULT hr = c.factory->CreateInstance(nullptr, kVelmoraInterfaceId, &out);
    if (hr != S_OK) return Failure(hr, out == nullptr);
    if (!out || out == kUntouched) return Wrong("S_OK without an object");
    const ULONG left = static_cast<IUnknown*>(out)->Release();
    return left == 0 ? Success() : Wrong("a new object's count was " + std::to_string(left + 1));
}

Outcome CreateAggregated(Case& c) {
    void* out = kUntouched;
    const HRESULT hr = c.factory->CreateInstance(&c.outer, IID_IUnknown, &out);
    if (hr != S_OK) return Failure(hr, out == nullptr);
    if (!out || out == kUntouched) return Wrong("S_OK without an object");
    const ULONG left = static_cast<IUnknown*>(out)->Release();
    if (left != 0) return Wrong("a new aggregate's count was " + std::to_string(left + 1));
    return c.outer.references == 1 ? Success() : Wrong("the outer object's count moved");
}

Outcome LockServer(Case& c) {
    HRESULT hr = c.factory->LockServer(TRUE);
    if (hr != S_OK) return Wrong("LockServer(TRUE) returned " + Hex(hr));
    const HRESULT locked = c.module.canUnloadNow();
    hr = c.factory->LockServer(FALSE);
    if (hr != S_OK) return Wrong("LockServer(FALSE) returned " + Hex(hr));
    return locked == S_FALSE ? Success() : Wrong("DllCanUnloadNow under a lock returned " + Hex(locked));
}

Outcome Method(Case& c, bool encrypt, const std::wstring& input, const std::wstring& expected) {
    Bstr in(input);
    BSTR out = static_cast<BSTR>(kUntouched);
    const HRESULT hr = encrypt ? c.object->Encrypt(in.get(), &out) : c.object->Decrypt(in.get(), &out);
    if (hr != S_OK) return Failure(hr, out == nullptr);
    if (!out || out == kUntouched) return Wrong("S_OK without a string");
    const std::wstring text(out, SysStringLen(out));
    SysFreeString(out);
    return text == expected ? Success() : Wrong("S_OK with a wrong text of " + std::to_string(text.size()) + " characters");
}

Outcome Encrypt(Case& c) { return Method(c, true, Text(), CipherText()); }
Outcome Decrypt(Case& c) { return Method(c, false, CipherText(), Text()); }
// The decoder refuses a misplaced "=": an empty text, whether or not its buffer could be had.
Outcome DecryptMisplacedPad(Case& c) { return Method(c, false, L"YWJj=", L""); }

Outcome GetTypeInfoCount(Case& c) {
    UINT count = 0;
    const HRESULT hr = c.object->GetTypeInfoCount(&count);
    return hr == S_OK && count == 1 ? Success() : Wrong("returned " + Hex(hr) + " and " + std::to_string(count));
}

Outcome GetTypeInfo(Case& c) {
    ITypeInfo* typeInfo = static_cast<ITypeInfo*>(kUntouched);
    const HRESULT hr = c.object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo);
    if (hr != S_OK) return Failure(hr, typeInfo == nullptr);
    if (!typeInfo || typeInfo == kUntouched) return Wrong("S_OK without type information");
    typeInfo->Release();
    return Success();
}

Outcome GetIDsOfNames(Case& c) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Decrypt")};
    DISPID id = 0x5EA1;
    const HRESULT hr = c.object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr != S_OK) return Failure(hr, id == 0x5EA1);
    return id == 2 ? Success() : Wrong("S_OK with DISPID " + std::to_string(id));
}

// Late bound: a failure of the method itself comes back as the type information reports
// it (DISP_E_EXCEPTION, the method's HRESULT in the exception information).
Outcome Invoke(Case& c, DISPID id, const std::wstring& input, const std::wstring& expected) {
    Bstr in(input);
    VARIANTARG argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = in.get();
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    VARIANT value;
    VariantInit(&value);
    EXCEPINFO exception = {};
    UINT argError = 0;
    const HRESULT hr =
        c.object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &value, &exception, &argError);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    const bool noText = value.vt == VT_EMPTY || (value.vt == VT_BSTR && SysStringLen(value.bstrVal) == 0);
    Outcome outcome = Success();
    if (hr == S_OK) {
        if (value.vt != VT_BSTR || std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) != expected)
            outcome = Wrong("S_OK with a wrong result");
    } else if (hr == DISP_E_EXCEPTION && exception.scode == E_OUTOFMEMORY) {
        outcome = noText ? Outcome{Outcome::OutOfMemory, {}} : Wrong("a text with the failure");
    } else {
        outcome = Failure(hr, noText);
        if (hr == DISP_E_EXCEPTION) outcome = Wrong("DISP_E_EXCEPTION with " + Hex(exception.scode));
    }
    VariantClear(&value);
    return outcome;
}

Outcome InvokeEncrypt(Case& c) { return Invoke(c, 1, Text(), CipherText()); }
Outcome InvokeDecrypt(Case& c) { return Invoke(c, 2, CipherText(), Text()); }

Outcome RegisterServer(Case& c) {
    const HRESULT hr = c.module.registerServer();
    if (hr != S_OK) return Failure(hr, true);
    return ModuleIsRegistered() ? Success() : Wrong("S_OK, but the module is not registered");
}

Outcome UnregisterServer(Case& c) {
    const HRESULT hr = c.module.unregisterServer();
    if (hr != S_OK) return Failure(hr, true);
    return IsRegistrationGone() ? Success() : Wrong("S_OK, but the registration is still there");
}

// What the row's call allocates through the module's imports.
enum class Memory {
    Never,      // nothing: refusing every allocation changes nothing
    FirstCall,  // only until a module-wide cache is filled (class object, type information)
    EveryCall,  // on every call
    Maybe,      // the result must be success or E_OUTOFMEMORY; no more is promised
};

enum class Needs { Nothing, Factory, Object };

struct Row {
    const char* name;
    Needs needs;
    Memory memory;
    Outcome (*call)(Case&);
};

const Row kRows[] = {
    {"DllGetClassObject", Needs::Nothing, Memory::FirstCall, GetClassObject},
    {"DllCanUnloadNow", Needs::Nothing, Memory::Never, CanUnloadNow},
    {"DllRegisterServer", Needs::Nothing, Memory::Maybe, RegisterServer},
    {"DllUnregisterServer", Needs::Nothing, Memory::Maybe, UnregisterServer},
    {"CreateInstance", Needs::Factory, Memory::EveryCall, CreateStandalone},
    {"CreateInstanceAggregated", Needs::Factory, Memory::EveryCall, CreateAggregated},
    {"LockServer", Needs::Factory, Memory::Never, LockServer},
    {"Encrypt", Needs::Object, Memory::EveryCall, Encrypt},
    {"Decrypt", Needs::Object, Memory::EveryCall, Decrypt},
    {"DecryptMisplacedPad", Needs::Object, Memory::Maybe, DecryptMisplacedPad},
    {"GetTypeInfoCount", Needs::Object, Memory::Never, GetTypeInfoCount},
    {"GetTypeInfo", Needs::Object, Memory::FirstCall, GetTypeInfo},
    {"GetIDsOfNames", Needs::Object, Memory::FirstCall, GetIDsOfNames},
    {"InvokeEncrypt", Needs::Object, Memory::EveryCall, InvokeEncrypt},
    {"InvokeDecrypt", Needs::Object, Memory::EveryCall, InvokeDecrypt},
};

const FailurePattern kPatterns[] = {
    {"Every", Refuse::Every, 0},
    {"Nth", Refuse::Nth, 0},
    {"AtLeast16Bytes", Refuse::AtLeast, 16},
    {"AtLeast36Bytes", Refuse::AtLeast, 36},
    {"AtLeast256Bytes", Refuse::AtLeast, 256},
    {"AtLeast2048Bytes", Refuse::AtLeast, 2048},
};

enum class Thread { Fresh, Warm };

// Names for the test log, instead of the parameters' bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
void PrintTo(const FailurePattern& pattern, std::ostream* os) { *os << pattern.name; }
void PrintTo(Thread thread, std::ostream* os) { *os << (thread == Thread::Fresh ? "fresh thread" : "warm thread"); }

// ---- one case

struct ThreadRun {
    Outcome warmUp = Success();
    Outcome armed = Success();
    Outcome again = Success();
    Refusals refusals;
};

// The row's call on a thread created for it, the refusals armed for that thread only.
ThreadRun CallOnNewThread(const Row& row, Case& c, const FailurePattern& pattern, uint32_t nth, Thread thread) {
    ThreadRun run;
    std::thread worker([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (thread == Thread::Warm) run.warmUp = row.call(c);
        Arm(pattern, nth);
        run.armed = row.call(c);
        run.refusals = Disarm();
        run.again = row.call(c);
        CoUninitialize();
    });
    worker.join();
    return run;
}

class OutOfMemory : public ::testing::TestWithParam<std::tuple<Row, FailurePattern, Thread>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(RegisterModuleAndKey());
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        m_apartment = true;
        // Made before any refusal is armed.
        Text();
        CipherText();
    }
    void TearDown() override {
        if (m_apartment) CoUninitialize();
    }
    bool m_apartment = false;

    // Runs one case on a freshly loaded module; adds what went wrong to `problems`.
    static Refusals RunCase(const Row& row, const FailurePattern& pattern, uint32_t nth, Thread thread,
                            std::vector<std::string>* problems) {
        const std::string where = std::string(row.name) + ", " + pattern.name +
                                  (pattern.kind == Refuse::Nth ? " n=" + std::to_string(nth) : std::string()) + ": ";
        Refusals refusals;
        if (GetModuleHandleA("Velmora.DLL")) {
            problems->push_back(where + "the module is still loaded, so the case would not start afresh");
            return refusals;
        }
        Case c;
        c.module = LoadModuleExports(VELMORA_DLL_PATH);
        if (!c.module.module || !c.module.getClassObject || !c.module.registerServer) {
            problems->push_back(where + "cannot load the module");
            if (c.module.module) FreeLibrary(c.module.module);
            return refusals;
        }
        RefusingImports imports(c.module.module);
        bool ready = imports.ReachTheModule();
        if (!ready) problems->push_back(where + "the module's malloc or SysAllocStringLen import not found");
        if (ready && row.needs != Needs::Nothing &&
            c.module.getClassObject(kVelmoraClassId, IID_IClassFactory, reinterpret_cast<void**>(&c.factory)) != S_OK) {
            problems->push_back(where + "no class object");
            ready = false;
        }
        if (ready && row.needs == Needs::Object &&
            c.factory->CreateInstance(nullptr, kVelmoraInterfaceId, reinterpret_cast<void**>(&c.object)) != S_OK) {
            problems->push_back(where + "no object");
            ready = false;
        }
        if (ready) {
            const ThreadRun run = CallOnNewThread(row, c, pattern, nth, thread);
            refusals = run.refusals;
            const bool cold = thread == Thread::Fresh;
            if (run.warmUp.kind != Outcome::Succeeded)
                problems->push_back(where + "the warm-up call with memory failed: " + run.warmUp.problem);
            if (run.armed.kind == Outcome::Wrong) problems->push_back(where + run.armed.problem);
            if (run.again.kind != Outcome::Succeeded)
                problems->push_back(where + "the next call with memory back did not succeed: " + run.again.problem);
            if (pattern.kind == Refuse::Every) {
                const bool mustAllocate = row.memory == Memory::EveryCall || (row.memory == Memory::FirstCall && cold);
                const bool allocatesNothing = row.memory == Memory::Never || (row.memory == Memory::FirstCall && !cold);
                if (mustAllocate && run.armed.kind != Outcome::OutOfMemory)
                    problems->push_back(where + "succeeded although it needs memory and every allocation was refused");
                if (mustAllocate && refusals.refused == 0)
                    problems->push_back(where + "no allocation reached the refusing functions");
                if (allocatesNothing && refusals.attempts != 0)
                    problems->push_back(where + std::to_string(refusals.attempts) + " allocation(s) where none is needed");
            }
        }
        if (c.object) c.object->Release();
        if (c.factory) c.factory->Release();
        // No lock or reference may be left behind by a failed call.
        const HRESULT unload = c.module.canUnloadNow();
        if (unload != S_OK) problems->push_back(where + "DllCanUnloadNow afterwards: " + Hex(unload));
        if (c.outer.references != 1) problems->push_back(where + "the outer object's count is " + std::to_string(c.outer.references));
        imports.Restore();
        // The registration rows leave the prefix registered, as the other rows need it.
        if (!ModuleIsRegistered() && c.module.registerServer() != S_OK)
            problems->push_back(where + "registering again afterwards failed");
        FreeLibrary(c.module.module);
        return refusals;
    }
};

TEST_P(OutOfMemory, ReturnsTheDocumentedResultAndRecovers) {
    const Row& row = std::get<0>(GetParam());
    const FailurePattern& pattern = std::get<1>(GetParam());
    const Thread thread = std::get<2>(GetParam());
    std::vector<std::string> problems;
    if (pattern.kind != Refuse::Nth) {
        const Refusals refusals = RunCase(row, pattern, 0, thread, &problems);
        RecordProperty("allocations", static_cast<int>(refusals.attempts));
    } else {
        // n = 1, 2, ... until the call asks for fewer than n allocations.
        constexpr uint32_t kMostAllocations = 2000;
        uint32_t n = 1;
        for (; n <= kMostAllocations && problems.size() < 20; ++n) {
            if (RunCase(row, pattern, n, thread, &problems).attempts < n) break;
        }
        EXPECT_LE(n, kMostAllocations) << "the call kept allocating";
        RecordProperty("allocations", static_cast<int>(n - 1));
    }
    std::string report;
    for (const std::string& problem : problems) report += "\n  " + problem;
    EXPECT_TRUE(problems.empty()) << report;
}

INSTANTIATE_TEST_SUITE_P(Table, OutOfMemory,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::ValuesIn(kPatterns),
                                            ::testing::Values(Thread::Fresh, Thread::Warm)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, FailurePattern, Thread>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
                                    (std::get<2>(info.param) == Thread::Fresh ? "FreshThread" : "WarmThread");
                         });

}  // namespace
}  // namespace velmora::test
