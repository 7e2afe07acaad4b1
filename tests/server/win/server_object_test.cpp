// CVelmora in its two forms, created through the class object: identity and the IIDs it
// answers, reference counts and the module lock, and aggregation under a test outer object.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <ocidl.h>
#include <oleauto.h>

#include <vector>

#include <gtest/gtest.h>

#include "server/VelmoraIdl.h"
#include "tests/support/win/server_module.h"
#include "tests/support/win/server_outer.h"

namespace velmora::test {
namespace {

// IObjectSafety and IDispatchEx, which the SDK's libraries do not all define.
const IID kObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID kDispatchEx = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

GUID WithByteFlipped(const GUID& guid, size_t index) {
    GUID changed = guid;
    reinterpret_cast<unsigned char*>(&changed)[index] ^= 0x80;
    return changed;
}

// Interfaces the object must not have: error information, class information, persistence,
// safety, marshaling, connection points, and near misses of the ones it has.
std::vector<IID> ForeignInterfaces() {
    std::vector<IID> iids = {IID_ISupportErrorInfo, IID_IErrorInfo, IID_IProvideClassInfo, IID_IProvideClassInfo2,
                             IID_IPersist, IID_IPersistStream, IID_IPersistStreamInit, IID_IPersistPropertyBag,
                             kObjectSafety, IID_IMarshal, IID_IConnectionPointContainer, IID_IClassFactory,
                             kDispatchEx, IID_ITypeInfo, GUID_NULL, CLSID_Velmora, LIBID_VELMORALib};
    for (size_t index : {0u, 3u, 8u, 15u}) {
        iids.push_back(WithByteFlipped(IID_IVelmora, index));
        iids.push_back(WithByteFlipped(IID_IDispatch, index));
        iids.push_back(WithByteFlipped(IID_IUnknown, index));
    }
    return iids;
}

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = module.Factory(CLSID_Velmora);
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        if (factory) factory->Release();
    }

    // A standalone object, count 1, owned by the caller.
    IVelmora* NewObject() {
        void* out = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &out), S_OK);
        return static_cast<IVelmora*>(out);
    }
    // Only the class object's own references left: the module may unload once it goes.
    HRESULT CanUnloadWithoutFactory() {
        factory->Release();
        factory = nullptr;
        return module.CanUnloadNow();
    }

    ServerModule module;
    IClassFactory* factory = nullptr;
};

TEST_F(ObjectTest, OnePointerForIUnknownIVelmoraAndIDispatch) {
    IVelmora* object = NewObject();
    ASSERT_NE(object, nullptr);
    ULONG expected = 2;
    for (const IID* iid : {&IID_IUnknown, &IID_IVelmora, &IID_IDispatch}) {
        void* out = nullptr;
        EXPECT_EQ(object->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, object);
        EXPECT_EQ(object->AddRef(), expected + 1) << "one reference per answer";
        object->Release();
        ++expected;
    }
    while (object->Release() != 0) {
    }
}

TEST_F(ObjectTest, ForeignInterfacesAreRefused) {
    IVelmora* object = NewObject();
    ASSERT_NE(object, nullptr);
    for (const IID& iid : ForeignInterfaces()) {
        void* out = Sentinel();
        EXPECT_EQ(object->QueryInterface(iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ObjectTest, NullOutPointerChangesNoCount) {
    IVelmora* object = NewObject();
    ASSERT_NE(object, nullptr);
    for (const IID* iid : {&IID_IUnknown, &IID_IVelmora, &IID_IPersist}) {
        EXPECT_EQ(object->QueryInterface(*iid, nullptr), E_POINTER);
    }
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ObjectTest, CountsAndTheModuleLock) {
    IVelmora* object = NewObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->AddRef(), 3u);
    EXPECT_EQ(CanUnloadWithoutFactory(), S_FALSE);
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST_F(ObjectTest, TableHasTheDispatchSlots) {
    IVelmora* object = NewObject();
    ASSERT_NE(object, nullptr);
    UINT count = 0;
    EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);  // slot 3
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(object->GetTypeInfoCount(nullptr), E_POINTER);
    EXPECT_EQ(object->Release(), 0u);
}

class AggregationTest : public ObjectTest {
protected:
    void SetUp() override {
        ObjectTest::SetUp();
        if (!factory) return;
        void* out = nullptr;
        ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), S_OK);
        inner = static_cast<IUnknown*>(out);
        ASSERT_NE(inner, nullptr);
        outer.inner = inner;
    }
    // The aggregate's own count, read without changing it.
    ULONG InnerCount() {
        inner->AddRef();
        return inner->Release();
    }
    IVelmora* Contained() {
        void* out = nullptr;
        EXPECT_EQ(inner->QueryInterface(IID_IVelmora, &out), S_OK);
        return static_cast<IVelmora*>(out);
    }

    TestOuter outer;
    IUnknown* inner = nullptr;
};

TEST_F(AggregationTest, CreationTakesNoReferenceOnTheOuterObject) {
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(outer.queries, 0);
    EXPECT_EQ(InnerCount(), 1u);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(AggregationTest, OwnIUnknownIsTheAggregateItself) {
    void* out = nullptr;
    EXPECT_EQ(inner->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, inner);
    EXPECT_EQ(InnerCount(), 2u);  // the reference landed on the aggregate, not on the outer
    EXPECT_EQ(outer.references, 1);
    inner->Release();
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(AggregationTest, InterfacesComeFromTheContainedObjectWithReferencesOnTheOuter) {
    IVelmora* contained = Contained();
    ASSERT_NE(contained, nullptr);
    EXPECT_NE(static_cast<void*>(contained), static_cast<void*>(inner));
    EXPECT_EQ(outer.references, 2);
    EXPECT_EQ(InnerCount(), 1u);
    void* dispatch = nullptr;
    EXPECT_EQ(inner->QueryInterface(IID_IDispatch, &dispatch), S_OK);
    EXPECT_EQ(dispatch, contained);
    EXPECT_EQ(outer.references, 3);
    EXPECT_EQ(outer.queries, 0);  // the aggregate's own table does not delegate
    for (const IID& iid : ForeignInterfaces()) {
        void* out = Sentinel();
        EXPECT_EQ(inner->QueryInterface(iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(inner->QueryInterface(IID_IVelmora, nullptr), E_POINTER);
    contained->Release();
    contained->Release();
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(AggregationTest, ContainedObjectDelegatesToTheOuterObject) {
    IVelmora* contained = Contained();
    ASSERT_NE(contained, nullptr);
    EXPECT_EQ(contained->AddRef(), 3u);  // the outer object's count
    EXPECT_EQ(contained->Release(), 2u);

    void* out = nullptr;
    EXPECT_EQ(contained->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&outer));  // the controlling identity
    EXPECT_EQ(outer.queries, 1);
    static_cast<IUnknown*>(out)->Release();

    EXPECT_EQ(contained->QueryInterface(IID_IDispatch, &out), S_OK);
    EXPECT_EQ(out, contained);
    EXPECT_EQ(outer.queries, 2);
    EXPECT_EQ(outer.references, 3);
    static_cast<IUnknown*>(out)->Release();

    out = Sentinel();
    EXPECT_EQ(contained->QueryInterface(IID_IPersist, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(InnerCount(), 1u);
    contained->Release();
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(AggregationTest, ContainedObjectFallsBackToItsOwnTable) {
    IVelmora* contained = Contained();
    ASSERT_NE(contained, nullptr);
    outer.delegate = false;  // the outer object now refuses all but its own IUnknown
    for (const IID* iid : {&IID_IVelmora, &IID_IDispatch}) {
        void* out = nullptr;
        const LONG before = outer.references;
        EXPECT_EQ(contained->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, contained);
        EXPECT_EQ(outer.references, before + 1);
        static_cast<IUnknown*>(out)->Release();
    }
    void* out = Sentinel();
    EXPECT_EQ(contained->QueryInterface(IID_IPersist, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(InnerCount(), 1u);
    contained->Release();
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(AggregationTest, AggregateHoldsOneModuleLockUntilItsCountFallsToZero) {
    IVelmora* contained = Contained();
    ASSERT_NE(contained, nullptr);
    UINT count = 0;
    EXPECT_EQ(contained->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(CanUnloadWithoutFactory(), S_FALSE);
    contained->Release();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);  // the contained references were the outer's
    EXPECT_EQ(inner->AddRef(), 2u);
    EXPECT_EQ(inner->Release(), 1u);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
    EXPECT_EQ(outer.references, 1);
}

}  // namespace
}  // namespace velmora::test
