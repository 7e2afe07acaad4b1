// Many apartments at once: objects created by ProgID in 16 single-threaded apartments,
// each calling Encrypt and Decrypt early and late bound on random texts and checking every
// round trip, while other threads hammer DllGetClassObject, LockServer and
// DllCanUnloadNow. Afterwards the module can unload, every thread saw one and the same
// class object and one and the same type information. A second test calls objects across
// apartments through the marshaler (an interface stream and the global interface table).
//
// Counts: VELMORA_STRESS_ITERATIONS round trips per apartment (default below, sized so
// the test ends within about a minute under Wine on a small machine; see
// docs/reliability.md for the measurements and for a longer run).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/win/reference_cipher.h"
#include "tests/support/win/reliability_client.h"

namespace velmora::test {
namespace {

constexpr int kApartments = 16;
constexpr int kHammerThreads = 4;
constexpr uint64_t kDefaultIterations = 2000;

// A random text of ASCII characters (the same bytes in every ANSI code page): mostly short,
// now and then up to the longest text that comes back whole (4095 bytes).
std::wstring RandomText(std::mt19937& random) {
    std::uniform_int_distribution<int> shortLength(0, 200);
    std::uniform_int_distribution<int> longLength(201, 4095);
    std::uniform_int_distribution<int> character(0x20, 0x7E);
    const int length = (random() % 64 == 0) ? longLength(random) : shortLength(random);
    std::wstring text(static_cast<size_t>(length), L' ');
    for (wchar_t& c : text) c = static_cast<wchar_t>(character(random));
    return text;
}

// The class object and type information pointers that threads saw, to compare at the end.
struct SeenPointers {
    std::mutex mutex;
    std::vector<void*> classObjects;
    std::vector<void*> typeInfos;
    void AddClassObject(void* p) {
        std::lock_guard<std::mutex> lock(mutex);
        classObjects.push_back(p);
    }
    void AddTypeInfo(void* p) {
        std::lock_guard<std::mutex> lock(mutex);
        typeInfos.push_back(p);
    }
};

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        // Per test, not in SetUpTestSuite: a failure there is reported as skipped tests.
        ASSERT_TRUE(RegisterModuleAndKey());
        // Our own reference keeps the module loaded across apartments that come and go, so
        // that its class object and type information stay what they were.
        m_exports = LoadModuleExports(VELMORA_DLL_PATH);
        ASSERT_NE(m_exports.module, nullptr);
        ASSERT_NE(m_exports.getClassObject, nullptr);
        ASSERT_NE(m_exports.canUnloadNow, nullptr);
    }
    void TearDown() override {
        if (m_exports.module) FreeLibrary(m_exports.module);
    }

    ModuleExports m_exports;
};

// One apartment's work: create by ProgID, then round trips early and late bound.
void ApartmentWorker(int index, uint64_t iterations, HMODULE expectedModule, FailureLog& failures,
                     SeenPointers& seen) {
    const std::string where = "apartment " + std::to_string(index) + ": ";
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        failures.Add(where + "CoInitializeEx");
        return;
    }
    [&] {
        CLSID classId = {};
        const wchar_t* progId = (index % 2) ? L"Ostra.Velmora" : L"Ostra.Velmora.1";
        HRESULT hr = CLSIDFromProgID(progId, &classId);
        if (hr != S_OK || !IsEqualCLSID(classId, kVelmoraClassId)) {
            failures.Add(where + "CLSIDFromProgID " + Hex(hr));
            return;
        }
        IVelmoraClient* object = nullptr;
        hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, kVelmoraInterfaceId,
                              reinterpret_cast<void**>(&object));
        if (hr != S_OK || !object) {
            failures.Add(where + "CoCreateInstance " + Hex(hr));
            return;
        }
        // The object lives in our module instance, not in a second copy of it.
        HMODULE owner = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(*reinterpret_cast<void**>(object)), &owner);
        if (owner != expectedModule) failures.Add(where + "object from another module instance");

        ITypeInfo* typeInfo = nullptr;
        hr = object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo);
        if (hr != S_OK || !typeInfo) {
            failures.Add(where + "GetTypeInfo " + Hex(hr));
        } else {
            seen.AddTypeInfo(typeInfo);
            typeInfo->Release();
        }
        DISPID encryptId = 0, decryptId = 0;
        OLECHAR encryptName[] = L"Encrypt";
        OLECHAR decryptName[] = L"Decrypt";
        LPOLESTR name = encryptName;
        HRESULT e1 = object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &encryptId);
        name = decryptName;
        HRESULT e2 = object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &decryptId);
        if (e1 != S_OK || e2 != S_OK || encryptId != 1 || decryptId != 2) failures.Add(where + "GetIDsOfNames");

        std::mt19937 random(0x5EED0000u + static_cast<unsigned>(index));
        for (uint64_t i = 0; i < iterations && failures.Count() < 10; ++i) {
            const std::wstring text = RandomText(random);
            Bstr input(text);
            Bstr early, earlyBack, late, lateBack;
            const std::string at = where + "iteration " + std::to_string(i) + ", " + std::to_string(text.size()) +
                                   " characters: ";
            hr = object->Encrypt(input.get(), early.out());
            if (hr != S_OK || !early.get()) {
                failures.Add(at + "Encrypt " + Hex(hr));
                continue;
            }
            if (early.str() != ReferenceCipherText(text)) failures.Add(at + "Encrypt gives another ciphertext");
            hr = object->Decrypt(early.get(), earlyBack.out());
            if (hr != S_OK || earlyBack.str() != text) failures.Add(at + "early round trip " + Hex(hr));
            hr = InvokeText(object, encryptId, input.get(), &late);
            if (hr != S_OK || late.str() != early.str()) failures.Add(at + "late Encrypt differs " + Hex(hr));
            hr = InvokeText(object, decryptId, late.get(), &lateBack);
            if (hr != S_OK || lateBack.str() != text) failures.Add(at + "late round trip " + Hex(hr));
            if (i % 512 == 0 && object->GetTypeInfo(7, LOCALE_NEUTRAL, &typeInfo) == S_OK) {
                seen.AddTypeInfo(typeInfo);
                typeInfo->Release();
            }
        }
        if (object->Release() != 0) failures.Add(where + "object still referenced at the end");
    }();
    CoUninitialize();
}

// Hammers the class-object exports until told to stop. While it holds LockServer(TRUE) the
// module must refuse to unload; every DllCanUnloadNow answer is S_OK or S_FALSE.
void ExportHammer(int index, const ModuleExports& exports, const std::atomic<bool>& stop, FailureLog& failures,
                  SeenPointers& seen, std::atomic<uint64_t>& rounds) {
    const std::string where = "hammer " + std::to_string(index) + ": ";
    uint64_t n = 0;
    while (!stop.load() && failures.Count() < 10) {
        IClassFactory* factory = nullptr;
        const IID& iid = (n % 3 == 0) ? IID_IUnknown : IID_IClassFactory;
        HRESULT hr = exports.getClassObject(kVelmoraClassId, iid, reinterpret_cast<void**>(&factory));
        if (hr != S_OK || !factory) {
            failures.Add(where + "DllGetClassObject " + Hex(hr));
            break;
        }
        if (n % 64 == 0) seen.AddClassObject(factory);
        if (iid == IID_IUnknown) {
            IClassFactory* asFactory = nullptr;
            if (factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&asFactory)) != S_OK ||
                asFactory != factory)
                failures.Add(where + "class object's IUnknown and IClassFactory differ");
            if (asFactory) asFactory->Release();
        }
        hr = factory->LockServer(TRUE);
        if (hr != S_OK) failures.Add(where + "LockServer(TRUE) " + Hex(hr));
        hr = exports.canUnloadNow();
        if (hr != S_FALSE) failures.Add(where + "DllCanUnloadNow while locked " + Hex(hr));
        hr = factory->LockServer(FALSE);
        if (hr != S_OK) failures.Add(where + "LockServer(FALSE) " + Hex(hr));
        factory->Release();
        hr = exports.canUnloadNow();
        if (hr != S_OK && hr != S_FALSE) failures.Add(where + "DllCanUnloadNow " + Hex(hr));
        ++n;
    }
    rounds += n;
}

TEST_F(Stress, ManyApartmentsWhileTheExportsAreHammered) {
    const uint64_t iterations = CountFromEnvironment("VELMORA_STRESS_ITERATIONS", kDefaultIterations);
    FailureLog failures;
    SeenPointers seen;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hammerRounds{0};

    std::vector<std::thread> hammers;
    for (int i = 0; i < kHammerThreads; ++i)
        hammers.emplace_back(ExportHammer, i, std::cref(m_exports), std::cref(stop), std::ref(failures),
                             std::ref(seen), std::ref(hammerRounds));
    std::vector<std::thread> apartments;
    for (int i = 0; i < kApartments; ++i)
        apartments.emplace_back(ApartmentWorker, i, iterations, m_exports.module, std::ref(failures), std::ref(seen));
    for (std::thread& t : apartments) t.join();
    stop = true;
    for (std::thread& t : hammers) t.join();

    ASSERT_EQ(failures.Count(), 0) << failures.Report();
    EXPECT_GT(hammerRounds.load(), 0u);
    // Every object, class-object reference and server lock is gone.
    EXPECT_EQ(m_exports.canUnloadNow(), S_OK);

    // One class object for the whole process, the one the module still caches.
    IUnknown* classObject = nullptr;
    ASSERT_EQ(m_exports.getClassObject(kVelmoraClassId, IID_IUnknown, reinterpret_cast<void**>(&classObject)), S_OK);
    ASSERT_FALSE(seen.classObjects.empty());
    for (void* p : seen.classObjects) EXPECT_EQ(p, classObject);
    classObject->Release();

    // One type information for every object in every apartment.
    ASSERT_EQ(seen.typeInfos.size() >= static_cast<size_t>(kApartments), true);
    for (void* p : seen.typeInfos) EXPECT_EQ(p, seen.typeInfos.front());
    EXPECT_EQ(m_exports.canUnloadNow(), S_OK);
}

// ---- calls across apartments

// An apartment that owns one object and serves calls to it until told to stop.
class ServingApartment {
public:
    enum class Handoff { Stream, GlobalTable };

    explicit ServingApartment(Handoff handoff) : m_handoff(handoff) {
        m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = std::thread([this] { Run(); });
        WaitForSingleObject(m_ready, INFINITE);
    }
    ~ServingApartment() {
        SetEvent(m_stop);
        m_thread.join();
        CloseHandle(m_ready);
        CloseHandle(m_stop);
    }

    HRESULT result() const { return m_result; }
    IVelmoraClient* rawObject() const { return m_object; }
    IStream* stream() const { return m_stream; }
    DWORD cookie() const { return m_cookie; }
    IGlobalInterfaceTable* table() const { return m_table; }

    // The ciphertext of `text` made in the owning apartment, for comparison.
    std::wstring ownCipherText() const { return m_ownCipherText; }

private:
    void Run() {
        m_result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(m_result))
            m_result = CoCreateInstance(kVelmoraClassId, nullptr, CLSCTX_INPROC_SERVER, kVelmoraInterfaceId,
                                        reinterpret_cast<void**>(&m_object));
        if (SUCCEEDED(m_result)) {
            Bstr text(L"Across apartments, through the marshaler."), cipherText;
            m_result = m_object->Encrypt(text.get(), cipherText.out());
            m_ownCipherText = cipherText.str();
        }
        if (SUCCEEDED(m_result)) {
            if (m_handoff == Handoff::Stream) {
                m_result = CoMarshalInterThreadInterfaceInStream(kVelmoraInterfaceId, m_object, &m_stream);
            } else {
                m_result = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_table));
                if (SUCCEEDED(m_result))
                    m_result = m_table->RegisterInterfaceInGlobal(m_object, kVelmoraInterfaceId, &m_cookie);
            }
        }
        SetEvent(m_ready);
        // Serve incoming calls (they arrive as window messages) until told to stop.
        for (;;) {
            DWORD wait = MsgWaitForMultipleObjects(1, &m_stop, FALSE, INFINITE, QS_ALLINPUT);
            if (wait == WAIT_OBJECT_0) break;
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
        if (m_table) {
            if (m_cookie) m_table->RevokeInterfaceFromGlobal(m_cookie);
            m_table->Release();
        }
        if (m_object) m_object->Release();
        if (SUCCEEDED(m_result) || m_result == S_FALSE) CoUninitialize();
    }

    Handoff m_handoff;
    HANDLE m_ready = nullptr;
    HANDLE m_stop = nullptr;
    std::thread m_thread;
    HRESULT m_result = E_FAIL;
    IVelmoraClient* m_object = nullptr;
    IStream* m_stream = nullptr;
    IGlobalInterfaceTable* m_table = nullptr;
    DWORD m_cookie = 0;
    std::wstring m_ownCipherText;
};

// Calls through a proxy from the calling apartment: early and late bound, checked against
// the owning apartment's own result, the reference ciphertext and a round trip.
void CallThroughProxy(IVelmoraClient* proxy, IVelmoraClient* raw, const std::wstring& ownCipherText,
                      FailureLog& failures, const std::string& where) {
    if (proxy == raw) failures.Add(where + "got the raw object, not a proxy");
    const std::wstring text = L"Across apartments, through the marshaler.";
    Bstr input(text), early, back, late;
    HRESULT hr = proxy->Encrypt(input.get(), early.out());
    if (hr != S_OK || early.str() != ownCipherText || early.str() != ReferenceCipherText(text))
        failures.Add(where + "Encrypt through the proxy " + Hex(hr));
    hr = proxy->Decrypt(early.get(), back.out());
    if (hr != S_OK || back.str() != text) failures.Add(where + "Decrypt through the proxy " + Hex(hr));
    DISPID id = 0;
    OLECHAR decryptName[] = L"Decrypt";
    LPOLESTR name = decryptName;
    hr = proxy->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (hr != S_OK || id != 2) failures.Add(where + "GetIDsOfNames through the proxy " + Hex(hr));
    hr = InvokeText(proxy, 2, early.get(), &late);
    if (hr != S_OK || late.str() != text) failures.Add(where + "Invoke through the proxy " + Hex(hr));
    hr = proxy->Encrypt(input.get(), nullptr);
    if (hr != E_POINTER && hr != HRESULT_FROM_WIN32(RPC_X_NULL_REF_POINTER))
        failures.Add(where + "null out pointer through the proxy " + Hex(hr));
}

TEST_F(Stress, CallsAcrossApartmentsThroughAnInterfaceStream) {
    FailureLog failures;
    {
        ServingApartment owner(ServingApartment::Handoff::Stream);
        ASSERT_EQ(owner.result(), S_OK);
        std::thread caller([&] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return failures.Add("CoInitializeEx");
            IVelmoraClient* proxy = nullptr;
            HRESULT hr = CoGetInterfaceAndReleaseStream(owner.stream(), kVelmoraInterfaceId,
                                                        reinterpret_cast<void**>(&proxy));
            if (hr != S_OK || !proxy) {
                failures.Add("CoGetInterfaceAndReleaseStream " + Hex(hr));
            } else {
                CallThroughProxy(proxy, owner.rawObject(), owner.ownCipherText(), failures, "stream: ");
                proxy->Release();
            }
            CoUninitialize();
        });
        caller.join();
    }
    EXPECT_EQ(failures.Count(), 0) << failures.Report();
    EXPECT_EQ(m_exports.canUnloadNow(), S_OK);
}

TEST_F(Stress, ManyApartmentsCallOneObjectThroughTheGlobalInterfaceTable) {
    const uint64_t calls = CountFromEnvironment("VELMORA_STRESS_ITERATIONS", kDefaultIterations) / 20 + 1;
    FailureLog failures;
    {
        ServingApartment owner(ServingApartment::Handoff::GlobalTable);
        ASSERT_EQ(owner.result(), S_OK);
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c) {
            callers.emplace_back([&, c] {
                const std::string where = "caller " + std::to_string(c) + ": ";
                if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return failures.Add(where + "CoInitializeEx");
                IVelmoraClient* proxy = nullptr;
                HRESULT hr = owner.table()->GetInterfaceFromGlobal(owner.cookie(), kVelmoraInterfaceId,
                                                                   reinterpret_cast<void**>(&proxy));
                if (hr != S_OK || !proxy) {
                    failures.Add(where + "GetInterfaceFromGlobal " + Hex(hr));
                } else {
                    for (uint64_t i = 0; i < calls && failures.Count() == 0; ++i)
                        CallThroughProxy(proxy, owner.rawObject(), owner.ownCipherText(), failures, where);
                    proxy->Release();
                }
                CoUninitialize();
            });
        }
        for (std::thread& t : callers) t.join();
    }
    EXPECT_EQ(failures.Count(), 0) << failures.Report();
    EXPECT_EQ(m_exports.canUnloadNow(), S_OK);
}

}  // namespace
}  // namespace velmora::test
