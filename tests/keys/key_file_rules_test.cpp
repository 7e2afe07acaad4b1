// The rules of a key file's access list on Windows, without Windows: which lists let another
// account read or change the key, and what the refusal tells the user to run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/KeyFile.h"

namespace {

using velmora::keys::AccessEntry;
using velmora::keys::AccessList;
using velmora::keys::AuditKeyFileList;
using velmora::keys::KeyFileListAudit;
using velmora::keys::KeyFileListFault;

// The audit compares accounts as SID text. This one is passed to it as the user whose key file it
// is; the next differs only in its last number, 1002 against 1001, and must still count as a
// stranger.
const char kUser[] = "S-1-5-21-1-2-3-1001";
const char kOtherUser[] = "S-1-5-21-1-2-3-1002";
const char kSystem[] = "S-1-5-18";
const char kAdmins[] = "S-1-5-32-544";
const char kUsers[] = "S-1-5-32-545";
const char kEveryone[] = "S-1-1-0";
const uint32_t kFullControl = 0x1F01FF;     // FILE_ALL_ACCESS
// Contains bit 0x1, FILE_READ_DATA, so an entry with this mask exposes the key's content;
// kReadAttributes below lacks that bit and passes.
const uint32_t kReadAndExecute = 0x1200A9;  // what Users get under a user's folder
const uint32_t kReadAttributes = 0x100080;  // FILE_READ_ATTRIBUTES | SYNCHRONIZE
// Generic rights are high bits that carry none of the specific file bits, so a test for 0x1 alone
// would miss kGenericRead. For files, generic execute maps to no right to read or write data.
const uint32_t kGenericExecute = 0x20000000;
const uint32_t kGenericWrite = 0x40000000;
const uint32_t kGenericRead = 0x80000000;
// The right to rewrite the access list counts as open access, because its holder can grant itself
// the rest.
const uint32_t kWriteDac = 0x40000;

// Filled by position in the table below: the two flags are adjacent bools, so swapping them still
// compiles and changes what a case means.
struct Entry {
    const char* sid;
    uint32_t mask;
    bool allow;
    bool inheritOnly;
};

struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* owner;
    // False stands for a file without any access list, which Windows treats as open to everyone;
    // that differs from a list that is present but has no entries.
    bool present;
    // Compared as a vector, so the order counts too: accounts are expected in the order in which
    // the list first names them.
    std::vector<std::string> open;  // the accounts found
    bool foreignOwner;
};

AccessList ListOf(const Case& c) {
    AccessList list;
    list.present = c.present;
    list.owner = c.owner;
    for (const Entry& e : c.entries) {
        AccessEntry entry;
        entry.sid = e.sid;
        entry.mask = e.mask;
        entry.allow = e.allow;
        entry.inheritOnly = e.inheritOnly;
        list.entries.push_back(entry);
    }
    return list;
}

TEST(KeyFileRules, OnlyTheUserSystemAndAdministratorsMayReadOrChangeTheFile) {
    // In the deny case, Users are denied 0x1 and then allowed 0x1200A9, and are still reported. In
    // the last case Users appear twice and Everyone once, which gives two accounts, not three.
    const std::vector<Case> cases = {
        {"private", {{kUser, kFullControl, true, false}, {kSystem, kFullControl, true, false},
                     {kAdmins, kFullControl, true, false}}, kUser, true, {}, false},
        {"owned by Administrators", {{kUser, kFullControl, true, false}}, kAdmins, true, {}, false},
        {"Users read, inherited from the folder", {{kUser, kFullControl, true, false},
                                                  {kUsers, kReadAndExecute, true, false}}, kUser, true, {kUsers}, false},
        {"Everyone as Wine maps mode 644", {{kSystem, kFullControl, true, false}, {kUser, kFullControl, true, false},
                                            {kEveryone, kReadAndExecute, true, false}}, kUser, true, {kEveryone}, false},
        {"another user's read", {{kOtherUser, 0x1, true, false}}, kUser, true, {kOtherUser}, false},
        {"another user's generic read", {{kOtherUser, kGenericRead, true, false}}, kUser, true, {kOtherUser}, false},
        {"another user may write it", {{kOtherUser, kGenericWrite, true, false}}, kUser, true, {kOtherUser}, false},
        {"another user may change its list", {{kOtherUser, kWriteDac, true, false}}, kUser, true, {kOtherUser}, false},
        {"generic execute gives no data", {{kUsers, kGenericExecute, true, false}}, kUser, true, {}, false},
        {"attributes only", {{kEveryone, kReadAttributes, true, false}}, kUser, true, {}, false},
        {"inherit-only entries are for children", {{kUsers, kFullControl, true, true}}, kUser, true, {}, false},
        {"a deny entry is not counted in the file's favour", {{kUsers, 0x1, false, false},
                                                              {kUsers, kReadAndExecute, true, false}},
         kUser, true, {kUsers}, false},
        {"no list at all", {}, kUser, false, {}, false},
        {"another user owns it", {{kUser, kFullControl, true, false}}, kOtherUser, true, {}, true},
        {"each account once", {{kUsers, 0x1, true, false}, {kUsers, kFullControl, true, false},
                               {kEveryone, 0x1, true, false}}, kUser, true, {kUsers, kEveryone}, false},
    };
    for (const Case& c : cases) {
        const KeyFileListAudit audit = AuditKeyFileList(ListOf(c), kUser);
        EXPECT_EQ(audit.openSids, c.open) << c.name;
        // A missing list has no entries to report, so openSids stays empty and this flag alone
        // makes the audit fail.
        EXPECT_EQ(audit.noList, !c.present) << c.name;
        EXPECT_EQ(!audit.foreignOwner.empty(), c.foreignOwner) << c.name;
        EXPECT_EQ(audit.Passed(), c.open.empty() && c.present && !c.foreignOwner) << c.name;
    }
}

// Stands in for the system's account lookup, so the expected messages are the same on any machine.
// An unknown SID comes back unchanged.
std::string NameOf(const std::string& sid) {
    if (sid == kUsers) return "BUILTIN\\Users";
    if (sid == kOtherUser) return "HOST\\bob";
    return sid;
}

TEST(KeyFileRules, TheRefusalNamesTheAccountsAndTheCommandsThatMakeTheFilePrivate) {
    KeyFileListAudit audit;
    // Filled by hand, so the wording is tested apart from the audit. Users are described as a
    // broad group while the other account shows its SID; the commands name both by SID, where
    // icacls needs the leading asterisk. The space in the path shows why the command quotes it.
    audit.openSids = {kUsers, kOtherUser};
    EXPECT_EQ(KeyFileListFault("C:\\keys\\new key.txt", audit, kUser, NameOf),
              "the key file 'C:\\keys\\new key.txt' can be read or changed by BUILTIN\\Users (the broad group Users), "
              "HOST\\bob (S-1-5-21-1-2-3-1002); make it private with: icacls \"C:\\keys\\new key.txt\" "
              "/inheritance:r /grant:r *S-1-5-21-1-2-3-1001:F /remove:g *S-1-5-32-545 *S-1-5-21-1-2-3-1002");
    KeyFileListAudit owned;
    // With a foreign owner as the only finding, the advice is takeown alone, without an icacls
    // command.
    owned.foreignOwner = kOtherUser;
    EXPECT_EQ(KeyFileListFault("k", owned, kUser, NameOf),
              "the key file 'k' is owned by HOST\\bob (S-1-5-21-1-2-3-1002), who can always change its access list; "
              "make it private with: takeown /f \"k\"");
    KeyFileListAudit none;
    // No account is named here, so the icacls command ends after the grant, without a /remove:g
    // part.
    none.noList = true;
    EXPECT_EQ(KeyFileListFault("k", none, kUser, NameOf),
              "the key file 'k' has no access list, so every account can read and change it; make it private with: "
              "icacls \"k\" /inheritance:r /grant:r *S-1-5-21-1-2-3-1001:F");
}

}  // namespace
