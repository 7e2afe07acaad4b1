// The key on Windows: the machine's CipherKey setting in the key store, and the
// "velmora key" commands that manage it and the access list of its registry key.
#include "cli/KeySource.h"

#include <windows.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliError.h"
#include "cli/Platform.h"
#include "keys/win/KeyAccess.h"
#include "keys/KeyFile.h"
#include "support/Wipe.h"
#include "keys/win/KeyStore.h"

namespace velmora::cli {

using keys::AccessEntry;
using keys::AccessList;
using keys::AccountName;
using keys::AuditAccessList;
using keys::AuditResult;
using keys::BroadGroupName;
using keys::ChangeReader;
using keys::IsAdministrativeSid;
using keys::KeyAccessList;
using keys::LookUpAccount;
using keys::NamedReaders;
using keys::SetKeySetting;
using keys::SettingsKey;
using keys::WithReader;
using keys::kGenericAll;
using keys::kKeyFullControl;
using keys::kKeyQueryValue;
using keys::kReadControl;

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
        if (!bytes.empty()) support::WipeBytes(bytes.data(), bytes.size());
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
    std::vector<wchar_t> typed(keys::kMaxKeyFileSize);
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
            support::WipeBytes(typed.data(), typed.size() * sizeof(wchar_t));
            throw CliError(kExitKeyProblem, "the key holds a character that the ANSI code page cannot hold; nothing "
                                            "was written");
        }
    }
    support::WipeBytes(typed.data(), typed.size() * sizeof(wchar_t));
}

// All of standard input (a pipe or a file), as its bytes stand, without a final newline.
void ReadPipedSetting(SecretBytes& setting) {
    setting.bytes.resize(keys::kMaxKeyFileSize + 1);
    size_t size = 0;
    while (size < setting.bytes.size()) {
        size_t got = ReadInput(reinterpret_cast<char*>(setting.bytes.data()) + size, setting.bytes.size() - size);
        if (got == 0) break;
        size += got;
    }
    if (size > keys::kMaxKeyFileSize) throw CliError(kExitKeyProblem, "the key is longer than 64 KiB; nothing was written");
    size = keys::KeySettingLength(setting.bytes.data(), size);
    support::WipeBytes(setting.bytes.data() + size, setting.bytes.size() - size);
    setting.bytes.resize(size);
}

// The SID of an account named on the command line; refuses, writing nothing, an unknown
// account and a broad group (a reader must be an account that runs the hosts).
std::string ReaderSid(const std::string& name, bool allowing) {
    const std::optional<std::string> sid = LookUpAccount(name);
    if (!sid) {
        throw CliError(kExitBadInput, "no account named '" + name + "' is known on this machine; nothing was written");
    }
    if (allowing) {
        if (const std::optional<std::string> group = BroadGroupName(*sid)) {
            throw CliError(kExitBadInput, "'" + name + "' is the broad group " + *group +
                                              ": every account in it could read the key; name the accounts that "
                                              "run the hosts instead. Nothing was written");
        }
    }
    return *sid;
}

// "NT AUTHORITY\SYSTEM (full control), ..., IIS APPPOOL\Site (read)": who can read by `list`.
std::string ReadersText(const AccessList& list) {
    std::string text;
    std::vector<std::string> seen;
    for (const AccessEntry& entry : list.entries) {
        if (!GrantsRead(entry)) continue;
        bool repeated = false;
        for (const std::string& sid : seen) repeated = repeated || sid == entry.sid;
        if (repeated) continue;
        seen.push_back(entry.sid);
        const bool full = (entry.mask & kKeyFullControl) == kKeyFullControl || (entry.mask & kGenericAll) != 0;
        const bool readOnly = (entry.mask & ~(kKeyQueryValue | kReadControl)) == 0;
        if (!text.empty()) text += ", ";
        text += AccountName(entry.sid) + (full ? " (full control)" : readOnly ? " (read)" : " (read and more)");
        if (entry.inherited) text += " [inherited]";
    }
    return text.empty() ? std::string("nobody") : text;
}

AccessList ReadListOrFail(SettingsKey& key, const char* doing) {
    AccessList list;
    const HRESULT hr = key.ReadList(list);
    if (hr == NTE_NO_KEY) throw CliError(kExitKeyProblem, kNoKey);
    if (FAILED(hr)) ThrowKeyFailure(hr, doing);
    return list;
}

int SetKey(const Options& options) {
    // The readers first: an unknown account is refused before the key is asked for.
    std::vector<std::string> readerSids;
    for (const std::string& reader : options.readers) readerSids.push_back(ReaderSid(reader, true));
    SecretBytes setting;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
        ReadTypedSetting(input, setting);
    } else {
        ReadPipedSetting(setting);
    }
    if (setting.bytes.size() < static_cast<size_t>(keys::kServiceKeyLength)) {
        throw CliError(kExitKeyProblem, "the key must have at least 16 bytes; nothing was written");
    }
    SettingsKey key;
    HRESULT hr = SetKeySetting(key, setting.bytes.data(), setting.bytes.size(), readerSids);
    if (FAILED(hr)) ThrowKeyFailure(hr, "write the key setting");
    WriteOutput("The key setting is written. It can be read by: " + ReadersText(KeyAccessList(readerSids)) + ".\n");
    if (readerSids.empty()) {
        WriteOutput("Add the accounts that run the hosts with 'velmora key allow ACCOUNT'.\n");
    }
    FlushOutput();
    return kExitSuccess;
}

// What to run to make the list the key's own, for the message of a failed audit.
std::string AuditFix(const AccessList& list, const AuditResult& audit) {
    if (!audit.broadSids.empty()) {
        return "velmora key deny \"" + AccountName(audit.broadSids.front()) +
               "\" (allow and deny write the key's own list: SYSTEM and Administrators, the named readers, "
               "no broad group, nothing inherited)";
    }
    const std::vector<std::string> readers = NamedReaders(list);
    const std::string account = readers.empty() ? "ACCOUNT" : "\"" + AccountName(readers.front()) + "\"";
    return "velmora key allow " + account +
           " (allow and deny write the key's own list: SYSTEM and Administrators and the named readers, nothing "
           "inherited)";
}

int CheckKey() {
    SettingsKey key;
    HRESULT hr = key.CheckSetting();
    if (FAILED(hr)) ThrowKeyFailure(hr, "read the key setting");
    const AccessList list = ReadListOrFail(key, "read the access list of the key setting");
    const AuditResult audit = AuditAccessList(list);
    WriteOutput("A usable key is configured.\n");
    FlushOutput();
    if (!audit.Passed()) {
        std::string problem;
        if (audit.noList) {
            problem = "the key setting has no access list, so every account can read it";
        } else {
            for (const std::string& sid : audit.broadSids) {
                problem += problem.empty() ? "the key setting can be read by the broad group " : ", and by ";
                problem += *BroadGroupName(sid) + " (" + AccountName(sid) + ", " + sid + ")";
            }
            if (audit.inherited) {
                problem += problem.empty() ? "the key setting's access list is inherited from its parent key"
                                           : "; its access list is inherited from its parent key";
            }
        }
        throw CliError(kExitKeyTooOpen, problem + "; fix it with: " + AuditFix(list, audit));
    }
    WriteOutput("It can be read by: " + ReadersText(list) + ".\n");
    FlushOutput();
    return kExitSuccess;
}

int ListReaders() {
    SettingsKey key;
    const AccessList list = ReadListOrFail(key, "read the access list of the key setting");
    if (!list.present) {
        WriteOutput("The key setting has no access list: every account can read it.\n");
    } else {
        WriteOutput("The key setting can be read by: " + ReadersText(list) + ".\n");
        if (!list.isProtected) WriteOutput("Its access list is inherited from its parent key.\n");
    }
    FlushOutput();
    return kExitSuccess;
}

int ChangeReaders(const Options& options) {
    const bool allow = options.command == Command::KeyAllow;
    const std::string sid = ReaderSid(options.account, allow);
    if (!allow && IsAdministrativeSid(sid)) {
        throw CliError(kExitBadInput, "SYSTEM and Administrators always keep full control of the key setting; "
                                      "nothing was written");
    }
    SettingsKey key;
    AccessList before;
    const HRESULT hr = ChangeReader(key, sid, allow, before);
    if (hr == NTE_NO_KEY) throw CliError(kExitKeyProblem, kNoKey);
    if (FAILED(hr)) ThrowKeyFailure(hr, "change the access list of the key setting");
    if (!AuditAccessList(before).Passed()) {
        WriteOutput("The access list is now the key's own: broad groups and inherited entries are gone.\n");
    }
    WriteOutput("The key setting can be read by: " + ReadersText(WithReader(before, sid, allow)) + ".\n");
    FlushOutput();
    return kExitSuccess;
}

int RemoveKey() {
    SettingsKey key;
    const HRESULT hr = key.Remove();
    if (FAILED(hr)) ThrowKeyFailure(hr, "remove the key setting");
    WriteOutput(hr == S_FALSE ? "There is no key setting on this machine; nothing was removed.\n"
                              : "The key setting is removed.\n");
    FlushOutput();
    return kExitSuccess;
}

}  // namespace

void LoadServiceKey(const Options&, keys::ServiceKey& key) {
    HRESULT hr = keys::GetServiceKey(key);
    if (FAILED(hr)) {
        support::WipeBytes(&key, sizeof key);
        ThrowKeyFailure(hr, "read the key setting");
    }
}

int RunKeyCommand(const Options& options) {
    switch (options.command) {
        case Command::KeySet:
            return SetKey(options);
        case Command::KeyCheck:
            return CheckKey();
        case Command::KeyReaders:
            return ListReaders();
        case Command::KeyAllow:
        case Command::KeyDeny:
            return ChangeReaders(options);
        case Command::KeyRemove:
            return RemoveKey();
        default:
            throw CliError(kExitInternal, "not a key command");
    }
}

}  // namespace velmora::cli
