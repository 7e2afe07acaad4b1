// The module record on its own (its source is compiled into this test): module start and
// stop over an object map of test entries, the order of the stop sequence, and the
// termination list.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ModuleRecord.h"

namespace velmora::server {
namespace {

std::vector<std::string> g_events;

// A cached class object that records its releases.
class RecordingObject final : public IUnknown {
public:
    explicit RecordingObject(std::string name) : m_name(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        g_events.push_back("release " + m_name);
        return --references;
    }
    ULONG references = 2;  // the cache's and a client's

private:
    std::string m_name;
};

void HookA(bool starting) { g_events.push_back(starting ? "start A" : "stop A"); }
void HookB(bool starting) { g_events.push_back(starting ? "start B" : "stop B"); }
void Terminate(void* argument) { g_events.push_back(static_cast<const char*>(argument)); }

const CLSID kClassA = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const CLSID kClassB = {2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

class ModuleRecordTest : public ::testing::Test {
protected:
    void SetUp() override { g_events.clear(); }

    RecordingObject classObjectA{"A"};
    ObjectMapEntry map[4] = {
        {&kClassA, nullptr, nullptr, nullptr, &classObjectA, 0, nullptr, nullptr, HookA},
        {&kClassB, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, HookB},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        // Beyond the end marker: never looked at.
        {&kClassA, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, HookA},
    };
    ModuleRecord record;
};

TEST_F(ModuleRecordTest, StartRecordsTheModuleAndCallsEachHook) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    EXPECT_EQ(record.Start(map, instance), S_OK);
    EXPECT_EQ(record.Instance(), instance);
    EXPECT_EQ(record.ObjectMap(), map);
    EXPECT_EQ(record.LockCount(), 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"start A", "start B"}));
    EXPECT_EQ(record.Lock(), 1);
    EXPECT_EQ(record.Unlock(), 0);
    EXPECT_EQ(record.Unlock(), -1);  // nothing pairs the calls
    record.Stop();
}

TEST_F(ModuleRecordTest, StopReleasesClassObjectsThenRunsTheTerminationListNewestFirst) {
    ASSERT_EQ(record.Start(map, nullptr), S_OK);
    static const char kFirst[] = "terminate first";
    static const char kSecond[] = "terminate second";
    static const char kThird[] = "terminate third";
    EXPECT_EQ(record.AddTerminationFunction(Terminate, const_cast<char*>(kFirst)), S_OK);
    EXPECT_EQ(record.AddTerminationFunction(Terminate, const_cast<char*>(kSecond)), S_OK);
    EXPECT_EQ(record.AddTerminationFunction(Terminate, const_cast<char*>(kThird)), S_OK);
    g_events.clear();

    EXPECT_EQ(record.Stop(), S_OK);
    EXPECT_EQ(g_events, (std::vector<std::string>{"release A", "stop A", "stop B", kThird, kSecond, kFirst}));
    EXPECT_EQ(map[0].cachedClassObject, nullptr);
    EXPECT_EQ(classObjectA.references, 1u);  // the client's reference survives the cache's release

    g_events.clear();
    EXPECT_EQ(record.Stop(), S_OK);  // a second stop finds nothing left to do
    EXPECT_TRUE(g_events.empty());
}

TEST_F(ModuleRecordTest, TheTerminationListStartsEmptyAfterARestart) {
    ASSERT_EQ(record.Start(map, nullptr), S_OK);
    EXPECT_EQ(record.AddTerminationFunction(Terminate, const_cast<char*>("once")), S_OK);
    record.Stop();
    ASSERT_EQ(record.Start(map, nullptr), S_OK);
    g_events.clear();
    record.Stop();
    EXPECT_EQ(g_events, (std::vector<std::string>{"stop A", "stop B"}));
}

TEST_F(ModuleRecordTest, ProcessTerminationIsVisibleToTerminationFunctions) {
    ASSERT_EQ(record.Start(map, nullptr), S_OK);
    EXPECT_FALSE(record.ProcessTerminating());
    static bool seen = false;
    static ModuleRecord* current = nullptr;
    current = &record;
    EXPECT_EQ(record.AddTerminationFunction([](void*) { seen = current->ProcessTerminating(); }, nullptr), S_OK);
    record.SetProcessTerminating(true);
    record.Stop();
    EXPECT_TRUE(seen);
    ASSERT_EQ(record.Start(map, nullptr), S_OK);
    EXPECT_FALSE(record.ProcessTerminating());  // start clears it
    record.Stop();
}

}  // namespace
}  // namespace velmora::server
