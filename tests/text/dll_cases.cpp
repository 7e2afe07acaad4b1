// The component's side of the command-against-component comparison: a Windows program that
// loads Velmora.DLL (by the path given, through its DllGetClassObject export, without
// registration), creates a Velmora object and calls its early-bound Encrypt and Decrypt in
// the process's ANSI code page, with the machine's CipherKey setting, and writes what they
// made:
//   dll_cases.exe DLL COUNT SEED FILE
// FILE gets, one case a line, tab-separated, all texts in UTF-8:
//   T <code page> <text> <ciphertext>       a random text of characters the code page
//                                           holds exactly, and Encrypt's result
//   J <code page> <hex> <hex>               a ciphertext with junk inserted (non-ASCII
//                                           characters of any kind, best-fit ones among
//                                           them, spaces, tabs, "-", "="), and Decrypt's
//                                           result, both as hex of their UTF-8
// Texts hold no control characters, so that a line and a tab separate them.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "server/VelmoraIdl.h"

namespace {

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// True when the character's bytes in the ANSI code page read back as the character.
bool HeldExactly(wchar_t c) {
    char bytes[8];
    const int size = WideCharToMultiByte(CP_ACP, 0, &c, 1, bytes, sizeof bytes, nullptr, nullptr);
    wchar_t back[8];
    return size > 0 && MultiByteToWideChar(CP_ACP, 0, bytes, size, back, 8) == 1 && back[0] == c;
}

enum class Method { Encrypt, Decrypt };

bool Call(IVelmora* object, Method method, const std::wstring& input, std::wstring& result) {
    BSTR in = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
    BSTR out = nullptr;
    const HRESULT hr = method == Method::Encrypt ? object->Encrypt(in, &out) : object->Decrypt(in, &out);
    SysFreeString(in);
    if (FAILED(hr)) {
        std::fprintf(stderr, "dll_cases: the call failed with 0x%08lx\n", static_cast<unsigned long>(hr));
        return false;
    }
    result.assign(out, SysStringLen(out));
    SysFreeString(out);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: dll_cases DLL COUNT SEED FILE\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    HMODULE module = LoadLibraryA(argv[1]);
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto getClassObject = module == nullptr ? nullptr
        : reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    void* factory = nullptr;
    void* instance = nullptr;
    if (getClassObject == nullptr || FAILED(getClassObject(CLSID_Velmora, IID_IClassFactory, &factory)) ||
        FAILED(static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IVelmora, &instance))) {
        std::fprintf(stderr, "dll_cases: cannot load %s or create its object\n", argv[1]);
        return 1;
    }
    static_cast<IClassFactory*>(factory)->Release();
    IVelmora* object = static_cast<IVelmora*>(instance);
    std::FILE* file = std::fopen(argv[4], "wb");
    if (file == nullptr) return 1;
    const unsigned codePage = GetACP();

    std::vector<wchar_t> held;
    for (uint32_t c = 0x20; c <= 0xFFFF; ++c) {
        if (c == 0x7F || (c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c == 0x2028 || c == 0x2029) continue;
        if (HeldExactly(static_cast<wchar_t>(c))) held.push_back(static_cast<wchar_t>(c));
    }
    std::vector<std::wstring> ciphers;
    for (int i = 0; i < count; ++i) {
        // Mostly short texts, some of several blocks; ASCII mixed in as in real data.
        const size_t length = 1 + random() % (i % 5 == 0 ? 600 : 40);
        std::wstring text;
        for (size_t k = 0; k < length; ++k) {
            text += random() % 3 == 0 ? static_cast<wchar_t>(0x20 + random() % 95) : held[random() % held.size()];
        }
        std::wstring cipher;
        if (!Call(object, Method::Encrypt, text, cipher)) return 1;
        std::fprintf(file, "T\t%u\t%s\t%s\n", codePage, Utf8(text).c_str(), Utf8(cipher).c_str());
        ciphers.push_back(cipher);
    }
    const wchar_t junk[] = {L' ', L'\t', L'-', L'='};
    for (int i = 0; i < count; ++i) {
        std::wstring cipher = ciphers[static_cast<size_t>(i)];
        const int inserts = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < inserts; ++k) {
            wchar_t c;
            const unsigned kind = random() % 8;
            if (kind == 0) {
                c = junk[random() % (sizeof junk / sizeof junk[0] - (i % 4 ? 1 : 0))];  // "=" in a quarter
            } else if (kind < 3) {
                c = held[random() % held.size()];
            } else if (kind < 5) {  // Latin letters with marks and full-width forms, often best fit to ASCII
                c = static_cast<wchar_t>(random() % 2 ? 0x100 + random() % 0x150 : 0xFF01 + random() % 0x5E);
            } else {
                do c = static_cast<wchar_t>(0xA0 + random() % (0xFFFE - 0xA0)); while (c >= 0xD800 && c <= 0xDFFF);
            }
            cipher.insert(random() % (cipher.size() + 1), 1, c);
        }
        std::wstring result;
        if (!Call(object, Method::Decrypt, cipher, result)) return 1;
        std::fprintf(file, "J\t%u\t%s\t%s\n", codePage, Hex(Utf8(cipher)).c_str(), Hex(Utf8(result)).c_str());
    }
    object->Release();
    const bool written = std::fclose(file) == 0;
    CoUninitialize();
    return written ? 0 : 1;
}
