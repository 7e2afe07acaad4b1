// Test access to Velmora.DLL: loads the module from VELMORA_DLL_PATH, without any
// registration, and reaches it only through its exports, as the COM runtime would.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace velmora::test {

class ServerModule {
public:
    ServerModule() { Load(); }
    ~ServerModule() { Unload(); }
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

    void Load() {
        m_module = LoadLibraryA(VELMORA_DLL_PATH);
        ASSERT_NE(m_module, nullptr) << "cannot load " << VELMORA_DLL_PATH << ": " << GetLastError();
        m_getClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        m_canUnloadNow = reinterpret_cast<CanUnloadNowFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
    }

    void Unload() {
        if (m_module) FreeLibrary(m_module);
        m_module = nullptr;
        m_getClassObject = nullptr;
        m_canUnloadNow = nullptr;
    }

    HMODULE Handle() const { return m_module; }

    HRESULT GetClassObject(REFCLSID classId, REFIID iid, void** out) const {
        return m_getClassObject(classId, iid, out);
    }
    HRESULT CanUnloadNow() const { return m_canUnloadNow(); }

    // The class object of `classId` as IClassFactory (the test fails if there is none).
    IClassFactory* Factory(REFCLSID classId) const {
        void* factory = nullptr;
        EXPECT_EQ(GetClassObject(classId, IID_IClassFactory, &factory), S_OK);
        return static_cast<IClassFactory*>(factory);
    }

private:
    using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

    HMODULE m_module = nullptr;
    GetClassObjectFunction m_getClassObject = nullptr;
    CanUnloadNowFunction m_canUnloadNow = nullptr;
};

// A value that no call leaves behind, to see that an out pointer was overwritten.
inline void* Sentinel() { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EA1ED)); }

}  // namespace velmora::test
