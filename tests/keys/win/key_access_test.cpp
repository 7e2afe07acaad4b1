// The key commands' registry steps: the settings key's access list as Wine stores and returns
// it (read back with RegGetKeySecurity, written as a security descriptor text), its order
// before the value, allow and deny, remove, the audit of the lists a machine may hold, and the
// account lookup. Every test runs in a private HKLM (KeySettingSandbox); what is checked is
// what the key carries (tests/keys/win/key_access_dll_test.cpp shows the lists at work).
#include "keys/win/KeyAccess.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

#include "keys/win/KeyStore.h"
#include "tests/support/win/key_setting.h"

namespace {

using velmora::keys::AccessList;
using velmora::keys::AccountUse;
using velmora::keys::AuditAccessList;
using velmora::keys::AuditResult;
using velmora::keys::LookUpAccount;
using velmora::keys::Removal;
using velmora::keys::SettingsKey;
using velmora::test::KeySettingSandbox;

const wchar_t kSettingsPath[] = L"SOFTWARE\\Ostra\\Velmora";
const std::string kSetting = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";

const std::string kOwnList = "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// The key's access list as a descriptor text, read with the system's own functions; "" when
// there is no key.
std::string ListText() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsPath, 0, READ_CONTROL | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return "";
    std::vector<BYTE> descriptor(4096);
    DWORD size = static_cast<DWORD>(descriptor.size());
    const LONG error = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.data(), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return "(RegGetKeySecurity failed: " + std::to_string(error) + ")";
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
        return "(no text)";
    std::string result;
    for (const wchar_t* c = text; *c; ++c) result.push_back(static_cast<char>(*c));
    LocalFree(text);
    return result;
}

// The key's owner as a descriptor text ("O:BA"); "" when there is no key.
std::string OwnerText() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsPath, 0, READ_CONTROL | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return "";
    std::vector<BYTE> descriptor(4096);
    DWORD size = static_cast<DWORD>(descriptor.size());
    const LONG error = RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION, descriptor.data(), &size);
    RegCloseKey(key);
    wchar_t* text = nullptr;
    if (error != ERROR_SUCCESS || !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                                      descriptor.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION, &text, nullptr))
        return "(no owner)";
    std::string result;
    for (const wchar_t* c = text; *c; ++c) result.push_back(static_cast<char>(*c));
    LocalFree(text);
    return result;
}

// Makes `sddl`'s owner the key's owner, as another tool would.
void PlantOwner(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsPath, 0, WRITE_OWNER | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(descriptor);
}

Removal Remove(SettingsKey& key) {
    Removal done = Removal::Removed;
    EXPECT_EQ(key.Remove(done), S_OK);
    return done;
}

// Puts a list given as a descriptor text on the key, as another tool would.
void PlantList(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsPath, 0, WRITE_DAC | WRITE_OWNER | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    const SECURITY_INFORMATION information =
        DACL_SECURITY_INFORMATION | (sddl[0] == L'O' ? OWNER_SECURITY_INFORMATION : 0);
    EXPECT_EQ(RegSetKeySecurity(key, information, descriptor), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(descriptor);
}

std::string Sid(const char* account) {
    const auto found = LookUpAccount(account);
    EXPECT_TRUE(found.has_value()) << account;
    return found ? found->sid : "S-1-0-0";
}

HRESULT Set(SettingsKey& key, const std::vector<std::string>& readers) {
    return velmora::keys::SetKeySetting(key, reinterpret_cast<const unsigned char*>(kSetting.data()), kSetting.size(),
                                       readers);
}

// Records the order of the steps and, at the moment the value is written, what the key's
// list is and whether the value is there yet.
class RecordingSettingsKey : public SettingsKey {
public:
    std::vector<std::string> steps;
    std::string listWhenValueWritten;
    HRESULT listResult = S_OK;  // a failure here stands for a list that cannot be set

    HRESULT WriteList(const AccessList& list) override {
        steps.push_back("list");
        if (FAILED(listResult)) return listResult;
        return SettingsKey::WriteList(list);
    }
    HRESULT ChangeList(const AccessList& list) override {
        steps.push_back("change list");
        return SettingsKey::ChangeList(list);
    }
    HRESULT WriteSetting(const unsigned char* setting, size_t size) override {
        steps.push_back("value");
        listWhenValueWritten = ListText();
        return SettingsKey::WriteSetting(setting, size);
    }
};

class KeyAccess : public ::testing::Test {
protected:
    KeySettingSandbox sandbox;
};

TEST_F(KeyAccess, TheListIsSetBeforeTheValueOnANewAndOnAnInheritingKey) {
    const std::string expected = kOwnList + "(A;;CC;;;NS)";
    {
        RecordingSettingsKey key;  // no key yet
        ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
        EXPECT_EQ(key.steps, (std::vector<std::string>{"list", "value"}));
        EXPECT_EQ(key.listWhenValueWritten, expected);
    }
    // A key written before the tool set lists: inherited list, old value readable by Users.
    SettingsKey plain;
    ASSERT_EQ(Remove(plain), Removal::Removed);
    sandbox.WriteRawValue(REG_BINARY, velmora::test::ProtectForTest("an older setting, 16 bytes or more"));
    ASSERT_NE(ListText().rfind("D:P", 0), 0u) << "the planted key inherits its list: " << ListText();
    {
        RecordingSettingsKey key;
        ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
        EXPECT_EQ(key.steps, (std::vector<std::string>{"list", "value"}));
        EXPECT_EQ(key.listWhenValueWritten, expected);
    }
    EXPECT_EQ(ListText(), expected);
    EXPECT_EQ(OwnerText(), "O:BA");
    velmora::keys::ServiceKey serviceKey{};
    ASSERT_EQ(velmora::keys::GetServiceKey(serviceKey), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(serviceKey.bytes), 16), kSetting.substr(0, 16));
}

TEST_F(KeyAccess, NoValueIsWrittenWhenTheListCannotBeSet) {
    RecordingSettingsKey key;
    key.listResult = E_ACCESSDENIED;
    EXPECT_EQ(Set(key, {}), E_ACCESSDENIED);
    EXPECT_EQ(key.steps, (std::vector<std::string>{"list"}));
    EXPECT_TRUE(sandbox.ReadRawValue().empty());
    // A setting too short for a key is refused before either step.
    RecordingSettingsKey other;
    EXPECT_EQ(velmora::keys::SetKeySetting(other, reinterpret_cast<const unsigned char*>("short"), 5, {}), NTE_BAD_KEY);
    EXPECT_TRUE(other.steps.empty());
    EXPECT_EQ(ListText(), "");
}

TEST_F(KeyAccess, EachReaderGetsOneReadOnlyEntry) {
    struct Case {
        std::vector<const char*> readers;
        std::string list;
    };
    const Case cases[] = {
        {{}, kOwnList},
        {{"NETWORK SERVICE"}, kOwnList + "(A;;CC;;;NS)"},
        {{"NT AUTHORITY\\NETWORK SERVICE", "LOCAL SERVICE", "NETWORK SERVICE"}, kOwnList + "(A;;CC;;;NS)(A;;CC;;;LS)"},
        {{"Backup Operators", "Administrators", "SYSTEM"}, kOwnList + "(A;;CC;;;BO)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> sids;
        for (const char* reader : c.readers) sids.push_back(Sid(reader));
        SettingsKey key;
        ASSERT_EQ(Set(key, sids), S_OK);
        EXPECT_EQ(ListText(), c.list);
    }
}

TEST_F(KeyAccess, AllowAndDenyChangeOnlyThatEntryAndNeverTheValue) {
    SettingsKey key;
    ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
    const std::vector<BYTE> value = sandbox.ReadRawValue();
    ASSERT_FALSE(value.empty());
    struct Step {
        const char* account;
        bool allow;
        std::string list;
    };
    const Step steps[] = {
        {"LOCAL SERVICE", true, kOwnList + "(A;;CC;;;NS)(A;;CC;;;LS)"},
        {"LOCAL SERVICE", true, kOwnList + "(A;;CC;;;NS)(A;;CC;;;LS)"},
        {"NETWORK SERVICE", false, kOwnList + "(A;;CC;;;LS)"},
        {"Backup Operators", false, kOwnList + "(A;;CC;;;LS)"},
        {"NT AUTHORITY\\LOCAL SERVICE", false, kOwnList},
    };
    AccessList before;
    for (const Step& step : steps) {
        RecordingSettingsKey recording;
        ASSERT_EQ(velmora::keys::ChangeReader(recording, Sid(step.account), step.allow, before), S_OK);
        EXPECT_EQ(recording.steps, (std::vector<std::string>{"change list"})) << step.account;
        EXPECT_EQ(ListText(), step.list) << (step.allow ? "allow " : "deny ") << step.account;
        EXPECT_EQ(sandbox.ReadRawValue(), value) << "the value is not touched";
    }
    // Whoever owned the key, allow and deny make Administrators its owner.
    PlantOwner(L"O:WD");
    ASSERT_EQ(key.ReadList(before), S_OK);
    EXPECT_EQ(before.owner, "S-1-1-0");
    EXPECT_FALSE(AuditAccessList(before).Passed());
    RecordingSettingsKey recording;
    ASSERT_EQ(velmora::keys::ChangeReader(recording, Sid("LOCAL SERVICE"), true, before), S_OK);
    EXPECT_EQ(OwnerText(), "O:BA");
    // Without a key there is nothing to change, and nothing is made.
    ASSERT_EQ(Remove(key), Removal::Removed);
    EXPECT_EQ(velmora::keys::ChangeReader(key, Sid("LOCAL SERVICE"), true, before), NTE_NO_KEY);
    EXPECT_EQ(ListText(), "");
}

TEST_F(KeyAccess, TheAuditOfTheListsAKeyMayCarry) {
    sandbox.WriteRawValue(REG_BINARY, velmora::test::ProtectForTest(kSetting));  // inherits its list
    SettingsKey key;
    AccessList list;
    ASSERT_EQ(key.ReadList(list), S_OK);
    AuditResult audit = AuditAccessList(list);
    EXPECT_TRUE(audit.inherited) << ListText();
    EXPECT_FALSE(audit.Passed());

    // A key made by another tool is owned by its maker's default owner (under Wine the
    // token's primary group, Domain Users): the owner is a finding of its own.
    struct Case {
        const wchar_t* list;
        bool inherited;
        std::vector<std::string> broad;
        std::string untrustedOwner;
    };
    const Case cases[] = {
        {L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;KR;;;BU)", false, {"S-1-5-32-545"}, ""},
        {L"O:BAD:P(A;CI;KA;;;SY)(A;;CC;;;WD)(A;;GR;;;AU)(A;;KR;;;BU)", false, {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"},
         ""},
        {L"O:BAD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)", true, {}, ""},
        {L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CIIO;GR;;;BU)(A;;CC;;;NS)", false, {}, ""},
        {L"O:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;CC;;;NS)", false, {}, ""},
        {L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;GX;;;BU)", false, {"S-1-5-32-545"}, ""},
        {L"O:BAD:P(D;;KR;;;BU)(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;KR;;;BU)", false, {}, ""},
        {L"O:WDD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;CC;;;NS)", false, {}, "S-1-1-0"},
        {L"O:NSD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;CC;;;NS)", false, {}, "S-1-5-20"},
    };
    for (const Case& c : cases) {
        PlantList(c.list);
        ASSERT_EQ(key.ReadList(list), S_OK);
        audit = AuditAccessList(list);
        EXPECT_EQ(audit.inherited, c.inherited) << ListText();
        EXPECT_EQ(audit.broadSids, c.broad) << ListText();
        EXPECT_EQ(audit.untrustedOwner, c.untrustedOwner) << OwnerText();
        EXPECT_EQ(audit.Passed(), !c.inherited && c.broad.empty() && c.untrustedOwner.empty()) << ListText();
    }
    // What key set writes passes.
    ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
    ASSERT_EQ(key.ReadList(list), S_OK);
    EXPECT_TRUE(AuditAccessList(list).Passed()) << ListText();
}

TEST_F(KeyAccess, RemoveDeletesTheValueTheKeyAndTheEmptyParentButKeepsAKeyWithSubkeys) {
    SettingsKey key;
    EXPECT_EQ(Remove(key), Removal::NoKey) << "nothing to remove";
    ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
    velmora::keys::ServiceKey serviceKey{};
    ASSERT_EQ(velmora::keys::GetServiceKey(serviceKey), S_OK);
    EXPECT_EQ(Remove(key), Removal::Removed);
    EXPECT_TRUE(sandbox.ReadRawValue().empty());
    AccessList list;
    EXPECT_EQ(key.ReadList(list), NTE_NO_KEY);
    EXPECT_EQ(velmora::keys::GetServiceKey(serviceKey), NTE_NO_KEY) << "the kept key is forgotten";
    HKEY parent = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra", 0, KEY_READ | KEY_WOW64_64KEY, &parent),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Remove(key), Removal::NoKey);

    // A subkey made by someone else: the value goes, the key and the subkey stay.
    ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
    ASSERT_EQ(velmora::keys::GetServiceKey(serviceKey), S_OK);
    HKEY subkey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra\\Velmora\\Other", 0, nullptr, 0,
                              KEY_READ | KEY_WOW64_64KEY, nullptr, &subkey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(subkey);
    EXPECT_EQ(Remove(key), Removal::ValueRemovedKeyKept);
    EXPECT_TRUE(sandbox.ReadRawValue().empty());
    EXPECT_EQ(velmora::keys::GetServiceKey(serviceKey), NTE_NO_KEY) << "the kept key is forgotten";
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra\\Velmora\\Other", 0, KEY_READ | KEY_WOW64_64KEY,
                            &subkey),
              ERROR_SUCCESS);
    RegCloseKey(subkey);
    EXPECT_EQ(Remove(key), Removal::NoValueKeyKept) << "again: no value to remove";
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra\\Velmora\\Other", KEY_WOW64_64KEY, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(Remove(key), Removal::Removed);
}

TEST(KeyAccounts, NamesAndSidsTheLookupKnowsAndOnesItDoesNot) {
    struct Case {
        const char* name;
        const char* sid;  // nullptr: refused
        AccountUse use;
    };
    const char kPool[] = "S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415";
    const Case cases[] = {
        {"SYSTEM", "S-1-5-18", AccountUse::WellKnownGroup},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18", AccountUse::WellKnownGroup},
        {"Administrators", "S-1-5-32-544", AccountUse::Alias},
        {"BUILTIN\\Users", "S-1-5-32-545", AccountUse::Alias},
        {"Everyone", "S-1-1-0", AccountUse::WellKnownGroup},
        {"NETWORK SERVICE", "S-1-5-20", AccountUse::WellKnownGroup},
        {"S-1-5-20", "S-1-5-20", AccountUse::WellKnownGroup},
        {"s-1-5-32-551", "S-1-5-32-551", AccountUse::Alias},
        {kPool, kPool, AccountUse::Unknown},  // a pool that is not on this machine
        {"NoSuchAccountOnThisMachine", nullptr, AccountUse::Unknown},
        {"S-1-x", nullptr, AccountUse::Unknown},
        {"", nullptr, AccountUse::Unknown},
    };
    for (const Case& c : cases) {
        const auto account = LookUpAccount(c.name);
        if (c.sid) {
            ASSERT_TRUE(account.has_value()) << c.name;
            EXPECT_EQ(account->sid, c.sid) << c.name;
            EXPECT_EQ(account->use, c.use) << c.name;
        } else {
            EXPECT_FALSE(account.has_value()) << c.name << " gave " << account->sid;
        }
    }
    // The account this process runs as is a user, by its name and by its SID.
    wchar_t user[256];
    DWORD size = sizeof user / sizeof user[0];
    ASSERT_TRUE(GetUserNameW(user, &size));
    std::string name;
    for (const wchar_t* c = user; *c; ++c) name.push_back(static_cast<char>(*c));
    const auto self = LookUpAccount(name);
    ASSERT_TRUE(self.has_value()) << name;
    EXPECT_EQ(self->use, AccountUse::User) << name;
    const auto bySid = LookUpAccount(self->sid);
    ASSERT_TRUE(bySid.has_value());
    EXPECT_EQ(bySid->use, AccountUse::User) << self->sid;
    EXPECT_EQ(velmora::keys::AccountName("S-1-5-20"), "NT AUTHORITY\\NETWORK SERVICE");
    EXPECT_EQ(velmora::keys::AccountName("S-1-5-32-544"), "BUILTIN\\Administrators");
    EXPECT_EQ(velmora::keys::AccountName("S-1-5-21-1-2-3-4242"), "S-1-5-21-1-2-3-4242") << "unknown: the SID itself";
}

}  // namespace
