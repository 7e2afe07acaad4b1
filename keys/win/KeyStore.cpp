// The key store: the CipherKey setting as a DPAPI blob in the 64-bit registry view, and
// the 16 service key bytes kept for the process after the first successful read.
#include "keys/win/KeyStore.h"

#include <wincrypt.h>

#include <cstdlib>
#include <cstring>

#include "support/Wipe.h"
#include "support/win/RegistryKey.h"

namespace velmora::keys {

namespace {

// Guards the kept key. Shared for the usual read of a kept key, exclusive for the first
// read and for forgetting. SRWLOCK_INIT is a constant, so the lock exists before any
// thread of any apartment can reach it.
SRWLOCK g_keyLock = SRWLOCK_INIT;
bool g_keyKept = false;
ServiceKey g_keptKey;

class SharedLock {
public:
    SharedLock() { AcquireSRWLockShared(&g_keyLock); }
    ~SharedLock() { ReleaseSRWLockShared(&g_keyLock); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
};

class ExclusiveLock {
public:
    ExclusiveLock() { AcquireSRWLockExclusive(&g_keyLock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&g_keyLock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
};

using support::RegistryKey;

// Output of CryptUnprotectData or CryptProtectData: wiped, then given back with LocalFree.
class DpapiOutput {
public:
    DpapiOutput() = default;
    ~DpapiOutput() {
        if (blob.pbData != nullptr) {
            support::WipeBytes(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
    DpapiOutput(const DpapiOutput&) = delete;
    DpapiOutput& operator=(const DpapiOutput&) = delete;
    DATA_BLOB blob{0, nullptr};
};

// Room for the stored blob: on the frame, or from malloc when it is larger. No container
// and no exception: the key is read on the first call of a thread that may meet exhausted
// memory.
class StoredBlob {
public:
    StoredBlob() = default;
    ~StoredBlob() {
        if (m_heap != nullptr) std::free(m_heap);
    }
    StoredBlob(const StoredBlob&) = delete;
    StoredBlob& operator=(const StoredBlob&) = delete;

    BYTE* Bytes() { return m_heap != nullptr ? m_heap : m_frame; }
    DWORD Capacity() const { return m_heap != nullptr ? m_heapSize : static_cast<DWORD>(sizeof m_frame); }
    bool Reserve(DWORD size) {
        if (size <= Capacity()) return true;
        BYTE* bytes = static_cast<BYTE*>(std::malloc(size));
        if (bytes == nullptr) return false;
        std::free(m_heap);
        m_heap = bytes;
        m_heapSize = size;
        return true;
    }

private:
    BYTE m_frame[2048];
    BYTE* m_heap = nullptr;
    DWORD m_heapSize = 0;
};

// Reads the stored blob, unprotects it and takes the first 16 bytes into `key`.
HRESULT ReadSetting(ServiceKey& key) {
    RegistryKey settings;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                               settings.Out());
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);

    // A blob of the usual setting fits the frame; a larger one gets one malloc of its size.
    StoredBlob stored;
    DWORD type = 0;
    DWORD size = 0;
    for (;;) {
        size = stored.Capacity();
        error = RegQueryValueExW(settings.Get(), kCipherKeyValueName, nullptr, &type, stored.Bytes(), &size);
        if (error == ERROR_SUCCESS) break;
        if (error != ERROR_MORE_DATA) return SettingFromRegistryError(error);
        // The value may grow again between the two calls: loop until it fits.
        if (!stored.Reserve(size)) return E_OUTOFMEMORY;
    }
    if (type != REG_BINARY || size == 0) return NTE_BAD_KEY;

    DATA_BLOB protectedBlob{size, stored.Bytes()};
    DpapiOutput setting;
    if (!CryptUnprotectData(&protectedBlob, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &setting.blob)) {
        return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : NTE_BAD_KEY;
    }
    if (setting.blob.cbData < static_cast<DWORD>(kServiceKeyLength)) return NTE_BAD_KEY;
    std::memcpy(key.bytes, setting.blob.pbData, kServiceKeyLength);
    return S_OK;
}

}  // namespace

HRESULT SettingFromRegistryError(LONG error) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return NTE_NO_KEY;
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) return E_OUTOFMEMORY;
    return HRESULT_FROM_WIN32(error);
}

HRESULT GetServiceKey(ServiceKey& key) {
    {
        SharedLock shared;
        if (g_keyKept) {
            key = g_keptKey;
            return S_OK;
        }
    }
    ExclusiveLock exclusive;
    if (!g_keyKept) {
        // A failed read is not kept: the next call reads the setting again.
        const HRESULT hr = ReadSetting(g_keptKey);
        if (FAILED(hr)) {
            support::WipeBytes(&g_keptKey, sizeof g_keptKey);
            return hr;
        }
        g_keyKept = true;
    }
    key = g_keptKey;
    return S_OK;
}

void ForgetServiceKey() {
    ExclusiveLock exclusive;
    support::WipeBytes(&g_keptKey, sizeof g_keptKey);
    g_keyKept = false;
}

void ForgetServiceKeyAtProcessExit() {
    // No lock: the process's other threads have been ended, and one may have been ended
    // holding it (inside the first read); waiting for it would hang the exit for ever.
    // No other thread runs any more, so nothing can read the key meanwhile.
    support::WipeBytes(&g_keptKey, sizeof g_keptKey);
    g_keyKept = false;
}

HRESULT WriteCipherKeySetting(const unsigned char* setting, size_t size) {
    if (size < static_cast<size_t>(kServiceKeyLength)) return NTE_BAD_KEY;
    if (setting == nullptr) return E_POINTER;
    if (size > MAXDWORD) return E_INVALIDARG;

    DATA_BLOB clear{static_cast<DWORD>(size), const_cast<BYTE*>(setting)};
    DpapiOutput protectedBlob;
    if (!CryptProtectData(&clear, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &protectedBlob.blob)) {
        const DWORD error = GetLastError();
        return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
    }

    RegistryKey settings;
    LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, settings.Out(), nullptr);
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    error = RegSetValueExW(settings.Get(), kCipherKeyValueName, 0, REG_BINARY, protectedBlob.blob.pbData,
                           protectedBlob.blob.cbData);
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    // A key kept from the old setting is stale now.
    ForgetServiceKey();
    return S_OK;
}

HRESULT CheckCipherKeySetting() {
    ServiceKey key;
    const HRESULT hr = ReadSetting(key);
    support::WipeBytes(&key, sizeof key);
    return hr;
}

}  // namespace velmora::keys
