// The key on Windows: the machine's CipherKey setting in the key store, and the
// "velmora key set" and "velmora key check" commands that manage it.
#include "cli/KeySource.h"

#include <windows.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli/CliError.h"
#include "cli/Platform.h"
#include "service/KeyFile.h"
#include "support/Wipe.h"
#include "service/win/KeyStore.h"

namespace velmora::cli {

namespace {

const char kNoKey[] = "no key is configured on this machine; set one with 'velmora key set'";
const char kBadKey[] =
    "the configured key is not usable (shorter than 16 bytes, or it cannot be unprotected here); "
    "set it again with 'velmora key set'";

[[noreturn]] void ThrowKeyFailure(HRESULT hr, const char* doing) {
    if (hr == NTE_NO_KEY) throw CliError(kExitKeyProblem, kNoKey);
    if (hr == NTE_BAD_KEY) throw CliError(kExitKeyProblem, kBadKey);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
        throw CliError(kExitKeyProblem, std::string("cannot ") + doing + ": access denied (run as an administrator)");
    }
    char text[96];
    std::snprintf(text, sizeof text, "cannot %s (error 0x%08lX)", doing, static_cast<unsigned long>(hr));
    throw CliError(kExitKeyProblem, text);
}

// Bytes that hold key material, wiped when they go.
struct SecretBytes {
    std::vector<unsigned char> bytes;
    ~SecretBytes() {
        if (!bytes.empty()) WipeBytes(bytes.data(), bytes.size());
    }
};

// Turns echo off on a console for as long as it lives.
class EchoOff {
public:
    explicit EchoOff(HANDLE console) : m_console(console) {
        m_restore = GetConsoleMode(console, &m_mode) &&
                    SetConsoleMode(console, (m_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    }
    ~EchoOff() {
        if (m_restore) SetConsoleMode(m_console, m_mode);
    }

private:
    HANDLE m_console;
    DWORD m_mode = 0;
    bool m_restore = false;
};

// One line typed at the console, without echo, as bytes of the ANSI code page (the
// setting is a text of single-byte characters).
void ReadTypedSetting(HANDLE console, SecretBytes& setting) {
    WriteErrorLine("Type the key (it is not shown) and press Enter:");
    std::vector<wchar_t> typed(kMaxKeyFileSize);
    DWORD got = 0;
    {
        EchoOff echoOff(console);
        if (!ReadConsoleW(console, typed.data(), static_cast<DWORD>(typed.size()), &got, nullptr)) got = 0;
    }
    size_t count = got;
    while (count > 0 && (typed[count - 1] == L'\n' || typed[count - 1] == L'\r')) --count;
    if (count > 0) {
        const UINT codePage = GetACP();
        const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
        BOOL usedDefault = FALSE;
        BOOL* usedDefaultOut = codePage == CP_UTF8 ? nullptr : &usedDefault;
        int size = WideCharToMultiByte(codePage, flags, typed.data(), static_cast<int>(count), nullptr, 0, nullptr,
                                       usedDefaultOut);
        setting.bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
        if (size > 0) {
            WideCharToMultiByte(codePage, flags, typed.data(), static_cast<int>(count),
                                reinterpret_cast<char*>(setting.bytes.data()), size, nullptr, usedDefaultOut);
        }
        if (usedDefault) {
            WipeBytes(typed.data(), typed.size() * sizeof(wchar_t));
            throw CliError(kExitKeyProblem, "the key holds a character that the ANSI code page cannot hold; nothing "
                                            "was written");
        }
    }
    WipeBytes(typed.data(), typed.size() * sizeof(wchar_t));
}

// All of standard input (a pipe or a file), as its bytes stand, without a final newline.
void ReadPipedSetting(SecretBytes& setting) {
    setting.bytes.resize(kMaxKeyFileSize + 1);
    size_t size = 0;
    while (size < setting.bytes.size()) {
        size_t got = ReadInput(reinterpret_cast<char*>(setting.bytes.data()) + size, setting.bytes.size() - size);
        if (got == 0) break;
        size += got;
    }
    if (size > kMaxKeyFileSize) throw CliError(kExitKeyProblem, "the key is longer than 64 KiB; nothing was written");
    size = KeySettingLength(setting.bytes.data(), size);
    WipeBytes(setting.bytes.data() + size, setting.bytes.size() - size);
    setting.bytes.resize(size);
}

int SetKey() {
    SecretBytes setting;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
        ReadTypedSetting(input, setting);
    } else {
        ReadPipedSetting(setting);
    }
    if (setting.bytes.size() < static_cast<size_t>(kServiceKeyLength)) {
        throw CliError(kExitKeyProblem, "the key must have at least 16 bytes; nothing was written");
    }
    HRESULT hr = WriteCipherKeySetting(setting.bytes.data(), setting.bytes.size());
    if (FAILED(hr)) ThrowKeyFailure(hr, "write the key setting");
    WriteOutput("The key setting is written.\n");
    FlushOutput();
    return kExitSuccess;
}

int CheckKey() {
    HRESULT hr = CheckCipherKeySetting();
    if (FAILED(hr)) ThrowKeyFailure(hr, "read the key setting");
    WriteOutput("A usable key is configured.\n");
    FlushOutput();
    return kExitSuccess;
}

}  // namespace

void LoadServiceKey(const Options&, ServiceKey& key) {
    HRESULT hr = GetServiceKey(key);
    if (FAILED(hr)) {
        WipeBytes(&key, sizeof key);
        ThrowKeyFailure(hr, "read the key setting");
    }
}

int RunKeyCommand(const Options& options) {
    return options.command == Command::KeySet ? SetKey() : CheckKey();
}

}  // namespace velmora::cli
