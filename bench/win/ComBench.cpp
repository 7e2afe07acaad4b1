// Calls per second of Encrypt on a 16-byte and a 4096-byte text, three ways:
//   early-bound   IVelmora::Encrypt, slot 7 of the object's table of functions, on an
//                 object made through DllGetClassObject and IClassFactory
//   late-bound    IDispatch::Invoke with DISPID 1, as scripting hosts call it (answered
//                 from the registered type library)
//   service-edge  ServiceEncrypt, what slot 7 runs, called directly
// so that the COM overhead is the difference. The program provisions the CipherKey
// setting and registers the module in the (private) prefix it runs in.
//
//   velmora_com_bench [--smoke] [RESULTS.json]
// prints a table and, when given a file, writes the medians as Google Benchmark JSON
// ("com.encrypt/<way>/<bytes>", cpu_time in ns) for scripts/bench.sh.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/VelmoraIdl.h"
#include "keys/win/KeyStore.h"
#include "service/win/ServiceEdge.h"

namespace {

using EncryptCall = HRESULT (*)(void* context, BSTR input, BSTR* output);

struct Result {
    std::string name;
    double nsPerCall;
};

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Median over `repetitions` runs of about `seconds` each, in nanoseconds per call; 0 when
// a call fails.
double Measure(EncryptCall call, void* context, BSTR input, int repetitions, double seconds) {
    auto once = [&]() -> bool {
        BSTR output = nullptr;
        HRESULT hr = call(context, input, &output);
        SysFreeString(output);
        return SUCCEEDED(hr);
    };
    if (!once()) return 0;
    long calls = 1;
    for (;;) {  // calls per run, so that one run takes about `seconds`
        double start = Now();
        for (long i = 0; i < calls; ++i) once();
        double elapsed = Now() - start;
        if (elapsed >= seconds / 4 || calls >= (1L << 26)) {
            calls = std::max(1L, static_cast<long>(calls * seconds / std::max(elapsed, 1e-9)));
            break;
        }
        calls *= 4;
    }
    std::vector<double> runs;
    for (int r = 0; r < repetitions; ++r) {
        double start = Now();
        for (long i = 0; i < calls; ++i) once();
        runs.push_back((Now() - start) * 1e9 / static_cast<double>(calls));
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

HRESULT EarlyBound(void* context, BSTR input, BSTR* output) {
    return static_cast<IVelmora*>(context)->Encrypt(input, output);
}

HRESULT LateBound(void* context, BSTR input, BSTR* output) {
    VARIANTARG argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = input;  // borrowed: not cleared
    DISPPARAMS parameters = {&argument, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = static_cast<IDispatch*>(context)->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                                          &parameters, &result, nullptr, nullptr);
    if (SUCCEEDED(hr) && result.vt == VT_BSTR) {
        *output = result.bstrVal;  // handed to the caller, who frees it
        return hr;
    }
    VariantClear(&result);
    return FAILED(hr) ? hr : E_UNEXPECTED;
}

HRESULT ServiceEdge(void*, BSTR input, BSTR* output) { return velmora::service::ServiceEncrypt(input, output); }

void WriteJson(const char* path, const std::vector<Result>& results) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return;
    std::fprintf(f, "{\n  \"context\": {\"executable\": \"velmora_com_bench\"},\n  \"benchmarks\": [\n");
    for (size_t i = 0; i < results.size(); ++i)
        std::fprintf(f,
                     "    {\"name\": \"%s_median\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
                     "\"aggregate_name\": \"median\", \"cpu_time\": %.3f, \"real_time\": %.3f, "
                     "\"time_unit\": \"ns\"}%s\n",
                     results[i].name.c_str(), results[i].name.c_str(), results[i].nsPerCall,
                     results[i].nsPerCall, i + 1 < results.size() ? "," : "");
    std::fprintf(f, "  ]\n}\n");
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    const char* jsonPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            jsonPath = argv[i];
    }
    const int repetitions = smoke ? 1 : 7;
    const double seconds = smoke ? 0.01 : 0.25;

    // A key for this prefix only: the benchmark's figures do not depend on its value.
    static const unsigned char key[] = "BENCHMARKKEYABCDEFGHIJKLMNOPQRSTUVWXYZ";
    HRESULT hr = velmora::keys::WriteCipherKeySetting(key, sizeof key - 1);
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot write the key setting: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;

    HMODULE module = LoadLibraryA(VELMORA_DLL_PATH);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", VELMORA_DLL_PATH);
        return 1;
    }
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using RegisterServer = HRESULT(STDAPICALLTYPE*)();
    // Through void (*)(), the generic function pointer type, as GetProcAddress results go.
    auto getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    auto registerServer = reinterpret_cast<RegisterServer>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    // Late binding runs on the registered type library.
    HRESULT registered = registerServer ? registerServer() : E_NOTIMPL;
    if (FAILED(registered))
        std::fprintf(stderr, "DllRegisterServer: 0x%08lx (late binding will not be measured)\n",
                     static_cast<unsigned long>(registered));

    IClassFactory* factory = nullptr;
    IVelmora* object = nullptr;
    if (getClassObject == nullptr ||
        FAILED(getClassObject(CLSID_Velmora, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IVelmora, reinterpret_cast<void**>(&object)))) {
        std::fprintf(stderr, "cannot create the Velmora object\n");
        return 1;
    }

    std::vector<Result> results;
    bool complete = true;
    for (int bytes : {16, 4096}) {
        std::wstring text(static_cast<size_t>(bytes), L'a');
        for (int i = 0; i < bytes; ++i) text[static_cast<size_t>(i)] = static_cast<wchar_t>(L' ' + (i * 37) % 95);
        BSTR input = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
        const struct {
            const char* way;
            EncryptCall call;
            void* context;
        } ways[] = {{"service-edge", ServiceEdge, nullptr},
                    {"early-bound", EarlyBound, object},
                    {"late-bound", LateBound, static_cast<IDispatch*>(object)}};
        // Two rounds over the three ways, keeping each way's better median, so that the
        // order of measurement favours none of them.
        double best[3] = {0, 0, 0};
        for (int round = 0; round < (smoke ? 1 : 2); ++round)
            for (int i = 0; i < 3; ++i) {
                double ns = Measure(ways[i].call, ways[i].context, input, repetitions, seconds);
                if (ns > 0 && (best[i] == 0 || ns < best[i])) best[i] = ns;
            }
        for (int i = 0; i < 3; ++i) {
            const auto& w = ways[i];
            const double ns = best[i];
            std::string name = std::string("com.encrypt/") + w.way + "/" + std::to_string(bytes);
            if (ns <= 0) {
                // Late binding needs the registered type library: without registration it
                // is left out, with registration its failure is a failure.
                const bool expected = w.call == LateBound && FAILED(registered);
                std::printf("%-34s %s\n", name.c_str(), expected ? "left out (not registered)" : "failed");
                complete = complete && expected;
                continue;
            }
            std::printf("%-34s %10.0f ns/call %12.0f calls/s\n", name.c_str(), ns, 1e9 / ns);
            results.push_back({name, ns});
        }
        SysFreeString(input);
    }
    if (jsonPath != nullptr) WriteJson(jsonPath, results);

    object->Release();
    factory->Release();
    CoUninitialize();
    return complete ? 0 : 1;
}
