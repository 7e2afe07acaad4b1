// The key on Windows: the machine's CipherKey setting in the key store, and the
// "velmora key" commands that manage it and the access list of its registry key.
#include "cli/KeySource.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliError.h"
#include "cli/Json.h"
#include "cli/Platform.h"
#include "keys/KeyFile.h"
#include "keys/win/KeyAccess.h"
#include "keys/win/KeyStore.h"
#include "service/TextCipher.h"
#include "support/Wipe.h"

namespace velmora::cli {

using keys::AccessEntry;
using keys::AccessList;
using keys::Account;
using keys::AccountName;
using keys::AuditAccessList;
using keys::AuditResult;
using keys::BroadGroupName;
using keys::ChangeReader;
using keys::CheckReader;
using keys::DeniesRead;
using keys::GrantsRead;
using keys::IsAdministrativeSid;
using keys::KeyAccessList;
using keys::LookUpAccount;
using keys::NamedReaders;
using keys::ReaderCheck;
using keys::ReaderKind;
using keys::Removal;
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
        throw CliError(kExitKeyProblem, std::string("cannot ") + doing +
                                            ": access denied (run as an administrator; for one, a deny entry of "
                                            "the key refuses it: 'velmora key readers' shows them)");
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
        // m_restore is true only when the mode was both read and changed, so the destructor never
        // sets a mode that was not read. Line input is forced on so that the read ends at Enter.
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
void ReadTypedSetting(HANDLE console, const char* prompt, SecretBytes& setting) {
    WriteErrorLine(prompt);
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

// The SID of an account named on the command line. Allowing it, an account that is not of
// one identity is refused, writing nothing: a broad group always, another group unless
// --group says that it is meant (then with a warning). Every member of a group, now and
// later, can read the key.
std::string ReaderSid(const std::string& name, bool allowing, bool groupsMeant) {
    const std::optional<Account> account = LookUpAccount(name);
    if (!account) {
        throw CliError(kExitBadInput, "no account named '" + name + "' is known on this machine; nothing was written");
    }
    if (!allowing) return account->sid;
    const ReaderCheck check = CheckReader(account->sid, account->use);
    if (check.kind == ReaderKind::Broad) {
        throw CliError(kExitBadInput, "'" + name + "' is " + check.what +
                                          ": every account in it could read the key; name the accounts that run the "
                                          "hosts instead (for an application pool its own identity, IIS "
                                          "APPPOOL\\NAME). Nothing was written");
    }
    if (check.kind == ReaderKind::Group) {
        if (!groupsMeant) {
            throw CliError(kExitBadInput, "'" + name + "' is not an account of one identity (" + check.what +
                                              "): whoever it holds could read the key; name the accounts that run "
                                              "the hosts, or give --group if it is meant. Nothing was written");
        }
        WriteErrorLine("velmora: warning: '" + name + "' is not an account of one identity (" + check.what +
                       "): every account it holds, now and later, can read the key");
    }
    return account->sid;
}

// "NT AUTHORITY\SYSTEM (full control), ..., IIS APPPOOL\Site (read)": who can read by `list`.
bool Denied(const AccessList& list, const std::string& sid) {
    for (const AccessEntry& entry : list.entries)
        if (entry.sid == sid && DeniesRead(entry)) return true;
    return false;
}

// One account that can read the key, or that a deny entry names.
struct Listed {
    std::string sid;
    std::string access;  // readers: "full control", "read", "read and more"; denied: "reading", "other rights"
    bool inherited;
};

std::vector<Listed> Readers(const AccessList& list) {
    std::vector<Listed> readers;
    for (const AccessEntry& entry : list.entries) {
        if (!GrantsRead(entry) || Denied(list, entry.sid)) continue;
        bool repeated = false;
        for (const Listed& seen : readers) repeated = repeated || seen.sid == entry.sid;
        if (repeated) continue;
        const bool full = (entry.mask & kKeyFullControl) == kKeyFullControl || (entry.mask & kGenericAll) != 0;
        const bool readOnly = (entry.mask & ~(kKeyQueryValue | kReadControl)) == 0;
        readers.push_back({entry.sid, full ? "full control" : readOnly ? "read" : "read and more", entry.inherited});
    }
    return readers;
}

std::vector<Listed> DenyingEntries(const AccessList& list) {
    std::vector<Listed> denied;
    for (const AccessEntry& entry : list.entries) {
        if (!entry.allow) denied.push_back({entry.sid, DeniesRead(entry) ? "reading" : "other rights", entry.inherited});
    }
    return denied;
}

std::string ReadersText(const AccessList& list) {
    std::string text;
    for (const Listed& reader : Readers(list)) {
        if (!text.empty()) text += ", ";
        text += AccountName(reader.sid) + " (" + reader.access + ")";
        if (reader.inherited) text += " [inherited]";
    }
    return text.empty() ? std::string("nobody") : text;
}

// " Denied: BUILTIN\Users (reading)." for the deny entries of `list`, or nothing.
std::string DeniedSentence(const AccessList& list) {
    std::string text;
    for (const Listed& entry : DenyingEntries(list)) {
        text += text.empty() ? " Denied: " : ", ";
        text += AccountName(entry.sid) + (entry.access == "reading" ? " (reading)" : " (other rights, not reading)");
        if (entry.inherited) text += " [inherited]";
    }
    return text.empty() ? text : text + ".";
}

// [{"account": NAME, "sid": SID, "access": ..., "inherited": false}, ...]
std::string ListedJson(const std::vector<Listed>& accounts) {
    std::string out = "[";
    for (const Listed& account : accounts) {
        out += (out.size() > 1 ? ", " : "") + JsonObject()
                                                   .String("account", AccountName(account.sid))
                                                   .String("sid", account.sid)
                                                   .String("access", account.access)
                                                   .Bool("inherited", account.inherited)
                                                   .Text();
    }
    return out + "]";
}

// The access list's facts, the same in key check and key readers.
void ListJson(JsonObject& json, const AccessList& list) {
    json.Bool("has_list", list.present).Bool("list_inherited", list.present && !list.isProtected);
    json.Raw("readers", ListedJson(Readers(list))).Raw("denied", ListedJson(DenyingEntries(list)));
}

// The finding on the key's owner, or nothing when SYSTEM or Administrators own it.
std::string OwnerProblem(const AuditResult& audit) {
    if (audit.untrustedOwner.empty()) return {};
    return "the key setting is owned by " + AccountName(audit.untrustedOwner) + " (" + audit.untrustedOwner +
           "), which can always change its access list";
}

AccessList ReadListOrFail(SettingsKey& key, const char* doing) {
    AccessList list;
    const HRESULT hr = key.ReadList(list);
    if (hr == NTE_NO_KEY) throw CliError(kExitKeyProblem, kNoKey);
    if (FAILED(hr)) ThrowKeyFailure(hr, doing);
    return list;
}

// The setting typed twice at the console, or all of standard input.
void ReadSetting(SecretBytes& setting) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        ReadPipedSetting(setting);
        return;
    }
    ReadTypedSetting(input, "Type the key (it is not shown) and press Enter:", setting);
    SecretBytes again;
    ReadTypedSetting(input, "Type the key again:", again);
    if (again.bytes != setting.bytes) {
        throw CliError(kExitKeyProblem, "the two keys typed differ; nothing was written");
    }
}

std::string CheckValueOf(const SecretBytes& setting) {
    keys::ServiceKey key;
    std::memcpy(key.bytes, setting.bytes.data(), sizeof key.bytes);
    const std::string value = service::KeyCheckValue(key);
    support::WipeBytes(&key, sizeof key);
    return value;
}

int SetKey(const Options& options) {
    // The readers first: an unknown account or a group is refused before the key is asked for.
    std::vector<std::string> readerSids;
    for (const std::string& reader : options.readers) readerSids.push_back(ReaderSid(reader, true, options.groupsMeant));
    SecretBytes setting;
    ReadSetting(setting);
    if (setting.bytes.size() < static_cast<size_t>(keys::kServiceKeyLength)) {
        throw CliError(kExitKeyProblem, "the key must have at least 16 bytes; nothing was written");
    }
    if (keys::BeginsWithByteOrderMark(setting.bytes.data(), setting.bytes.size())) {
        WriteErrorLine("velmora: " + keys::ByteOrderMarkWarning("the key given"));
    }
    SettingsKey key;
    HRESULT hr = SetKeySetting(key, setting.bytes.data(), setting.bytes.size(), readerSids);
    if (FAILED(hr)) ThrowKeyFailure(hr, "write the key setting");
    const AccessList written = ReadListOrFail(key, "read the access list of the key setting");
    WriteOutput("The key setting is written (check value " + CheckValueOf(setting) +
                "). It can be read by: " + ReadersText(written) + "." + DeniedSentence(written) + "\n");
    if (readerSids.empty()) {
        WriteOutput("Add the accounts that run the hosts with 'velmora key allow ACCOUNT'.\n");
    }
    FlushOutput();
    return kExitSuccess;
}

// What to run to make the list the key's own, for the message of a failed audit.
std::string AuditFix(const AccessList& list, const AuditResult& audit) {
    const char kWhat[] = " (allow and deny write the key's own list: SYSTEM and Administrators, the named readers, "
                         "the deny entries, no broad group, nothing inherited, Administrators the owner)";
    if (!audit.broadSids.empty()) return "velmora key deny \"" + AccountName(audit.broadSids.front()) + "\"" + kWhat;
    const std::vector<std::string> readers = NamedReaders(list);
    const std::string account = readers.empty() ? "ACCOUNT" : "\"" + AccountName(readers.front()) + "\"";
    return "velmora key allow " + account + kWhat;
}

// The findings of the audit in one sentence, or nothing when it passed.
std::string AuditProblem(const AuditResult& audit) {
    if (audit.noList) return "the key setting has no access list, so every account can read it";
    std::string problem;
    for (const std::string& sid : audit.broadSids) {
        problem += problem.empty() ? "the key setting can be read by the broad group " : ", and by ";
        problem += *BroadGroupName(sid) + " (" + AccountName(sid) + ", " + sid + ")";
    }
    if (audit.inherited) {
        problem += problem.empty() ? "the key setting's access list is inherited from its parent key"
                                   : "; its access list is inherited from its parent key";
    }
    const std::string owner = OwnerProblem(audit);
    if (!owner.empty()) problem += problem.empty() ? owner : "; " + owner.substr(std::strlen("the key setting "));
    return problem;
}

int CheckKey(bool json) {
    SettingsKey key;
    HRESULT hr = key.CheckSetting();
    if (FAILED(hr)) ThrowKeyFailure(hr, "read the key setting");
    std::string checkValue;
    {
        keys::ServiceKey serviceKey;
        hr = keys::GetServiceKey(serviceKey);
        if (FAILED(hr)) {
            support::WipeBytes(&serviceKey, sizeof serviceKey);
            ThrowKeyFailure(hr, "read the key setting");
        }
        checkValue = service::KeyCheckValue(serviceKey);
        support::WipeBytes(&serviceKey, sizeof serviceKey);
    }
    const AccessList list = ReadListOrFail(key, "read the access list of the key setting");
    const AuditResult audit = AuditAccessList(list);
    if (json) {
        JsonObject out;
        out.String("command", "key check").Bool("usable", true).String("check_value", checkValue);
        ListJson(out, list);
        std::vector<std::string> broad;
        for (const std::string& sid : audit.broadSids) broad.push_back(AccountName(sid));
        out.Strings("broad_groups", broad).Bool("passed", audit.Passed());
        if (audit.Passed()) out.Null("problem").Null("fix");
        else out.String("problem", AuditProblem(audit)).String("fix", AuditFix(list, audit));
        out.Number("exit_status", audit.Passed() ? kExitSuccess : kExitKeyTooOpen);
        WriteOutput(out.Text() + "\n");
        FlushOutput();
    } else {
        WriteOutput("A usable key is configured (check value " + checkValue + ").\n");
        FlushOutput();
    }
    if (!audit.Passed()) throw CliError(kExitKeyTooOpen, AuditProblem(audit) + "; fix it with: " + AuditFix(list, audit));
    if (json) return kExitSuccess;
    WriteOutput("It can be read by: " + ReadersText(list) + "." + DeniedSentence(list) + "\n");
    FlushOutput();
    return kExitSuccess;
}

int ListReaders(bool json) {
    SettingsKey key;
    const AccessList list = ReadListOrFail(key, "read the access list of the key setting");
    if (json) {
        const AuditResult audit = AuditAccessList(list);
        const std::string owner = OwnerProblem(audit);
        JsonObject out;
        out.String("command", "key readers");
        ListJson(out, list);
        if (owner.empty()) out.Null("owner_problem").Null("fix");
        else out.String("owner_problem", owner).String("fix", AuditFix(list, audit));
        out.Number("exit_status", owner.empty() ? kExitSuccess : kExitKeyTooOpen);
        WriteOutput(out.Text() + "\n");
        FlushOutput();
        if (!owner.empty()) throw CliError(kExitKeyTooOpen, owner + "; fix it with: " + AuditFix(list, audit));
        return kExitSuccess;
    }
    if (!list.present) {
        WriteOutput("The key setting has no access list: every account can read it.\n");
    } else {
        WriteOutput("The key setting can be read by: " + ReadersText(list) + "." + DeniedSentence(list) + "\n");
        if (!list.isProtected) WriteOutput("Its access list is inherited from its parent key.\n");
    }
    FlushOutput();
    const AuditResult audit = AuditAccessList(list);
    const std::string owner = OwnerProblem(audit);
    if (!owner.empty()) throw CliError(kExitKeyTooOpen, owner + "; fix it with: " + AuditFix(list, audit));
    return kExitSuccess;
}

int ChangeReaders(const Options& options) {
    const bool allow = options.command == Command::KeyAllow;
    const std::string sid = ReaderSid(options.account, allow, options.groupsMeant);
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
        WriteOutput("The access list is now the key's own: broad groups and inherited entries are gone, and "
                    "Administrators own the key.\n");
    }
    const AccessList after = WithReader(before, sid, allow);
    WriteOutput("The key setting can be read by: " + ReadersText(after) + "." + DeniedSentence(after) + "\n");
    FlushOutput();
    return kExitSuccess;
}

int RemoveKey() {
    SettingsKey key;
    Removal done = Removal::NoKey;
    const HRESULT hr = key.Remove(done);
    if (FAILED(hr)) ThrowKeyFailure(hr, "remove the key setting");
    const char kKept[] = " Its registry key HKLM\\SOFTWARE\\Ostra\\Velmora stays, because it has subkeys, which "
                         "are not the tool's.\n";
    switch (done) {
        case Removal::NoKey:
            WriteOutput("There is no key setting on this machine; nothing was removed.\n");
            break;
        case Removal::Removed:
            WriteOutput("The key setting is removed.\n");
            break;
        case Removal::ValueRemovedKeyKept:
            WriteOutput(std::string("The key setting's value is removed.") + kKept);
            break;
        case Removal::NoValueKeyKept:
            WriteOutput(std::string("There is no key setting value on this machine; nothing was removed.") + kKept);
            break;
    }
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
            return CheckKey(options.json);
        case Command::KeyReaders:
            return ListReaders(options.json);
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
