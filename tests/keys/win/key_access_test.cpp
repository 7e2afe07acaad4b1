// The key commands' registry steps: the settings key's access list as Wine stores and returns
// it (read back with RegGetKeySecurity, written as a security descriptor text), its order
// before the value, allow and deny, remove, the audit of the lists a machine may hold, and the
// account lookup. Every test runs in a private HKLM (KeySettingSandbox). Wine does not enforce
// these lists; what is checked is what the key carries.
#include "keys/win/KeyAccess.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

#include "keys/win/KeyStore.h"
#include "tests/support/win/key_setting.h"

namespace {

using velmora::keys::AccessList;
using velmora::keys::AuditAccessList;
using velmora::keys::AuditResult;
using velmora::keys::LookUpAccount;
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

// Puts a list given as a descriptor text on the key, as another tool would.
void PlantList(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsPath, 0, WRITE_DAC | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
    RegCloseKey(key);
    LocalFree(descriptor);
}

std::string Sid(const char* account) {
    const auto sid = LookUpAccount(account);
    EXPECT_TRUE(sid.has_value()) << account;
    return sid.value_or("S-1-0-0");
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
    ASSERT_EQ(velmora::keys::SettingsKey().Remove(), S_OK);
    sandbox.WriteRawValue(REG_BINARY, velmora::test::ProtectForTest("an older setting, 16 bytes or more"));
    ASSERT_NE(ListText().rfind("D:P", 0), 0u) << "the planted key inherits its list: " << ListText();
    {
        RecordingSettingsKey key;
        ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
        EXPECT_EQ(key.steps, (std::vector<std::string>{"list", "value"}));
        EXPECT_EQ(key.listWhenValueWritten, expected);
    }
    EXPECT_EQ(ListText(), expected);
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
    for (const Step& step : steps) {
        RecordingSettingsKey recording;
        AccessList before;
        ASSERT_EQ(velmora::keys::ChangeReader(recording, Sid(step.account), step.allow, before), S_OK);
        EXPECT_EQ(recording.steps, (std::vector<std::string>{"change list"})) << step.account;
        EXPECT_EQ(ListText(), step.list) << (step.allow ? "allow " : "deny ") << step.account;
        EXPECT_EQ(sandbox.ReadRawValue(), value) << "the value is not touched";
    }
    // Without a key there is nothing to change, and nothing is made.
    ASSERT_EQ(key.Remove(), S_OK);
    AccessList before;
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

    struct Case {
        const wchar_t* list;
        bool inherited;
        std::vector<std::string> broad;
    };
    const Case cases[] = {
        {L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;KR;;;BU)", false, {"S-1-5-32-545"}},
        {L"D:P(A;CI;KA;;;SY)(A;;CC;;;WD)(A;;GR;;;AU)(A;;KR;;;BU)", false, {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}},
        {L"D:(A;CI;KA;;;SY)(A;CI;KA;;;BA)", true, {}},
        {L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CIIO;GR;;;BU)(A;;CC;;;NS)", false, {}},
        {L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;CC;;;NS)", false, {}},
    };
    for (const Case& c : cases) {
        PlantList(c.list);
        ASSERT_EQ(key.ReadList(list), S_OK);
        audit = AuditAccessList(list);
        EXPECT_EQ(audit.inherited, c.inherited) << ListText();
        EXPECT_EQ(audit.broadSids, c.broad) << ListText();
        EXPECT_EQ(audit.Passed(), !c.inherited && c.broad.empty()) << ListText();
    }
    // What key set writes passes.
    ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
    ASSERT_EQ(key.ReadList(list), S_OK);
    EXPECT_TRUE(AuditAccessList(list).Passed()) << ListText();
}

TEST_F(KeyAccess, RemoveDeletesTheValueTheKeyAndTheEmptyParent) {
    SettingsKey key;
    EXPECT_EQ(key.Remove(), S_FALSE) << "nothing to remove";
    ASSERT_EQ(Set(key, {Sid("NETWORK SERVICE")}), S_OK);
    velmora::keys::ServiceKey serviceKey{};
    ASSERT_EQ(velmora::keys::GetServiceKey(serviceKey), S_OK);
    ASSERT_EQ(key.Remove(), S_OK);
    EXPECT_TRUE(sandbox.ReadRawValue().empty());
    AccessList list;
    EXPECT_EQ(key.ReadList(list), NTE_NO_KEY);
    EXPECT_EQ(velmora::keys::GetServiceKey(serviceKey), NTE_NO_KEY) << "the kept key is forgotten";
    HKEY parent = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra", 0, KEY_READ | KEY_WOW64_64KEY, &parent),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Remove(), S_FALSE);
}

TEST(KeyAccounts, NamesAndSidsTheLookupKnowsAndOnesItDoesNot) {
    struct Case {
        const char* name;
        const char* sid;  // nullptr: refused
    };
    const Case cases[] = {
        {"SYSTEM", "S-1-5-18"},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18"},
        {"Administrators", "S-1-5-32-544"},
        {"BUILTIN\\Users", "S-1-5-32-545"},
        {"Everyone", "S-1-1-0"},
        {"NETWORK SERVICE", "S-1-5-20"},
        {"S-1-5-20", "S-1-5-20"},
        {"S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415",
         "S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415"},
        {"NoSuchAccountOnThisMachine", nullptr},
        {"S-1-x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto sid = LookUpAccount(c.name);
        if (c.sid) {
            ASSERT_TRUE(sid.has_value()) << c.name;
            EXPECT_EQ(*sid, c.sid) << c.name;
        } else {
            EXPECT_FALSE(sid.has_value()) << c.name << " gave " << sid.value_or("");
        }
    }
    EXPECT_EQ(velmora::keys::AccountName("S-1-5-20"), "NT AUTHORITY\\NETWORK SERVICE");
    EXPECT_EQ(velmora::keys::AccountName("S-1-5-32-544"), "BUILTIN\\Administrators");
    EXPECT_EQ(velmora::keys::AccountName("S-1-5-21-1-2-3-4242"), "S-1-5-21-1-2-3-4242") << "unknown: the SID itself";
}

}  // namespace
