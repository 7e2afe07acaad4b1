// IDispatch of IVelmora (slots 3 to 6) over the module's type-information holder, in a
// Wine prefix of this program's own: names to DISPIDs from the name table or the type
// information, one type information for every index, locale and thread, Invoke against
// the early-bound methods on the shared vectors, and the type library registered only
// while the module is loaded.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/VelmoraIdl.h"
#include "keys/win/KeyStore.h"
#include "tests/support/win/server_module.h"

namespace velmora::test {
namespace {

// The key that this program configures in its prefix, and the vectors made under it.
const char kKeyHex[] = "444f4e505a4953484e4b474e524d434c";

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::wstring FromCodePage(const std::vector<unsigned char>& bytes, UINT codePage) {
    if (bytes.empty()) return std::wstring();
    int length = MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), text.data(), length);
    return text;
}

std::wstring Widen(const std::string& text) { return FromCodePage(std::vector<unsigned char>(text.begin(), text.end()), CP_ACP); }

struct Vector {
    std::wstring text;
    std::wstring cipherText;
};

// The code-page-1252 vectors whose key begins with this program's key (only the first 16
// bytes take part) and whose text has no zero byte, so that it passes as a string.
std::vector<Vector> SharedVectors() {
    std::ifstream file(std::string(VELMORA_TEST_DATA_DIR) + "/service/vectors.txt");
    EXPECT_TRUE(file) << "no shared vectors";
    std::vector<Vector> vectors;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string kind, key, text, cipherText;
        if (!(fields >> kind >> key >> text >> cipherText) || kind != "1252" || key.rfind(kKeyHex, 0) != 0) continue;
        if (text == "-") text.clear();
        if (cipherText == "-") cipherText.clear();
        std::vector<unsigned char> bytes = FromHex(text);
        bool hasZero = false;
        for (unsigned char b : bytes) hasZero = hasZero || b == 0;
        if (!hasZero) vectors.push_back({FromCodePage(bytes, 1252), Widen(cipherText)});
    }
    EXPECT_GE(vectors.size(), 3u);
    return vectors;
}

std::wstring ModulePathW() { return Widen(VELMORA_DLL_PATH); }

// The type library of the module file, registered or removed as the test needs.
void RegisterTypeLibrary() {
    ITypeLib* library = nullptr;
    std::wstring path = ModulePathW();
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK);
    std::wstring directory = path.substr(0, path.find_last_of(L"\\/:") + 1);
    EXPECT_EQ(RegisterTypeLib(library, path.data(), directory.data()), S_OK);
    library->Release();
}

void UnregisterTypeLibrary() {
    UnRegisterTypeLib(LIBID_VELMORALib, 1, 0, 0, sizeof(void*) == 4 ? SYS_WIN32 : SYS_WIN64);
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_VELMORALib, 1, 0, 0, &library), TYPE_E_LIBNOTREGISTERED);
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<unsigned char> key = FromHex(kKeyHex);
        ASSERT_EQ(velmora::keys::WriteCipherKeySetting(key.data(), key.size()), S_OK);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Early bound, through slots 7 and 8.
std::wstring EarlyBound(HRESULT (STDMETHODCALLTYPE IVelmora::*method)(BSTR, BSTR*), IVelmora* object,
                        const std::wstring& input) {
    BSTR in = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    BSTR out = nullptr;
    EXPECT_EQ((object->*method)(in, &out), S_OK);
    std::wstring text = out ? std::wstring(out, SysStringLen(out)) : L"<null>";
    SysFreeString(in);
    SysFreeString(out);
    return text;
}

class LateBinding : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTypeLibrary();
        object = NewObject();
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        if (object) object->Release();
        if (factory) factory->Release();
    }

    IVelmora* NewObject() {
        if (!factory) factory = module.Factory(CLSID_Velmora);
        if (!factory) return nullptr;
        void* out = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &out), S_OK);
        return static_cast<IVelmora*>(out);
    }

    HRESULT IdOf(const wchar_t* name, DISPID* id) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
    }

    // Invokes a method with one string argument; the string result, or the failure.
    HRESULT Call(DISPID id, const std::wstring& argument, std::wstring* text) {
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocStringLen(argument.data(), static_cast<UINT>(argument.size()));
        DISPPARAMS params = {&arg, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception = {};
        UINT argError = 0;
        HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &exception, &argError);
        VariantClear(&arg);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(result.vt, VT_BSTR);
            if (result.vt == VT_BSTR) text->assign(result.bstrVal, SysStringLen(result.bstrVal));
        }
        VariantClear(&result);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return hr;
    }

    ServerModule module;
    IClassFactory* factory = nullptr;
    IVelmora* object = nullptr;
};

TEST_F(LateBinding, MemberNamesGiveTheirDispIds) {
    DISPID id = 0;
    EXPECT_EQ(IdOf(L"Encrypt", &id), S_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(IdOf(L"Decrypt", &id), S_OK);
    EXPECT_EQ(id, 2);
}

// Names outside the name table, and several names at once, get the type information's
// own answer.
TEST_F(LateBinding, OtherRequestsGetTheTypeInformationsAnswer) {
    ITypeInfo* typeInfo = nullptr;
    ASSERT_EQ(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo), S_OK);
    const std::vector<std::vector<const wchar_t*>> requests = {
        {L"encrypt"}, {L"DECRYPT"}, {L"Encrypt "}, {L"Encryp"}, {L"NoSuchMethod"}, {L""},
        {L"Encrypt", L"input"}, {L"Decrypt", L"input", L"output"}, {L"Encrypt", L"nothing"},
    };
    for (const auto& request : requests) {
        std::vector<LPOLESTR> names;
        for (const wchar_t* name : request) names.push_back(const_cast<LPOLESTR>(name));
        const UINT count = static_cast<UINT>(names.size());
        std::vector<DISPID> ours(count, 0x5EA1), theirs(count, 0x5EA1);
        HRESULT ourResult = object->GetIDsOfNames(IID_NULL, names.data(), count, LOCALE_USER_DEFAULT, ours.data());
        HRESULT theirResult = typeInfo->GetIDsOfNames(names.data(), count, theirs.data());
        EXPECT_EQ(ourResult, theirResult) << names[0] << " and " << count - 1 << " more";
        EXPECT_EQ(ours, theirs) << names[0] << " and " << count - 1 << " more";
    }
    typeInfo->Release();

    DISPID id = 0;
    EXPECT_EQ(IdOf(L"NoSuchMethod", &id), DISP_E_UNKNOWNNAME);
    LPOLESTR withParameter[] = {const_cast<LPOLESTR>(L"Encrypt"), const_cast<LPOLESTR>(L"input")};
    DISPID ids[2] = {};
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, withParameter, 2, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
}

TEST_F(LateBinding, NoNamesIsSuccessAndWritesNothing) {
    DISPID id = 0x5EA1;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, nullptr, 0, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 0x5EA1);
}

// One type information for every index and locale, with a new reference each time.
TEST_F(LateBinding, EveryIndexAndLocaleGivesTheSameTypeInformation) {
    ITypeInfo* first = nullptr;
    ASSERT_EQ(object->GetTypeInfo(0, 0x0409, &first), S_OK);
    ULONG references = first->AddRef();
    first->Release();
    for (UINT index : {0u, 1u, 7u}) {
        ITypeInfo* again = nullptr;
        ASSERT_EQ(object->GetTypeInfo(index, index == 7 ? 0x0412 : 0x0409, &again), S_OK);
        EXPECT_EQ(again, first) << index;
        ULONG now = again->AddRef();
        again->Release();
        EXPECT_EQ(now, references + 1) << index;
        references = now;
    }
    for (int i = 0; i < 4; ++i) first->Release();

    TYPEATTR* attributes = nullptr;
    ITypeInfo* typeInfo = nullptr;
    ASSERT_EQ(object->GetTypeInfo(0, 0, &typeInfo), S_OK);
    ASSERT_EQ(typeInfo->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, IID_IVelmora));
    typeInfo->ReleaseTypeAttr(attributes);
    ITypeInfo2* typeInfo2 = nullptr;
    EXPECT_EQ(typeInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&typeInfo2)), S_OK);
    EXPECT_EQ(static_cast<ITypeInfo*>(typeInfo2), typeInfo) << "the holder keeps the ITypeInfo2 of the same object";
    if (typeInfo2) typeInfo2->Release();
    typeInfo->Release();

    UINT count = 0;
    EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(object->GetTypeInfoCount(nullptr), E_POINTER);
    EXPECT_EQ(object->GetTypeInfo(0, 0, nullptr), E_POINTER);
}

TEST_F(LateBinding, InvokeGivesWhatTheEarlyBoundMethodsGive) {
    for (const Vector& vector : SharedVectors()) {
        std::wstring cipherText, text;
        ASSERT_EQ(Call(1, vector.text, &cipherText), S_OK);
        EXPECT_EQ(cipherText, vector.cipherText);
        EXPECT_EQ(cipherText, EarlyBound(&IVelmora::Encrypt, object, vector.text));
        ASSERT_EQ(Call(2, vector.cipherText, &text), S_OK);
        EXPECT_EQ(text, vector.text);
        EXPECT_EQ(text, EarlyBound(&IVelmora::Decrypt, object, vector.cipherText));
    }
}

TEST_F(LateBinding, UnknownDispIdsAreNotMembers) {
    std::wstring text;
    for (DISPID id : {0, 3, -1, 0x60000000}) EXPECT_EQ(Call(id, L"abc", &text), DISP_E_MEMBERNOTFOUND) << id;
}

// The first load from several threads at once, each with its own object in its own
// apartment: all get the one type information.
TEST_F(LateBinding, ThreadsLoadingAtOnceShareOneTypeInformation) {
    constexpr int kThreads = 8;
    std::vector<ITypeInfo*> seen(kThreads, nullptr);
    std::vector<DISPID> ids(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            void* out = nullptr;
            if (SUCCEEDED(factory->CreateInstance(nullptr, IID_IVelmora, &out))) {
                auto* own = static_cast<IVelmora*>(out);
                LPOLESTR names[] = {const_cast<LPOLESTR>(L"Decrypt")};
                own->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &ids[i]);
                own->GetTypeInfo(0, LOCALE_USER_DEFAULT, &seen[i]);
                own->Release();
            }
            CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    ITypeInfo* ours = nullptr;
    ASSERT_EQ(object->GetTypeInfo(0, 0, &ours), S_OK);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], ours) << i;
        EXPECT_EQ(ids[i], 2) << i;
        if (seen[i]) seen[i]->Release();
    }
    ours->Release();
}

// Without the type library registered, late binding fails on every call and early
// binding works; registering it while the module stays loaded lets the next call succeed.
TEST(LateBindingRegistration, WorksFromTheFirstCallAfterTheTypeLibraryIsRegistered) {
    UnregisterTypeLibrary();
    ServerModule module;
    IClassFactory* factory = module.Factory(CLSID_Velmora);
    ASSERT_NE(factory, nullptr);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVelmora, &out), S_OK);
    auto* object = static_cast<IVelmora*>(out);

    for (int attempt = 0; attempt < 2; ++attempt) {
        UINT count = 0;
        EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 1u);
        ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(Sentinel());
        EXPECT_EQ(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo), TYPE_E_LIBNOTREGISTERED);
        EXPECT_EQ(typeInfo, nullptr);
        LPOLESTR names[] = {const_cast<LPOLESTR>(L"Encrypt")};
        DISPID id = 0x5EA1;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), TYPE_E_LIBNOTREGISTERED);
        EXPECT_EQ(id, 0x5EA1);
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 0, LOCALE_USER_DEFAULT, &id), TYPE_E_LIBNOTREGISTERED);
        VARIANT result;
        VariantInit(&result);
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        EXPECT_EQ(object->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
                  TYPE_E_LIBNOTREGISTERED);
        EXPECT_EQ(result.vt, VT_EMPTY);

        for (const Vector& vector : SharedVectors()) {
            EXPECT_EQ(EarlyBound(&IVelmora::Encrypt, object, vector.text), vector.cipherText);
        }
    }

    RegisterTypeLibrary();
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Decrypt")};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 2);
    ITypeInfo* typeInfo = nullptr;
    EXPECT_EQ(object->GetTypeInfo(3, LOCALE_USER_DEFAULT, &typeInfo), S_OK);
    EXPECT_NE(typeInfo, nullptr);
    if (typeInfo) typeInfo->Release();
    object->Release();
    factory->Release();
}

}  // namespace
}  // namespace velmora::test
