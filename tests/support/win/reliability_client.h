// What the reliability tests need as clients of Velmora.DLL: the published identifiers and
// table layout of IVelmora (declared here as a client would, not taken from the server's
// IDL header), registration of the module into the build's Wine prefix, early- and
// late-bound calls, and a collector for failures seen on worker threads.
//
// Tests that create objects by ProgID register the module first (RegisterModuleAndKey) and
// install the shared test key; both writes are the same for every caller.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/win/key_setting.h"

namespace velmora::test {

// {0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}
inline constexpr CLSID kVelmoraClassId = {0x0BC67A66, 0x04C5, 0x4BEE, {0x91, 0xF4, 0xB0, 0x4E, 0xA8, 0xDC, 0x28, 0x8E}};
// {9B83307F-0F92-409F-B5A9-4D0D1E6023CC}
inline constexpr IID kVelmoraInterfaceId = {0x9B83307F, 0x0F92, 0x409F, {0xB5, 0xA9, 0x4D, 0x0D, 0x1E, 0x60, 0x23, 0xCC}};

// IVelmora as early-bound clients rely on it: IDispatch's seven slots, then Encrypt (7)
// and Decrypt (8).
struct IVelmoraClient : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Encrypt(BSTR input, BSTR* output) = 0;
    virtual HRESULT STDMETHODCALLTYPE Decrypt(BSTR input, BSTR* output) = 0;
};

// An owned BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::wstring& text) : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return m_text; }
    BSTR* out() {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    std::wstring str() const { return m_text ? std::wstring(m_text, SysStringLen(m_text)) : std::wstring(); }

private:
    BSTR m_text = nullptr;
};

// The module's exports, reached through a loaded handle of the module.
struct ModuleExports {
    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;
};

// Loads the module at `path` (one more reference on it) and finds its four exports.
inline ModuleExports LoadModuleExports(const char* path) {
    ModuleExports e;
    e.module = LoadLibraryA(path);
    if (!e.module) return e;
    auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(e.module, name)); };
    e.getClassObject = reinterpret_cast<decltype(e.getClassObject)>(find("DllGetClassObject"));
    e.canUnloadNow = reinterpret_cast<decltype(e.canUnloadNow)>(find("DllCanUnloadNow"));
    e.registerServer = reinterpret_cast<decltype(e.registerServer)>(find("DllRegisterServer"));
    e.unregisterServer = reinterpret_cast<decltype(e.unregisterServer)>(find("DllUnregisterServer"));
    return e;
}

// Whether the prefix has this module registered: its ProgID, its class key naming this
// module's file, and its type library.
inline bool ModuleIsRegistered() {
    char value[MAX_PATH + 1] = {};
    LONG size = sizeof(value);
    if (RegQueryValueA(HKEY_CLASSES_ROOT, "Ostra.Velmora\\CLSID", value, &size) != ERROR_SUCCESS ||
        lstrcmpiA(value, "{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}") != 0)
        return false;
    size = sizeof(value);
    if (RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}\\InprocServer32", value,
                       &size) != ERROR_SUCCESS)
        return false;
    char full[MAX_PATH + 1] = {}, registered[MAX_PATH + 1] = {}, ours[MAX_PATH + 1] = {};
    GetFullPathNameA(VELMORA_DLL_PATH, MAX_PATH, full, nullptr);
    if (!GetShortPathNameA(full, ours, MAX_PATH) || !GetShortPathNameA(value, registered, MAX_PATH) ||
        lstrcmpiA(ours, registered) != 0)
        return false;
    const GUID library = {0xF965A78A, 0xF6B4, 0x4A16, {0x91, 0xA1, 0x95, 0x8A, 0xAA, 0x30, 0x3C, 0xB4}};
    ITypeLib* typeLibrary = nullptr;
    if (LoadRegTypeLib(library, 1, 0, 0, &typeLibrary) != S_OK) return false;
    typeLibrary->Release();
    return true;
}

// Registers the module of VELMORA_DLL_PATH into the prefix, unless it is registered already,
// and installs the test key. Registration is not atomic (the class key is deleted and
// written anew), so it runs at most once per prefix, under a mutex that the test processes
// share: a process that registered again while another one creates objects would make
// that one see no class for a moment.
inline ::testing::AssertionResult RegisterModuleAndKey() {
    HRESULT key = InstallTestCipherKey();
    if (key != S_OK) return ::testing::AssertionFailure() << "installing the test key: 0x" << std::hex << key;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\VelmoraReliabilityRegistration");
    if (!mutex) return ::testing::AssertionFailure() << "CreateMutex: " << GetLastError();
    WaitForSingleObject(mutex, INFINITE);
    HRESULT hr = S_OK;
    if (!ModuleIsRegistered()) {
        ModuleExports e = LoadModuleExports(VELMORA_DLL_PATH);
        hr = (e.module && e.registerServer) ? e.registerServer() : E_FAIL;
        if (e.module) FreeLibrary(e.module);
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    if (hr != S_OK) return ::testing::AssertionFailure() << "DllRegisterServer of " << VELMORA_DLL_PATH << ": 0x" << std::hex << hr;
    return ::testing::AssertionSuccess();
}

// An unsigned count from the environment, or `fallback` when the variable is not set.
inline uint64_t CountFromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

// Late-bound call of a one-string method by DISPID; the string result in *result.
inline HRESULT InvokeText(IDispatch* object, DISPID id, BSTR input, Bstr* result) {
    VARIANTARG argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = input;
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    VARIANT value;
    VariantInit(&value);
    EXCEPINFO exception = {};
    UINT argError = 0;
    HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &value, &exception, &argError);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    if (SUCCEEDED(hr)) {
        if (value.vt != VT_BSTR) {
            VariantClear(&value);
            return DISP_E_TYPEMISMATCH;
        }
        *result->out() = value.bstrVal;  // ownership moves to *result
    }
    return hr;
}

// Failures seen on worker threads, counted, with the first few kept for the report; the
// test thread asserts on them after joining.
class FailureLog {
public:
    void Add(const std::string& message) {
        if (m_count.fetch_add(1) < 10) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_first.push_back(message);
        }
    }
    int Count() const { return m_count.load(); }
    std::string Report() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text = std::to_string(m_count.load()) + " failure(s)";
        for (const std::string& m : m_first) text += "\n  " + m;
        return text;
    }

private:
    std::atomic<int> m_count{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_first;
};

inline std::string Hex(HRESULT hr) {
    char text[16];
    wsprintfA(text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

}  // namespace velmora::test
