// The module's class-object entry points, seen from outside: DllGetClassObject with its
// cache, the class object's IClassFactory, the module lock count through DllCanUnloadNow,
// and a module that is unloaded and loaded again in one process.
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <vector>

#include <gtest/gtest.h>

#include "server/VelmoraIdl.h"
#include "tests/support/win/server_module.h"
#include "tests/support/win/server_outer.h"

namespace velmora::test {
namespace {

// Drives a loaded module through its exports and checks two numbers against each other: the
// reference count that the class object's AddRef and Release return, and the module lock count as
// CanUnloadNow reports it. Requests go through the fixture's ServerModule, either GetClassObject
// directly or Factory, which hands over one reference. The class object and the lock count live in
// the module and are shared by the calls of a test, so a test has to give back each reference and
// lock before it expects S_OK. A returned count of 1 means that just the cache's reference is
// left.
GUID WithByteFlipped(const GUID& guid, size_t index) {
    GUID changed = guid;
    reinterpret_cast<unsigned char*>(&changed)[index] ^= 0x01;
    return changed;
}

class ClassObjectTest : public ::testing::Test {
protected:
    ServerModule module;
};

TEST_F(ClassObjectTest, FreshModuleCanUnload) { EXPECT_EQ(module.CanUnloadNow(), S_OK); }

TEST_F(ClassObjectTest, ClassObjectIsCachedAndShared) {
    void* first = nullptr;
    void* second = nullptr;
    void* unknown = nullptr;
    ASSERT_EQ(module.GetClassObject(CLSID_Velmora, IID_IClassFactory, &first), S_OK);
    ASSERT_EQ(module.GetClassObject(CLSID_Velmora, IID_IClassFactory, &second), S_OK);
    ASSERT_EQ(module.GetClassObject(CLSID_Velmora, IID_IUnknown, &unknown), S_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Both interfaces have the same address, so the three references can be released through the
    // one factory pointer.
    EXPECT_EQ(first, unknown);
    auto* factory = static_cast<IClassFactory*>(first);
    // The cache holds one reference of its own, each request added one.
    EXPECT_EQ(factory->Release(), 3u);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->Release(), 2u);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    // Cache plus three requests makes 4, and the releases return 3, 2 and 1. At 1 the module may
    // unload although the class object still exists: the cache's reference must not hold a lock,
    // or a module once asked for its class object could never unload.
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// One per thread. The thread writes the last two fields, and the test reads them after the thread
// has ended, so they need no lock.
struct ClassObjectRequest {
    const ServerModule* module;
    HANDLE go;
    void* classObject;
    HRESULT result;
};

DWORD WINAPI RequestClassObject(void* argument) {
    auto* request = static_cast<ClassObjectRequest*>(argument);
    WaitForSingleObject(request->go, INFINITE);
    request->result = request->module->GetClassObject(CLSID_Velmora, IID_IClassFactory, &request->classObject);
    return 0;
}

TEST_F(ClassObjectTest, ConcurrentFirstRequestsCreateOneClassObject) {
    constexpr int kThreads = 8;
    using Request = ClassObjectRequest;
    // Manual reset, so a single SetEvent lets all the threads through, including one that reaches
    // its wait late. An auto-reset event would release one thread and leave the others waiting.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    // Filled to its full size before a thread starts, because the threads keep pointers to the
    // elements and a growing vector would move them. E_FAIL marks a request that was not answered.
    std::vector<Request> requests(kThreads, Request{&module, go, nullptr, E_FAIL});
    std::vector<HANDLE> threads;
    for (Request& request : requests) {
        threads.push_back(CreateThread(nullptr, 0, RequestClassObject, &request, 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    SetEvent(go);
    WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(go);

    for (const Request& request : requests) {
        EXPECT_EQ(request.result, S_OK);
        EXPECT_EQ(request.classObject, requests[0].classObject);
    }
    auto* factory = static_cast<IClassFactory*>(requests[0].classObject);
    ASSERT_NE(factory, nullptr);
    // Eight requests and the cache make 9 references; seven releases leave 2, and the one below
    // returns 1.
    for (int i = 0; i < kThreads - 1; ++i) factory->Release();
    EXPECT_EQ(factory->Release(), 1u);  // only the cache's reference is left
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, ClassObjectHoldsOneModuleLockWhileOthersHoldIt) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    // Factory's reference and the cache's make 2, so this AddRef returns 3. The answer of
    // CanUnloadNow turns where the count passes between 1 and 2, in both directions.
    EXPECT_EQ(factory->AddRef(), 3u);
    EXPECT_EQ(factory->AddRef(), 4u);
    EXPECT_EQ(factory->Release(), 3u);
    EXPECT_EQ(factory->Release(), 2u);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);  // one module lock, given back once
    EXPECT_EQ(factory->AddRef(), 2u);        // the cache's reference keeps it alive
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, InterfaceTheClassObjectLacksIsRefusedButTheObjectStaysCached) {
    void* out = Sentinel();
    EXPECT_EQ(module.GetClassObject(CLSID_Velmora, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->Release(), 1u);  // the cache's reference, from the refused request
}

TEST_F(ClassObjectTest, ClassObjectAnswersOnlyIUnknownAndIClassFactory) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    for (const IID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
        void* out = nullptr;
        EXPECT_EQ(factory->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, factory);
        // Gives back the reference that the successful QueryInterface added; the final count of 1
        // depends on it.
        factory->Release();
    }
    for (const IID* iid : {&IID_IClassFactory2, &IID_IDispatch, &IID_IVelmora, &IID_IMarshal, &IID_IPersist}) {
        void* out = Sentinel();
        EXPECT_EQ(factory->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory->Release(), 1u);
}

TEST_F(ClassObjectTest, OtherClassIsNotAvailable) {
    // Every byte of the CLSID counts; the other identifiers of the library are no classes.
    std::vector<GUID> others = {GUID_NULL, IID_IVelmora, LIBID_VELMORALib, IID_IClassFactory};
    // Bytes 0 and 7 are the ends of the GUID's three integer fields, 8 and 15 the ends of its
    // trailing byte array. A comparison that skips either part would accept one of these.
    for (size_t index : {0u, 7u, 8u, 15u}) others.push_back(WithByteFlipped(CLSID_Velmora, index));
    for (const GUID& classId : others) {
        void* out = Sentinel();
        EXPECT_EQ(module.GetClassObject(classId, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, NullOutPointerIsRefused) {
    EXPECT_EQ(module.GetClassObject(CLSID_Velmora, IID_IClassFactory, nullptr), E_POINTER);
    // The class is unknown as well, so E_POINTER shows that the null check comes before the class
    // check.
    EXPECT_EQ(module.GetClassObject(GUID_NULL, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassObjectTest, CreateInstanceRefusals) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    TestOuter outer;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, nullptr), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, nullptr), E_POINTER);
    // An outer object may ask for IUnknown alone at creation. IID_IPersist, which the object
    // lacks, gets the same answer, so the aggregation rule is applied before the interface is
    // looked up.
    for (const IID* iid : {&IID_IVelmora, &IID_IDispatch, &IID_IPersist}) {
        void* out = Sentinel();
        EXPECT_EQ(factory->CreateInstance(&outer, *iid, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);
    }
    // The refusals neither kept a reference to the outer object nor queried it.
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(outer.queries, 0);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, InstancesHoldTheModule) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &first), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &second), S_OK);
    EXPECT_NE(first, second);
    // From here the class object holds no lock, so the S_FALSE answers below come from the
    // instances alone.
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    static_cast<IUnknown*>(first)->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    static_cast<IUnknown*>(second)->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, FailedCreationGivesItsLockBack) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    void* out = Sentinel();
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPersist, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    factory->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, LockServerIsUnpaired) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    // The pointer stays usable below through the cache's reference. With this one returned, the
    // lock count moves by LockServer alone.
    factory->Release();
    ASSERT_EQ(module.CanUnloadNow(), S_OK);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    // An unlock without a lock takes the count to -1; a lock brings it back to 0.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The module may unload at exactly 0; a negative count refuses just as a positive one does.
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, ReloadedModuleStartsClean) {
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    // Left locked on purpose, so that a count surviving the reload would show up as S_FALSE.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    ASSERT_EQ(module.CanUnloadNow(), S_FALSE);

    module.Unload();
    // If the module were still loaded, Load would get the same instance with its old count and the
    // checks below would say nothing about a reload.
    ASSERT_EQ(GetModuleHandleA("Velmora.DLL"), nullptr) << "the module stayed loaded";
    module.Load();

    EXPECT_EQ(module.CanUnloadNow(), S_OK);
    // Fetched again because the earlier pointer led into the unloaded module.
    factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    void* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &object), S_OK);
    // The live instance holds a module lock but no reference to the class object, hence 1 here and
    // S_FALSE next.
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace velmora::test
