// The rules of the key setting's access list, without Windows: the list "key set" writes, the
// changes of "key allow" and "key deny", and the audit of "key check".
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "keys/AccessRules.h"

namespace velmora::keys {
// Readable failures: an entry as in a security descriptor's text.
void PrintTo(const AccessEntry& entry, std::ostream* out) {
    *out << "(" << (entry.allow ? "A" : "D") << ";" << (entry.toSubkeys ? "CI" : "") << (entry.inheritOnly ? "IO" : "")
         << (entry.inherited ? "ID" : "") << ";0x" << std::hex << entry.mask << std::dec << ";;;" << entry.sid << ")";
}
}  // namespace velmora::keys

namespace {

using velmora::keys::AccessEntry;
using velmora::keys::AccessList;
using velmora::keys::AuditAccessList;
using velmora::keys::AuditResult;
using velmora::keys::BroadGroupName;
using velmora::keys::DenyEntries;
using velmora::keys::KeyAccessList;
using velmora::keys::NamedReaders;
using velmora::keys::WithReader;

// These are well-known Windows SIDs, the same on any machine. The two pool SIDs have the S-1-5-82
// form of IIS application pool identities, which stand for one account each and so can be named
// readers.
const char kSystem[] = "S-1-5-18";
const char kAdmins[] = "S-1-5-32-544";
const char kUsers[] = "S-1-5-32-545";
const char kNetworkService[] = "S-1-5-20";
const char kPool[] = "S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415";
const char kPool2[] = "S-1-5-82-1036420768-1044797643-1061213386-2937092688-4282445334";

// Sets neither allow nor toSubkeys, so both keep AccessEntry's defaults. The tests depend on allow
// starting as true, since Deny builds on this function and then flips that flag.
AccessEntry Allow(const std::string& sid, uint32_t mask, bool inherited = false, bool inheritOnly = false) {
    AccessEntry entry;
    entry.sid = sid;
    entry.mask = mask;
    entry.inherited = inherited;
    entry.inheritOnly = inheritOnly;
    return entry;
}

AccessEntry Deny(const std::string& sid, uint32_t mask) {
    AccessEntry entry = Allow(sid, mask);
    entry.allow = false;
    return entry;
}

// Leaves present and owner at their defaults, so an audit of such a list looks at a list that
// exists and names no owner. Tests that need another state set it afterwards.
AccessList List(bool isProtected, std::vector<AccessEntry> entries) {
    AccessList list;
    list.isProtected = isProtected;
    list.entries = std::move(entries);
    return list;
}

// The masks are registry rights: 0xF003F is KEY_ALL_ACCESS and 0x1 is KEY_QUERY_VALUE. Entries are
// compared as whole ordered vectors, so a change of order, flag or mask fails the test as surely
// as a missing entry.
TEST(KeyAccessRules, KeySetWritesAProtectedListOfFullControlAndReadOnlyEntries) {
    // The two full control entries must also pass to subkeys. Reader entries below are expected
    // without that flag, so a reader gains nothing on a subkey.
    AccessEntry system = Allow(kSystem, 0xF003F);
    system.toSubkeys = true;
    AccessEntry admins = Allow(kAdmins, 0xF003F);
    admins.toSubkeys = true;
    // With no readers the list still holds SYSTEM and Administrators, in that order, so the key
    // stays manageable.
    const AccessList plain = KeyAccessList({});
    EXPECT_TRUE(plain.present);
    EXPECT_TRUE(plain.isProtected);
    EXPECT_EQ(plain.entries, (std::vector<AccessEntry>{system, admins}));
    // Readers get query value and nothing more, once each; SYSTEM and Administrators stay full.
    const AccessList readers = KeyAccessList({kPool, kNetworkService, kPool, kAdmins, kSystem});
    // Five SIDs go in and two reader entries come out: the second kPool is a duplicate, and
    // kAdmins and kSystem already have full control. Readers keep the order of their first
    // appearance.
    EXPECT_EQ(readers.entries,
              (std::vector<AccessEntry>{system, admins, Allow(kPool, 0x1), Allow(kNetworkService, 0x1)}));
    EXPECT_TRUE(AuditAccessList(readers).Passed());
}

// Expected results are built with KeyAccessList, so an edited list must equal one written from
// scratch with the same readers. A newly allowed reader goes to the end.
TEST(KeyAccessRules, AllowAndDenyChangeOnlyTheNamedReader) {
    const AccessList start = KeyAccessList({kPool, kNetworkService});
    EXPECT_EQ(WithReader(start, kPool2, true).entries, KeyAccessList({kPool, kNetworkService, kPool2}).entries);
    EXPECT_EQ(WithReader(start, kPool, true).entries, start.entries) << "allowing a reader again changes nothing";
    EXPECT_EQ(WithReader(start, kPool, false).entries, KeyAccessList({kNetworkService}).entries);
    EXPECT_EQ(WithReader(start, kPool2, false).entries, start.entries) << "denying a non-reader changes nothing";
    // Administrators can neither be taken out nor made mere readers.
    EXPECT_EQ(WithReader(start, kAdmins, false).entries, start.entries);
    // Adding a 0x1 entry for SYSTEM would be pointless beside its full control entry, and
    // replacing that entry would take rights away, so the request leaves the list as it was.
    EXPECT_EQ(WithReader(start, kSystem, true).entries, start.entries);
    // Protection must survive a removal too; without it, entries of the parent key could flow back
    // in and restore reading.
    EXPECT_TRUE(WithReader(start, kPool, false).isProtected);
}

TEST(KeyAccessRules, AllowAndDenyLeaveNoBroadGroupOrInheritedEntryBehindAndKeepDenyEntries) {
    // The list a new key under HKLM\SOFTWARE gets, with one explicit reader and a deny entry.
    const AccessList inherited = List(false, {Deny(kUsers, 0x1), Allow(kUsers, 0x20019, true),
                                              Allow(kAdmins, 0xF003F, true), Allow(kPool, 0x20019),
                                              Allow("S-1-1-0", 0x1), Allow(kPool2, 0x20019, true)});
    // Of six entries one reader remains. Users is a broad group and denied besides, Administrators
    // has its own fixed entry, S-1-1-0 is Everyone, and kPool2 has its right by inheritance, not
    // by an explicit entry.
    EXPECT_EQ(NamedReaders(inherited), (std::vector<std::string>{kPool}));
    const std::vector<AccessEntry> denies = {Deny(kUsers, 0x1)};
    EXPECT_EQ(DenyEntries(inherited), denies);
    // The list is rebuilt, not patched: kPool comes in with 0x20019 (KEY_READ) and leaves with
    // 0x1, the inherited entries and Everyone disappear, and the deny entry for Users is carried
    // over through the second argument.
    EXPECT_EQ(WithReader(inherited, kNetworkService, true).entries,
              KeyAccessList({kPool, kNetworkService}, denies).entries);
    // Denying Users adds no second deny entry and drops nothing but its allow entry; the existing
    // deny stays.
    EXPECT_EQ(WithReader(inherited, kUsers, false).entries, KeyAccessList({kPool}, denies).entries);
    // The deny entries come first (the canonical order), and the owner is Administrators.
    const AccessList written = WithReader(inherited, kNetworkService, true);
    // Windows checks entries in order and stops once the requested rights are granted, so a deny
    // placed behind an allow could come too late.
    EXPECT_FALSE(written.entries.front().allow);
    EXPECT_EQ(written.owner, kAdmins);
    EXPECT_TRUE(AuditAccessList(written).Passed());
}

TEST(KeyAccessRules, AnAccountDeniedReadingIsNoReaderUntilAllowedAgain) {
    // The deny for kPool, 0x20019, contains the query value bit 0x1 and so cancels its allow of
    // 0x1. The deny for kNetworkService, 0x2, shares no bit with its allow.
    const AccessList list = List(true, {Deny(kPool, 0x20019), Allow(kSystem, 0xF003F), Allow(kPool, 0x1),
                                        Allow(kNetworkService, 0x1), Deny(kNetworkService, 0x2)});
    // A deny of setting values only takes no reading away.
    EXPECT_EQ(NamedReaders(list), (std::vector<std::string>{kNetworkService}));
    // Allowing the denied account removes its own deny entry, and no other.
    const AccessList allowed = WithReader(list, kPool, true);
    // kPool now stands last although its allow entry came before kNetworkService's: while denied
    // it did not count as a reader, so it is appended like a new one.
    EXPECT_EQ(NamedReaders(allowed), (std::vector<std::string>{kNetworkService, kPool}));
    EXPECT_EQ(DenyEntries(allowed), (std::vector<AccessEntry>{Deny(kNetworkService, 0x2)}));
    // A broad group that is denied reading does not read.
    EXPECT_TRUE(AuditAccessList(List(true, {Deny(kUsers, 0x1), Allow(kUsers, 0x20019)})).Passed());
}

// An owner can normally rewrite a key's access list whatever the entries say, so a clean list is
// not enough. An empty owner, meaning none is known, is no finding.
TEST(KeyAccessRules, TheOwnerIsAFindingUnlessSystemOrAdministrators) {
    for (const char* owner : {kSystem, kAdmins, ""}) {
        AccessList list = KeyAccessList({kPool});
        list.owner = owner;
        EXPECT_TRUE(AuditAccessList(list).Passed()) << owner;
    }
    // kPool is a permitted reader of this very list, yet still fails as its owner: reading and
    // owning are judged separately.
    for (const char* owner : {kUsers, kPool, "S-1-5-21-1-2-3-1105"}) {
        AccessList list = KeyAccessList({kPool});
        list.owner = owner;
        EXPECT_EQ(AuditAccessList(list).untrustedOwner, owner);
        EXPECT_FALSE(AuditAccessList(list).Passed()) << owner;
    }
}

// The SID is weighed before the account use. WellKnownGroup appears with both Named and Broad, and
// RID 501 is Broad although its use is User. A SID that matches no such rule falls back on its
// use: User or Computer gives Named, while Group, Alias and Unknown give Group.
TEST(KeyAccessRules, ReadersAreAccountsOfOneIdentity) {
    using velmora::keys::AccountUse;
    using velmora::keys::CheckReader;
    using velmora::keys::ReaderKind;
    struct Case {
        const char* sid;
        AccountUse use;
        ReaderKind kind;
    };
    // A prefix alone does not decide: S-1-5-80-0 covers all services and is Broad, while a longer
    // S-1-5-80 SID is one service and is Named.
    const Case cases[] = {
        {"S-1-5-21-1-2-3-1105", AccountUse::User, ReaderKind::Named},
        {"S-1-5-21-1-2-3-1106", AccountUse::Computer, ReaderKind::Named},
        {kSystem, AccountUse::WellKnownGroup, ReaderKind::Named},
        {"S-1-5-19", AccountUse::WellKnownGroup, ReaderKind::Named},
        {kNetworkService, AccountUse::WellKnownGroup, ReaderKind::Named},
        {"S-1-5-17", AccountUse::WellKnownGroup, ReaderKind::Named},
        {kPool, AccountUse::WellKnownGroup, ReaderKind::Named},
        {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", AccountUse::WellKnownGroup,
         ReaderKind::Named},
        {"S-1-5-83-1-1234-5678-9012-3456", AccountUse::WellKnownGroup, ReaderKind::Named},
        {"S-1-5-21-1-2-3-1107", AccountUse::Group, ReaderKind::Group},
        {"S-1-5-32-551", AccountUse::Alias, ReaderKind::Group},  // Backup Operators
        {"S-1-5-21-1-2-3-501", AccountUse::User, ReaderKind::Broad},  // the Guest account
        {"S-1-5-32-568", AccountUse::Alias, ReaderKind::Broad},       // IIS_IUSRS: every pool
        {"S-1-5-80-0", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-113", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-6", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-3", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-15-2-1", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-15", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-14", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-32-555", AccountUse::Alias, ReaderKind::Broad},
        {"S-1-5-32-554", AccountUse::Alias, ReaderKind::Broad},
        {"S-1-5-64-10", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-18-1", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-1-0", AccountUse::WellKnownGroup, ReaderKind::Broad},
        {"S-1-5-32-545", AccountUse::Alias, ReaderKind::Broad},
        {"S-1-5-21-1-2-3-513", AccountUse::Group, ReaderKind::Broad},
        {"S-1-5-99-1", AccountUse::Unknown, ReaderKind::Group},  // nothing the lookup knows
    };
    for (const Case& c : cases) EXPECT_EQ(CheckReader(c.sid, c.use).kind, c.kind) << c.sid;
}

// Two findings are checked independently: entries that may come from the parent key, and broad
// groups that can reach the value. The last case has both at once.
TEST(KeyAccessRules, AuditFindsBroadReadersAndInheritedLists) {
    struct Case {
        const char* what;
        AccessList list;
        bool inherited;
        std::vector<std::string> broad;
    };
    // A right counts if it reads the value or leads to reading it. WRITE_DAC (0x40000) and
    // WRITE_OWNER (0x80000) count because their holder can grant itself the rest; setting values
    // (0x2) does not. An inherit-only entry does not apply to the key itself. In the long case
    // S-1-5-32-546 occurs twice and is reported once, at its first place.
    const std::vector<Case> cases = {
        {"the list key set writes", KeyAccessList({kPool}), false, {}},
        {"Users may read", List(true, {Allow(kSystem, 0xF003F), Allow(kUsers, 0x20019)}), false, {kUsers}},
        {"Users with query value only", List(true, {Allow(kUsers, 0x1)}), false, {kUsers}},
        {"generic read", List(true, {Allow("S-1-5-11", 0x80000000)}), false, {"S-1-5-11"}},
        {"generic all", List(true, {Allow("S-1-5-4", 0x10000000)}), false, {"S-1-5-4"}},
        {"may change the list", List(true, {Allow("S-1-1-0", 0x40000)}), false, {"S-1-1-0"}},
        {"may take ownership", List(true, {Allow("S-1-5-7", 0x80000)}), false, {"S-1-5-7"}},
        {"generic execute, which for a key reads values", List(true, {Allow(kUsers, 0x20000000)}), false, {kUsers}},
        {"maximum allowed", List(true, {Allow("S-1-5-6", 0x2000000)}), false, {"S-1-5-6"}},
        {"every broad group, in order, once",
         List(true, {Allow("S-1-5-32-546", 0x1), Allow("S-1-5-7", 0x1), Allow("S-1-5-32-546", 0x20019),
                     Allow("S-1-5-21-1-2-3-513", 0x1), Allow("S-1-5-21-1-2-3-514", 0x1), Allow("S-1-2-0", 0x1)}),
         false,
         {"S-1-5-32-546", "S-1-5-7", "S-1-5-21-1-2-3-513", "S-1-5-21-1-2-3-514", "S-1-2-0"}},
        {"Users may only set values", List(true, {Allow(kUsers, 0x2)}), false, {}},
        {"Users denied", List(true, {Deny(kUsers, 0x20019)}), false, {}},
        {"for subkeys only", List(true, {Allow(kUsers, 0x80000000, false, true)}), false, {}},
        {"a named account of a domain", List(true, {Allow("S-1-5-21-1-2-3-1105", 0x20019)}), false, {}},
        {"not protected", List(false, {Allow(kSystem, 0xF003F)}), true, {}},
        {"an inherited entry in a protected list", List(true, {Allow(kSystem, 0xF003F, true)}), true, {}},
        {"inherited from HKLM\\SOFTWARE", List(false, {Allow(kUsers, 0x20019, true), Allow(kAdmins, 0xF003F, true)}),
         true, {kUsers}},
    };
    for (const Case& c : cases) {
        const AuditResult result = AuditAccessList(c.list);
        EXPECT_FALSE(result.noList) << c.what;
        EXPECT_EQ(result.inherited, c.inherited) << c.what;
        EXPECT_EQ(result.broadSids, c.broad) << c.what;
        // No case gives its list an owner of its own, so passing depends here on these two
        // findings alone.
        EXPECT_EQ(result.Passed(), !c.inherited && c.broad.empty()) << c.what;
    }
    // On Windows a missing access list grants everyone full access, unlike an empty one, which
    // grants nothing. It must therefore fail even though it is marked protected and has no entry
    // to object to.
    AccessList none;
    none.present = false;
    none.isProtected = true;
    EXPECT_TRUE(AuditAccessList(none).noList);
    EXPECT_FALSE(AuditAccessList(none).Passed());
}

TEST(KeyAccessRules, BroadGroupsByTheirSids) {
    struct Case {
        const char* sid;
        const char* name;  // nullptr: not a broad group
    };
    // Domain groups are recognized by shape and last number: S-1-5-21, three domain numbers, then
    // 513, 514 or 501. The near misses 1513 and 5450 catch a comparison by mere suffix or prefix.
    const Case cases[] = {
        {"S-1-1-0", "Everyone"},
        {"S-1-5-32-545", "Users"},
        {"S-1-5-11", "Authenticated Users"},
        {"S-1-5-4", "Interactive"},
        {"S-1-5-32-546", "Guests"},
        {"S-1-5-7", "Anonymous Logon"},
        {"S-1-5-2", "Network"},
        {"S-1-2-0", "Local"},
        {"S-1-5-21-1004336348-1177238915-682003330-513", "Domain Users"},
        {"S-1-5-21-1004336348-1177238915-682003330-514", "Domain Guests"},
        {"S-1-5-21-1004336348-1177238915-682003330-501", "Guest"},
        {"S-1-5-21-1004336348-1177238915-682003330-1513", nullptr},
        {"S-1-5-21-1-2-513", nullptr},  // not a domain account's SID
        {"S-1-5-32-568", "IIS_IUSRS"},  // every application pool of the machine
        {"S-1-5-80-0", "All Services"},
        {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", nullptr},  // one service
        {"S-1-5-18", nullptr},
        {"S-1-5-32-544", nullptr},
        {"S-1-5-20", nullptr},
        {kPool, nullptr},
        {"S-1-5-32-5450", nullptr},
    };
    for (const Case& c : cases) {
        const auto name = BroadGroupName(c.sid);
        if (c.name) {
            // ASSERT ends the test here when no name came back, because the next line dereferences
            // the optional.
            ASSERT_TRUE(name.has_value()) << c.sid;
            EXPECT_EQ(*name, c.name);
        } else {
            // value_or puts the unexpected name into the failure message without dereferencing an
            // empty optional.
            EXPECT_FALSE(name.has_value()) << c.sid << " " << name.value_or("");
        }
    }
}

}  // namespace
