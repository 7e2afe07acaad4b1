// A native client of the Velmora component for registration-free use: it is built twice,
// with the application manifest that names the assembly Ostra.Velmora (regfree_client) and
// without (regfree_client_plain), and run by run_packages.py in folders that hold the DLL and
// the assembly manifest.
//   regfree_client direct|apartment TEXT CIPHER [TEXT CIPHER ...]
// direct: creates the object by CLSID and by both ProgIDs, and calls Encrypt and Decrypt
// early-bound and by name through IDispatch; apartment: calls it from a second apartment.
// Prints one line per step ("CREATE clsid 0x00000000", "EARLY 1 OK", ...) and "DONE" last;
// what is expected of each line is the harness's table, not this program's.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/VelmoraIdl.h"

namespace {

struct Vector {
    std::wstring text;
    std::wstring cipher;
};

std::wstring Widen(const char* text) {
    std::wstring wide;
    for (; *text; ++text) wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return wide;
}

std::wstring Take(BSTR text) {
    std::wstring result = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return result;
}

// "OK" when both calls succeed and give the vector's ciphertext and text again, else what
// went wrong.
std::string Describe(HRESULT encrypted, const std::wstring& cipher, HRESULT decrypted, const std::wstring& text,
                     const Vector& vector) {
    char line[64];
    if (FAILED(encrypted)) {
        std::snprintf(line, sizeof line, "ENCRYPT-0x%08lX", static_cast<unsigned long>(encrypted));
        return line;
    }
    if (FAILED(decrypted)) {
        std::snprintf(line, sizeof line, "DECRYPT-0x%08lX", static_cast<unsigned long>(decrypted));
        return line;
    }
    if (cipher != vector.cipher) return "WRONG-CIPHERTEXT";
    if (text != vector.text) return "WRONG-TEXT";
    return "OK";
}

std::string CallEarly(IVelmora* object, const Vector& vector) {
    BSTR input = SysAllocString(vector.text.c_str());
    BSTR output = nullptr;
    HRESULT encrypted = object->Encrypt(input, &output);
    SysFreeString(input);
    std::wstring cipher = Take(output);
    input = SysAllocString(cipher.c_str());
    output = nullptr;
    HRESULT decrypted = SUCCEEDED(encrypted) ? object->Decrypt(input, &output) : E_FAIL;
    SysFreeString(input);
    std::wstring text = Take(output);
    return Describe(encrypted, cipher, decrypted, text, vector);
}

HRESULT CallByName(IDispatch* object, const wchar_t* name, const std::wstring& argument, std::wstring& result) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(argument.c_str());
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    VARIANT answer;
    VariantInit(&answer);
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &answer, nullptr, nullptr);
    VariantClear(&arg);
    if (SUCCEEDED(hr) && answer.vt == VT_BSTR) result.assign(answer.bstrVal, SysStringLen(answer.bstrVal));
    VariantClear(&answer);
    return hr;
}

std::string CallDispatch(IVelmora* object, const Vector& vector) {
    IDispatch* dispatch = nullptr;
    HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr)) return "NO-IDISPATCH";
    std::wstring cipher, text;
    HRESULT encrypted = CallByName(dispatch, L"Encrypt", vector.text, cipher);
    HRESULT decrypted = SUCCEEDED(encrypted) ? CallByName(dispatch, L"Decrypt", cipher, text) : E_FAIL;
    dispatch->Release();
    return Describe(encrypted, cipher, decrypted, text, vector);
}

IVelmora* Create(const char* what, REFCLSID clsid) {
    IVelmora* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVelmora, reinterpret_cast<void**>(&object));
    std::printf("CREATE %s 0x%08lX\n", what, static_cast<unsigned long>(hr));
    return SUCCEEDED(hr) ? object : nullptr;
}

void RunDirect(const std::vector<Vector>& vectors) {
    if (IVelmora* object = Create("clsid", CLSID_Velmora)) {
        for (size_t i = 0; i < vectors.size(); ++i) {
            std::printf("EARLY %u %s\n", static_cast<unsigned>(i + 1), CallEarly(object, vectors[i]).c_str());
            std::printf("DISPATCH %u %s\n", static_cast<unsigned>(i + 1), CallDispatch(object, vectors[i]).c_str());
        }
        object->Release();
    }
    // Under an activation context the ProgID gives an alias of the class identifier, not the
    // identifier itself: it is only used to create the object.
    for (const wchar_t* progid : {L"Ostra.Velmora", L"Ostra.Velmora.1"}) {
        CLSID clsid;
        HRESULT hr = CLSIDFromProgID(progid, &clsid);
        char what[64];
        std::snprintf(what, sizeof what, "progid-%ls", progid);
        if (FAILED(hr)) {
            std::printf("CREATE %s 0x%08lX\n", what, static_cast<unsigned long>(hr));
            continue;
        }
        if (IVelmora* object = Create(what, clsid)) {
            std::printf("EARLY-%ls 1 %s\n", progid, CallEarly(object, vectors[0]).c_str());
            object->Release();
        }
    }
}

struct ApartmentCall {
    IStream* stream = nullptr;
    const std::vector<Vector>* vectors = nullptr;
    std::vector<std::string> results;
    HRESULT unmarshaled = E_FAIL;
};

DWORD WINAPI SecondApartment(void* parameter) {
    auto* call = static_cast<ApartmentCall*>(parameter);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IVelmora* proxy = nullptr;
    call->unmarshaled = CoGetInterfaceAndReleaseStream(call->stream, IID_IVelmora, reinterpret_cast<void**>(&proxy));
    if (SUCCEEDED(call->unmarshaled)) {
        for (const Vector& vector : *call->vectors) call->results.push_back(CallEarly(proxy, vector));
        proxy->Release();
    }
    CoUninitialize();
    return 0;
}

void RunApartment(const std::vector<Vector>& vectors) {
    IVelmora* object = Create("clsid", CLSID_Velmora);
    if (!object) return;
    ApartmentCall call;
    call.vectors = &vectors;
    HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IVelmora, object, &call.stream);
    std::printf("MARSHAL 0x%08lX\n", static_cast<unsigned long>(hr));
    if (SUCCEEDED(hr)) {
        HANDLE thread = CreateThread(nullptr, 0, SecondApartment, &call, 0, nullptr);
        // The object's apartment serves the calls of the other one through its messages.
        while (MsgWaitForMultipleObjects(1, &thread, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
        CloseHandle(thread);
        std::printf("UNMARSHAL 0x%08lX\n", static_cast<unsigned long>(call.unmarshaled));
        for (size_t i = 0; i < call.results.size(); ++i) {
            std::printf("APARTMENT %u %s\n", static_cast<unsigned>(i + 1), call.results[i].c_str());
        }
    }
    object->Release();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: regfree_client direct|apartment TEXT CIPHER [TEXT CIPHER ...]\n");
        return 2;
    }
    std::vector<Vector> vectors;
    for (int i = 2; i + 1 < argc; i += 2) vectors.push_back({Widen(argv[i]), Widen(argv[i + 1])});
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (std::string(argv[1]) == "apartment") {
        RunApartment(vectors);
    } else {
        RunDirect(vectors);
    }
    CoUninitialize();
    std::printf("DONE\n");
    std::fflush(stdout);
    return 0;
}
