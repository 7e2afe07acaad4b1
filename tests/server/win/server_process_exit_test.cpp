// Process exit while another thread is inside the module: the process must end.
//
// ExitProcess ends the process's other threads first and then sends the modules their
// detach notification. A thread ended while it held one of the module's locks leaves that
// lock held for ever, so the module's stop work at process exit must not wait for any.
// The test runs this program again as a child (with kChildArgument), which:
//   1. loads Velmora.DLL and creates an object;
//   2. points the module's import of RegOpenKeyExW at a stand-in that, on one worker
//      thread only, signals and then never returns: that thread calls Encrypt, which is
//      the first key read of the process, and stays inside it with the key's lock held;
//   3. calls ExitProcess with kChildExitCode once the worker is inside.
// The child must be gone within a bound that no healthy exit comes near.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/win/import_patch.h"
#include "tests/support/win/reliability_client.h"

namespace velmora::test {
namespace {

const char kChildArgument[] = "--exit-while-reading-the-key";
constexpr DWORD kChildExitCode = 73;
constexpr DWORD kHangBound = 60000;  // milliseconds; an exit takes well under a second

// The child's failures before it reaches ExitProcess.
enum ChildFailure : int { NoModule = 2, NoPatch, NoFactory, NoObject, NoThread, NeverInside };

using RegOpenKeyExWFunction = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
RegOpenKeyExWFunction g_originalRegOpenKeyExW = nullptr;
DWORD g_holdingThread = 0;
HANDLE g_inside = nullptr;

// On the worker thread: the module is reading the key setting under the key's lock.
LSTATUS WINAPI HoldingRegOpenKeyExW(HKEY key, LPCWSTR path, DWORD options, REGSAM access, PHKEY result) {
    if (GetCurrentThreadId() != g_holdingThread) return g_originalRegOpenKeyExW(key, path, options, access, result);
    SetEvent(g_inside);
    for (;;) Sleep(INFINITE);
}

DWORD WINAPI CallEncrypt(void* object) {
    Bstr input(L"abc");
    BSTR output = nullptr;
    static_cast<IVelmoraClient*>(object)->Encrypt(input.get(), &output);
    return 0;  // not reached: the thread is ended inside the call
}

int RunChild() {
    ModuleExports module = LoadModuleExports(VELMORA_DLL_PATH);
    if (!module.module || !module.getClassObject) return NoModule;
    // Never restored: the process ends with the patch in place.
    static ImportPatch patch;
    g_originalRegOpenKeyExW = reinterpret_cast<RegOpenKeyExWFunction>(
        patch.Replace(module.module, "advapi32.dll", "RegOpenKeyExW", reinterpret_cast<void*>(HoldingRegOpenKeyExW)));
    if (!g_originalRegOpenKeyExW) return NoPatch;
    IClassFactory* factory = nullptr;
    if (module.getClassObject(kVelmoraClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return NoFactory;
    IVelmoraClient* object = nullptr;
    if (factory->CreateInstance(nullptr, kVelmoraInterfaceId, reinterpret_cast<void**>(&object)) != S_OK) return NoObject;
    g_inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE worker = CreateThread(nullptr, 0, CallEncrypt, object, CREATE_SUSPENDED, &g_holdingThread);
    if (!g_inside || !worker) return NoThread;
    ResumeThread(worker);
    if (WaitForSingleObject(g_inside, kHangBound) != WAIT_OBJECT_0) return NeverInside;
    ExitProcess(kChildExitCode);
}

TEST(ProcessExit, EndsWhileAnotherThreadIsInsideTheFirstKeyRead) {
    char self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
    std::string command = std::string("\"") + self + "\" " + kChildArgument;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        << GetLastError();
    CloseHandle(child.hThread);
    const DWORD waited = WaitForSingleObject(child.hProcess, kHangBound);
    if (waited == WAIT_TIMEOUT) TerminateProcess(child.hProcess, 1);
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child hung in its exit";
    EXPECT_EQ(exitCode, kChildExitCode) << "the child failed before its exit (see ChildFailure)";
}

}  // namespace
}  // namespace velmora::test

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], velmora::test::kChildArgument) == 0) return velmora::test::RunChild();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
