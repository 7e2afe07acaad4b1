// The key setting's access list on Windows: accounts by name, the list read from and written
// to the registry key as a security descriptor, and the key commands' steps in their order.
#include "keys/win/KeyAccess.h"

#include <sddl.h>

#include <memory>
#include <new>

#include "keys/win/KeyStore.h"
#include "support/win/RegistryKey.h"
#include "support/win/Utf16.h"

namespace velmora::keys {

namespace {

using support::RegistryKey;

// A SID from ConvertStringSidToSidW, given back with LocalFree.
class SidFromText {
public:
    // A text that does not convert leaves Get() null, which callers must test before using the
    // SID. The conversion also takes the two-letter SDDL names, such as "BA" for Administrators,
    // besides the "S-1-..." form.
    explicit SidFromText(const std::string& text) {
        std::wstring wide(text.begin(), text.end());  // SID texts are ASCII
        if (!ConvertStringSidToSidW(wide.c_str(), &m_sid)) m_sid = nullptr;
    }
    ~SidFromText() {
        if (m_sid != nullptr) LocalFree(m_sid);
    }
    // A copy would hold the same pointer, and both destructors would give it to LocalFree.
    SidFromText(const SidFromText&) = delete;
    SidFromText& operator=(const SidFromText&) = delete;
    PSID Get() const { return m_sid; }

private:
    PSID m_sid = nullptr;
};

std::wstring Wide(const std::string& utf8) { return support::WideFromUtf8(utf8); }

std::string Utf8(const wchar_t* wide) { return support::Utf8FromWide(wide, wcslen(wide)); }

}  // namespace

// An empty result means the conversion failed. Callers here pass SIDs that a descriptor or a
// lookup gave them, so they treat it as exhausted memory.
std::string SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = Utf8(text);
    LocalFree(text);
    return result;
}

// Works from the descriptor alone, without touching the registry. The list is filled step by step,
// so after a failure it may be partly filled and must not be used.
HRESULT AccessListOf(PSECURITY_DESCRIPTOR descriptor, AccessList& list) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    list = AccessList();
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted)) return HRESULT_FROM_WIN32(GetLastError());
    if (owner != nullptr) {
        list.owner = SidText(owner);
        // An owner that is there but has no text must be an error: left empty, it would read as an
        // owner not known.
        if (list.owner.empty()) return E_OUTOFMEMORY;
    }
    // A DACL that is present but null gives everyone full access, the same as none at all. An ACL
    // with zero entries is the opposite case: it grants nobody anything, and comes out as present
    // with no entries.
    list.present = present && acl != nullptr;
    list.isProtected = (control & SE_DACL_PROTECTED) != 0;
    if (!list.present) return S_OK;
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        void* ace = nullptr;
        if (!GetAce(acl, index, &ace)) return HRESULT_FROM_WIN32(GetLastError());
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        // Registry keys carry allow and deny entries; another kind of entry is not one of ours
        // and grants nothing here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        const ACCESS_ALLOWED_ACE* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);  // same layout as denied
        AccessEntry item;
        // The SID lies inside the entry itself, and SidStart is merely its first DWORD, so the
        // address of that field is the address of the SID.
        item.sid = SidText(const_cast<DWORD*>(&entry->SidStart));
        if (item.sid.empty()) return E_OUTOFMEMORY;
        item.mask = entry->Mask;
        item.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        item.inherited = (header->AceFlags & INHERITED_ACE) != 0;
        item.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        item.toSubkeys = (header->AceFlags & CONTAINER_INHERIT_ACE) != 0;
        list.entries.push_back(item);
    }
    return S_OK;
}

namespace {

AccountUse UseOf(SID_NAME_USE use) {
    switch (use) {
        case SidTypeUser:
            return AccountUse::User;
        case SidTypeGroup:
            return AccountUse::Group;
        case SidTypeDomain:
            return AccountUse::Domain;
        case SidTypeAlias:
            return AccountUse::Alias;
        case SidTypeWellKnownGroup:
            return AccountUse::WellKnownGroup;
        case SidTypeDeletedAccount:
            return AccountUse::DeletedAccount;
        case SidTypeInvalid:
            return AccountUse::Invalid;
        case SidTypeComputer:
            return AccountUse::Computer;
        case SidTypeLabel:
            return AccountUse::Label;
        // The number is cast so that the case needs no SDK header that names it. Values without a
        // case, SidTypeUnknown among them, end as Unknown.
        case static_cast<SID_NAME_USE>(11):  // SidTypeLogonSession
            return AccountUse::LogonSession;
        default:
            return AccountUse::Unknown;
    }
}

HRESULT ReadKeyList(HKEY key, AccessList& list) {
    std::vector<BYTE> descriptor(1024);
    for (;;) {
        DWORD size = static_cast<DWORD>(descriptor.size());
        const LONG error =
            RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor.data(), &size);
        if (error == ERROR_SUCCESS) break;
        // On a short buffer the call puts the needed size in `size`, and the loop tries again,
        // since the list may have grown in between. A size that is no larger than the buffer would
        // make no progress, so it ends the loop as an error.
        if (error != ERROR_INSUFFICIENT_BUFFER || size <= descriptor.size()) return SettingFromRegistryError(error);
        descriptor.resize(size);
    }
    return AccessListOf(descriptor.data(), list);
}

// An absolute security descriptor holding `list` (protected or not), valid while it lives.
class ListDescriptor {
public:
    // Two passes: the first converts each SID and adds up the space, the second appends the
    // entries, using the SID at the same index. The finished descriptor holds pointers into m_acl
    // and m_owner, not copies, so Get() is of use only while this object lives and after Build has
    // returned S_OK.
    HRESULT Build(const AccessList& list) {
        DWORD size = sizeof(ACL);
        m_sids.clear();
        for (const AccessEntry& entry : list.entries) {
            m_sids.push_back(std::make_unique<SidFromText>(entry.sid));
            if (m_sids.back()->Get() == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_SID);
            // SidStart is counted in both the entry struct and the SID, so one DWORD comes off.
            // For SYSTEM (a 12-byte SID) and Administrators (16 bytes) the total is 8 for the ACL
            // header, 12 - 4 + 12 = 20 and 12 - 4 + 16 = 24, together 52 bytes.
            size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(m_sids.back()->Get());
        }
        m_acl.assign(size, 0);
        PACL acl = reinterpret_cast<PACL>(m_acl.data());
        if (!InitializeAcl(acl, size, ACL_REVISION)) return HRESULT_FROM_WIN32(GetLastError());
        for (size_t i = 0; i < list.entries.size(); ++i) {
            const AccessEntry& entry = list.entries[i];
            DWORD flags = 0;
            if (entry.toSubkeys) flags |= CONTAINER_INHERIT_ACE;
            if (entry.inheritOnly) flags |= INHERIT_ONLY_ACE;
            // These calls append and do not sort, so the list must already have its deny entries
            // first.
            const BOOL added = entry.allow
                                   ? AddAccessAllowedAceEx(acl, ACL_REVISION, flags, entry.mask, m_sids[i]->Get())
                                   : AddAccessDeniedAceEx(acl, ACL_REVISION, flags, entry.mask, m_sids[i]->Get());
            if (!added) return HRESULT_FROM_WIN32(GetLastError());
        }
        if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        // A key created with this descriptor takes its protection from the control bit, while
        // RegSetKeySecurity goes by the information flags below. WriteList does both, so both must
        // agree.
        if (list.isProtected && !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        m_information = DACL_SECURITY_INFORMATION |
                        (list.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        // Without an owner the owner flag stays out of m_information, and setting the list then
        // leaves the key's present owner alone.
        if (!list.owner.empty()) {
            m_owner = std::make_unique<SidFromText>(list.owner);
            if (m_owner->Get() == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_SID);
            if (!SetSecurityDescriptorOwner(&m_descriptor, m_owner->Get(), FALSE)) return HRESULT_FROM_WIN32(GetLastError());
            m_information |= OWNER_SECURITY_INFORMATION;
        }
        return S_OK;
    }
    PSECURITY_DESCRIPTOR Get() { return &m_descriptor; }
    SECURITY_INFORMATION Information() const { return m_information; }

private:
    std::vector<std::unique_ptr<SidFromText>> m_sids;
    std::unique_ptr<SidFromText> m_owner;
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_INFORMATION m_information = 0;
};

HRESULT SetKeyList(HKEY key, const AccessList& list) {
    ListDescriptor descriptor;
    HRESULT hr = descriptor.Build(list);
    if (FAILED(hr)) return hr;
    const LONG error = RegSetKeySecurity(key, descriptor.Information(), descriptor.Get());
    return error == ERROR_SUCCESS ? S_OK : SettingFromRegistryError(error);
}

}  // namespace

std::optional<Account> LookUpAccount(const std::string& name) {
    const std::wstring wide = Wide(name);
    if (wide.empty()) return std::nullopt;
    // Only a text with this prefix is taken as a SID. Others, the SDDL short names included, go to
    // the lookup by account name.
    if (wide.size() > 4 && (wide.compare(0, 4, L"S-1-") == 0 || wide.compare(0, 4, L"s-1-") == 0)) {
        SidFromText sid(name);
        if (sid.Get() == nullptr) return std::nullopt;
        // The SID is written out again from its binary form, because other code compares SIDs as
        // plain text. Its use stays Unknown when the lookup below fails: a well-formed SID is
        // still returned, and the caller decides what to make of it.
        Account account{SidText(sid.Get()), AccountUse::Unknown};
        if (account.sid.empty()) throw std::bad_alloc();
        wchar_t accountName[256];
        DWORD nameSize = sizeof accountName / sizeof accountName[0];
        wchar_t domain[256];
        DWORD domainSize = sizeof domain / sizeof domain[0];
        SID_NAME_USE use;
        if (LookupAccountSidW(nullptr, sid.Get(), accountName, &nameSize, domain, &domainSize, &use)) {
            account.use = UseOf(use);
        }
        return account;
    }
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = sizeof domain / sizeof domain[0];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, wide.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
        // nullopt tells the caller that no account was found, so exhausted memory must not end up
        // there.
        if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
        return std::nullopt;
    }
    // A name that is a domain or a machine, not an account, cannot read anything.
    if (use == SidTypeDomain || use == SidTypeInvalid || use == SidTypeUnknown) return std::nullopt;
    Account account{SidText(sid), UseOf(use)};
    if (account.sid.empty()) throw std::bad_alloc();
    return account;
}

// Each failure falls back to the SID text, so a message can still name the account. With a domain
// the result is like "NT AUTHORITY\SYSTEM"; without one it is the bare name.
std::string AccountName(const std::string& sidText) {
    SidFromText sid(sidText);
    if (sid.Get() == nullptr) return sidText;
    wchar_t name[256];
    DWORD nameSize = sizeof name / sizeof name[0];
    wchar_t domain[256];
    DWORD domainSize = sizeof domain / sizeof domain[0];
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid.Get(), name, &nameSize, domain, &domainSize, &use)) return sidText;
    const std::string account = Utf8(name);
    if (account.empty()) return sidText;
    const std::string domainName = Utf8(domain);
    return domainName.empty() ? account : domainName + "\\" + account;
}

// Asks for READ_CONTROL alone, so a deny entry on querying values does not hide the list.
// KEY_WOW64_64KEY makes 32-bit and 64-bit builds open the same key.
HRESULT SettingsKey::ReadList(AccessList& list) {
    RegistryKey settings;
    const LONG error =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, READ_CONTROL | KEY_WOW64_64KEY, settings.Out());
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
    return ReadKeyList(settings.Get(), list);
}

HRESULT SettingsKey::WriteList(const AccessList& list) {
    // Built before the registry is touched, so a SID that does not convert fails without creating
    // any key.
    ListDescriptor descriptor;
    HRESULT hr = descriptor.Build(list);
    if (FAILED(hr)) return hr;
    RegistryKey parent;
    LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsParentPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY, nullptr, parent.Out(), nullptr);
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
    // A new key is born with the list; an existing one gets it set below.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Get(), FALSE};
    RegistryKey settings;
    // For a key that already exists, RegCreateKeyExW opens it and ignores the security attributes.
    // WRITE_DAC and WRITE_OWNER are asked for because RegSetKeySecurity needs them to replace the
    // list and the owner.
    error = RegCreateKeyExW(parent.Get(), kSettingsKeyName, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            WRITE_DAC | WRITE_OWNER | READ_CONTROL | KEY_WOW64_64KEY, &attributes, settings.Out(),
                            nullptr);
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
    error = RegSetKeySecurity(settings.Get(), descriptor.Information(), descriptor.Get());
    return error == ERROR_SUCCESS ? S_OK : SettingFromRegistryError(error);
}

// Opens the key but does not create it, unlike WriteList, so changing readers where there is no
// key fails rather than leaving an empty key behind.
HRESULT SettingsKey::ChangeList(const AccessList& list) {
    RegistryKey settings;
    const LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0,
                                     WRITE_DAC | WRITE_OWNER | READ_CONTROL | KEY_WOW64_64KEY, settings.Out());
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
    return SetKeyList(settings.Get(), list);
}

HRESULT SettingsKey::WriteSetting(const unsigned char* setting, size_t size) {
    return WriteCipherKeySetting(setting, size);
}

HRESULT SettingsKey::CheckSetting() { return CheckCipherKeySetting(); }

// Takes the value away first, then the key if it has no subkeys, then the parent if nothing is
// left in it. A missing parent or key is success with NoKey, so removing twice does no harm.
// `done` has a meaning only when the call returns S_OK.
HRESULT SettingsKey::Remove(Removal& done) {
    done = Removal::NoKey;
    RegistryKey parent;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsParentPath, 0,
                               KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | KEY_WOW64_64KEY, parent.Out());
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
    {
        // The block closes this handle before RegDeleteKeyExW runs: a registry key deleted while a
        // handle is open lingers until the last handle is closed.
        RegistryKey settings;
        // No query right: a deny entry that takes reading away (even from Administrators, when
        // it names a group they are in) does not keep the setting from being removed.
        error = RegOpenKeyExW(parent.Get(), kSettingsKeyName, 0, KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY,
                              settings.Out());
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
        if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
        error = RegDeleteValueW(settings.Get(), kCipherKeyValueName);
        // A missing value is not a failure: the steps go on, so a key left without its setting can
        // still be removed.
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return SettingFromRegistryError(error);
        const bool hadValue = error == ERROR_SUCCESS;
        if (hadValue) ForgetServiceKey();
        wchar_t name[256];
        DWORD nameSize = sizeof name / sizeof name[0];
        error = RegEnumKeyExW(settings.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        // Asking for index 0 is enough: success or ERROR_MORE_DATA means there is a subkey,
        // ERROR_NO_MORE_ITEMS means there is none.
        if (error != ERROR_SUCCESS && error != ERROR_NO_MORE_ITEMS && error != ERROR_MORE_DATA) {
            return SettingFromRegistryError(error);
        }
        // Subkeys are not the tool's: the value is gone, the key stays for whoever made them.
        if (error != ERROR_NO_MORE_ITEMS) {
            done = hadValue ? Removal::ValueRemovedKeyKept : Removal::NoValueKeyKept;
            return S_OK;
        }
    }
    error = RegDeleteKeyExW(parent.Get(), kSettingsKeyName, KEY_WOW64_64KEY, 0);
    if (error != ERROR_SUCCESS) return SettingFromRegistryError(error);
    done = Removal::Removed;
    DWORD subkeys = 0;
    DWORD values = 0;
    error = RegQueryInfoKeyW(parent.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr);
    // RegDeleteKeyExW refuses a key with subkeys but deletes one that holds values, so the count
    // of values must be checked here. If the query fails, the parent stays and the removal still
    // counts as done.
    if (error == ERROR_SUCCESS && subkeys == 0 && values == 0) {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSettingsParentPath, KEY_WOW64_64KEY, 0);  // best effort: it holds nothing
    }
    return S_OK;
}

HRESULT SetKeySetting(SettingsKey& key, const unsigned char* setting, size_t size,
                      const std::vector<std::string>& readerSids) {
    // Tested before anything is written, so a setting that is too short leaves both the list and
    // the old value as they were.
    if (size < static_cast<size_t>(kServiceKeyLength)) return NTE_BAD_KEY;
    // The deny entries of a key that is there stay: someone put them there on purpose.
    AccessList current;
    HRESULT hr = key.ReadList(current);
    // NTE_NO_KEY means there is no earlier list to carry over, and an empty one gives no deny
    // entries. Other errors stop here, since going on would drop deny entries that could not be
    // read.
    if (hr == NTE_NO_KEY) current = AccessList();
    else if (FAILED(hr)) return hr;
    // The list goes on before the setting, so new key bytes are not stored under the old, possibly
    // wider list. If WriteSetting then fails, the new list stays in place.
    hr = key.WriteList(KeyAccessList(readerSids, DenyEntries(current)));
    if (FAILED(hr)) return hr;
    return key.WriteSetting(setting, size);
}

// `before` is filled ahead of the change and not altered by it, so the caller can compare it with
// the outcome or report it. If the read fails, nothing is written.
HRESULT ChangeReader(SettingsKey& key, const std::string& sid, bool allow, AccessList& before) {
    HRESULT hr = key.ReadList(before);
    if (FAILED(hr)) return hr;
    return key.ChangeList(WithReader(before, sid, allow));
}

}  // namespace velmora::keys
