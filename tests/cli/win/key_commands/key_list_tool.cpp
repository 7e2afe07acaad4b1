// The settings key as the key command tests see it, read and changed with the system's own
// functions only (no code of the command):
//   key_list_tool list            the key's access list as a descriptor text, or "no key"
//   key_list_tool owner           the key's owner as a descriptor text ("O:BA"), or "no key"
//   key_list_tool plant SDDL      puts that list (and its owner, when it names one) on the key
//   key_list_tool value           the CipherKey value's bytes in hex, or "no value"
//   key_list_tool inherit         makes the key with no list of its own (as older tools did)
//   key_list_tool subkey add|remove   makes or deletes a subkey "Other" of the key
//   key_list_tool whoami          the SID of the account the programs run as
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

const wchar_t kPath[] = L"SOFTWARE\\Ostra\\Velmora";

int List(SECURITY_INFORMATION information) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, READ_CONTROL | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        std::printf("no key\n");
        return 0;
    }
    std::vector<BYTE> descriptor(8192);
    DWORD size = static_cast<DWORD>(descriptor.size());
    const LONG error = RegGetKeySecurity(key, information, descriptor.data(), &size);
    RegCloseKey(key);
    wchar_t* text = nullptr;
    if (error != ERROR_SUCCESS || !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                                      descriptor.data(), SDDL_REVISION_1, information, &text, nullptr)) {
        std::printf("cannot read the list\n");
        return 1;
    }
    std::printf("%ls\n", text);
    LocalFree(text);
    return 0;
}

int Plant(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return 1;
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, WRITE_DAC | WRITE_OWNER | KEY_WOW64_64KEY, &key);
    if (error == ERROR_SUCCESS) {
        const SECURITY_INFORMATION information =
            DACL_SECURITY_INFORMATION | (sddl[0] == L'O' ? OWNER_SECURITY_INFORMATION : 0);
        error = RegSetKeySecurity(key, information, descriptor);
        RegCloseKey(key);
    }
    LocalFree(descriptor);
    return error == ERROR_SUCCESS ? 0 : 1;
}

int Value() {
    HKEY key = nullptr;
    std::vector<BYTE> data(65536);
    DWORD size = static_cast<DWORD>(data.size());
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS ||
        RegQueryValueExW(key, L"CipherKey", nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS) {
        if (key) RegCloseKey(key);
        std::printf("no value\n");
        return 0;
    }
    RegCloseKey(key);
    for (DWORD i = 0; i < size; ++i) std::printf("%02X", data[i]);
    std::printf("\n");
    return 0;
}

int Inherit() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return 1;
    RegCloseKey(key);
    return 0;
}

int Subkey(const wchar_t* what) {
    const wchar_t kSubkey[] = L"SOFTWARE\\Ostra\\Velmora\\Other";
    if (std::wcscmp(what, L"remove") == 0) {
        return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSubkey, KEY_WOW64_64KEY, 0) == ERROR_SUCCESS ? 0 : 1;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSubkey, 0, nullptr, 0, KEY_READ | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return 1;
    RegCloseKey(key);
    return 0;
}

int WhoAmI() {
    HANDLE token = nullptr;
    BYTE buffer[512];
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
    const bool done = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    CloseHandle(token);
    if (!done) return 1;
    std::printf("%ls\n", text);
    LocalFree(text);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wcscmp(argv[1], L"list") == 0) return List(DACL_SECURITY_INFORMATION);
    if (argc == 2 && std::wcscmp(argv[1], L"owner") == 0) return List(OWNER_SECURITY_INFORMATION);
    if (argc == 3 && std::wcscmp(argv[1], L"subkey") == 0) return Subkey(argv[2]);
    if (argc == 2 && std::wcscmp(argv[1], L"whoami") == 0) return WhoAmI();
    if (argc == 3 && std::wcscmp(argv[1], L"plant") == 0) return Plant(argv[2]);
    if (argc == 2 && std::wcscmp(argv[1], L"value") == 0) return Value();
    if (argc == 2 && std::wcscmp(argv[1], L"inherit") == 0) return Inherit();
    std::fprintf(stderr, "usage: key_list_tool list | owner | plant SDDL | value | inherit | subkey add|remove | "
                         "whoami\n");
    return 2;
}
