// Leak checks under Wine: long loops of create/call/release cycles, with the process's
// private bytes and working set sampled along the way. After a warm-up (first loads, heap
// growth to its working size) the memory must stay flat: the last samples may exceed the
// first by at most a small tolerance, far less than what one lost allocation per cycle
// would add over the loop (at least 16 bytes x cycles).
//
// Counts: VELMORA_LEAK_CYCLES create/call/release cycles (default below, sized to end within
// about a minute under Wine), VELMORA_LEAK_MODULE_CYCLES load/use/unload cycles of the
// module. docs/reliability.md has the measurements and the command for a million cycles.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/win/reliability_client.h"

namespace velmora::test {
namespace {

constexpr uint64_t kDefaultCycles = 100000;
constexpr uint64_t kDefaultModuleCycles = 300;
constexpr uint64_t kSamples = 10;
// Allowed growth over the measured loop, after the warm-up.
constexpr SIZE_T kHeapToleranceBytes = 64u << 10;
constexpr SIZE_T kWorkingSetToleranceBytes = 1u << 20;
// What the toolchain's static runtime keeps per load of any DLL (see the module test).
constexpr SIZE_T kToolchainBytesPerLoad = 1024;

// Under Wine, GetProcessMemoryInfo leaves PrivateUsage at 0, so the test measures the
// working set and, more precisely, the bytes in use in all of the process's heaps (where
// malloc, new, BSTRs and the system's own allocations live).
struct MemorySample {
    SIZE_T heapBytes;
    SIZE_T workingSet;
    SIZE_T privateBytes;
};

SIZE_T HeapBytesInUse() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    SIZE_T total = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heap, &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        HeapUnlock(heap);
    }
    return total;
}

MemorySample SampleMemory() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
    return {HeapBytesInUse(), counters.WorkingSetSize, counters.PrivateUsage};
}

std::string Describe(const std::vector<MemorySample>& samples) {
    std::string text = "heap bytes in use / working set / private bytes, in KiB, per sample:";
    for (const MemorySample& s : samples)
        text += " " + std::to_string(s.heapBytes / 1024) + "/" + std::to_string(s.workingSet / 1024) + "/" +
                std::to_string(s.privateBytes / 1024);
    return text;
}

// The growth from the first sample to the higher of the last two: a leak grows steadily,
// while the heap's own ups and downs do not. `perCycle` bytes per cycle are allowed on top
// of the fixed tolerance.
void ExpectFlat(const std::vector<MemorySample>& samples, uint64_t cycles, SIZE_T perCycle = 0) {
    ASSERT_GE(samples.size(), 3u);
    ::testing::Test::RecordProperty("memory", Describe(samples));
    std::printf("%llu cycles; %s\n", static_cast<unsigned long long>(cycles), Describe(samples).c_str());
    const MemorySample& first = samples.front();
    const MemorySample& a = samples[samples.size() - 2];
    const MemorySample& b = samples.back();
    const SIZE_T allowed = kHeapToleranceBytes + static_cast<SIZE_T>(cycles) * perCycle;
    EXPECT_LE(std::max(a.heapBytes, b.heapBytes), first.heapBytes + allowed) << cycles << " cycles";
    EXPECT_LE(std::max(a.workingSet, b.workingSet), first.workingSet + kWorkingSetToleranceBytes) << cycles << " cycles";
    EXPECT_LE(std::max(a.privateBytes, b.privateBytes), first.privateBytes + kWorkingSetToleranceBytes)
        << cycles << " cycles";
}

class Leak : public ::testing::Test {
protected:
    // Per test, not in SetUpTestSuite: a failure there is reported as skipped tests.
    void SetUp() override { ASSERT_TRUE(RegisterModuleAndKey()); }
};

// One cycle: create by class identifier, Encrypt and Decrypt early bound, Encrypt late
// bound, a refused call (text too long) and a null out pointer, release.
bool CreateCallRelease(const Bstr& text, const Bstr& tooLong, DISPID encryptId, std::string* failure) {
    IVelmoraClient* object = nullptr;
    HRESULT hr = CoCreateInstance(kVelmoraClassId, nullptr, CLSCTX_INPROC_SERVER, kVelmoraInterfaceId,
                                  reinterpret_cast<void**>(&object));
    if (hr != S_OK) {
        *failure = "CoCreateInstance " + Hex(hr);
        return false;
    }
    Bstr cipherText, back, late, refused;
    bool ok = object->Encrypt(text.get(), cipherText.out()) == S_OK &&
              object->Decrypt(cipherText.get(), back.out()) == S_OK && back.str() == text.str() &&
              InvokeText(object, encryptId, text.get(), &late) == S_OK && late.str() == cipherText.str() &&
              object->Encrypt(tooLong.get(), refused.out()) == E_INVALIDARG && refused.get() == nullptr &&
              object->Decrypt(text.get(), nullptr) == E_POINTER;
    if (!ok) *failure = "a call failed";
    if (object->Release() != 0) {
        *failure = "object still referenced";
        ok = false;
    }
    return ok;
}

TEST_F(Leak, CreateCallReleaseCyclesKeepMemoryFlat) {
    const uint64_t cycles = CountFromEnvironment("VELMORA_LEAK_CYCLES", kDefaultCycles);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        const Bstr text(L"A text of some length, longer than one block: 0123456789abcdef.");
        const Bstr tooLong(std::wstring(4097, L'x'));
        DISPID encryptId = 0;
        {
            IDispatch* object = nullptr;
            ASSERT_EQ(CoCreateInstance(kVelmoraClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(&object)),
                      S_OK);
            OLECHAR encryptName[] = L"Encrypt";
            LPOLESTR name = encryptName;
            ASSERT_EQ(object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &encryptId), S_OK);
            object->Release();
        }
        std::string failure;
        const uint64_t warmUp = std::min<uint64_t>(cycles / 10 + 1, 20000);
        for (uint64_t i = 0; i < warmUp; ++i) ASSERT_TRUE(CreateCallRelease(text, tooLong, encryptId, &failure)) << failure;

        std::vector<MemorySample> samples{SampleMemory()};
        for (uint64_t s = 0; s < kSamples; ++s) {
            for (uint64_t i = 0; i < cycles / kSamples; ++i)
                ASSERT_TRUE(CreateCallRelease(text, tooLong, encryptId, &failure)) << "cycle " << i << ": " << failure;
            samples.push_back(SampleMemory());
        }
        ExpectFlat(samples, cycles);
    }
    CoUninitialize();
}

// Load the module, create and call an object through its exports, release everything and
// unload it again: the module's stop (class object, type information, kept key) must give
// back what its start and use took.
//
// Every load of a DLL linked with the static winpthreads of the toolchain leaves a few
// hundred bytes behind under Wine (about 0.4 KB on x86, 0.8 KB on x64, with any DLL), so up
// to 1 KB per cycle is allowed here.
//
// The module gives back the emergency exception pool of its statically linked C++ runtime
// when FreeLibrary unloads it; without that every cycle would leave about 19 KB (x86) or
// 74 KB (x64) behind.
TEST_F(Leak, LoadUseUnloadCyclesOfTheModuleKeepMemoryFlat) {
    const uint64_t cycles = CountFromEnvironment("VELMORA_LEAK_MODULE_CYCLES", kDefaultModuleCycles);
    ASSERT_EQ(GetModuleHandleA("Velmora.DLL"), nullptr) << "the module must not be loaded by another test here";
    const Bstr text(L"Loaded, used, unloaded.");
    auto cycle = [&]() -> std::string {
        ModuleExports e = LoadModuleExports(VELMORA_DLL_PATH);
        if (!e.module || !e.getClassObject || !e.canUnloadNow) return "cannot load the module";
        std::string failure;
        IClassFactory* factory = nullptr;
        IVelmoraClient* object = nullptr;
        if (e.getClassObject(kVelmoraClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
            failure = "DllGetClassObject";
        } else {
            if (factory->CreateInstance(nullptr, kVelmoraInterfaceId, reinterpret_cast<void**>(&object)) != S_OK) {
                failure = "CreateInstance";
            } else {
                Bstr cipherText, back;
                ITypeInfo* typeInfo = nullptr;
                if (object->Encrypt(text.get(), cipherText.out()) != S_OK ||
                    object->Decrypt(cipherText.get(), back.out()) != S_OK || back.str() != text.str())
                    failure = "round trip";
                if (object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo) != S_OK) failure = "GetTypeInfo";
                if (typeInfo) typeInfo->Release();
                object->Release();
            }
            factory->Release();
        }
        if (failure.empty() && e.canUnloadNow() != S_OK) failure = "DllCanUnloadNow after release";
        FreeLibrary(e.module);
        if (failure.empty() && GetModuleHandleA("Velmora.DLL") != nullptr) failure = "module still loaded";
        return failure;
    };
    // The type library stays loaded by OLE Automation once used; let that happen first.
    ASSERT_TRUE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(cycle(), "");
    std::vector<MemorySample> samples{SampleMemory()};
    for (uint64_t s = 0; s < kSamples; ++s) {
        for (uint64_t i = 0; i < cycles / kSamples; ++i) ASSERT_EQ(cycle(), "") << "cycle " << i;
        samples.push_back(SampleMemory());
    }
    ExpectFlat(samples, cycles, kToolchainBytesPerLoad);
    CoUninitialize();
}

}  // namespace
}  // namespace velmora::test
