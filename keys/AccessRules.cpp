/*
 * Judges which account SIDs may read a key, builds the access list that grants it, and audits an
 * existing list by the same rules. SIDs are compared as plain text throughout. CheckReader
 * classifies a candidate account. WithReader takes the current list apart with NamedReaders and
 * DenyEntries, applies one change and has KeyAccessList build a new list. The functions keep no
 * state and leave the lists they are given unchanged.
 */
#include "keys/AccessRules.h"

#include <algorithm>

namespace velmora::keys {

namespace {

struct BroadGroup {
    const char* sid;
    const char* name;
};

// Groups that hold every account, or every account of a kind (every service, every logon
// over the network, every application pool, ...).
const BroadGroup kBroadGroups[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-2-0", "Local"},
    {"S-1-2-1", "Console Logon"},
    {"S-1-5-1", "Dialup"},
    {"S-1-5-2", "Network"},
    {"S-1-5-3", "Batch"},
    {"S-1-5-4", "Interactive"},
    {"S-1-5-6", "Service"},
    {"S-1-5-7", "Anonymous Logon"},
    {"S-1-5-8", "Proxy"},
    {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-13", "Terminal Server User"},
    {"S-1-5-14", "Remote Interactive Logon"},
    {"S-1-5-15", "This Organization"},
    {"S-1-5-1000", "Other Organization"},
    {"S-1-5-113", "Local account"},
    {"S-1-5-114", "Local account and member of Administrators group"},
    {"S-1-5-64-10", "NTLM Authentication"},
    {"S-1-5-64-14", "SChannel Authentication"},
    {"S-1-5-64-21", "Digest Authentication"},
    {"S-1-5-80-0", "All Services"},
    {"S-1-15-2-1", "All Application Packages"},
    {"S-1-15-2-2", "All Restricted Application Packages"},
    {"S-1-18-1", "Authentication authority asserted identity"},
    {"S-1-18-2", "Service asserted identity"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
    {"S-1-5-32-547", "Power Users"},
    {"S-1-5-32-554", "Pre-Windows 2000 Compatible Access"},
    {"S-1-5-32-555", "Remote Desktop Users"},
    {"S-1-5-32-568", "IIS_IUSRS"},
};

// A domain's (or a workgroup machine's) accounts: S-1-5-21-A-B-C-RID.
std::optional<std::string> DomainGroupName(const std::string& sid) {
    const std::string prefix = "S-1-5-21-";
    if (sid.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // The prefix itself contains dashes, so this search always finds one. For S-1-5-21-1-2-3-513
    // the loop counts three dashes after the prefix and the RID is "513", giving "Domain Users".
    const size_t dash = sid.rfind('-');
    int parts = 0;
    for (size_t i = prefix.size(); i < sid.size(); ++i) {
        if (sid[i] == '-') ++parts;
        else if (sid[i] < '0' || sid[i] > '9') return std::nullopt;
    }
    if (parts != 3) return std::nullopt;  // three sub-authorities of the domain, then the RID
    const std::string rid = sid.substr(dash + 1);
    if (rid == "513") return std::string("Domain Users");
    if (rid == "514") return std::string("Domain Guests");
    // A single account rather than a group, but naming it here makes CheckReader return Broad
    // before the account's use is looked at.
    if (rid == "501") return std::string("Guest");
    if (rid == "515") return std::string("Domain Computers");
    return std::nullopt;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The accounts that stand for one identity by what their SID is, whatever the lookup calls
// them (it calls the service accounts "well-known groups"): SYSTEM, LOCAL SERVICE, NETWORK
// SERVICE, IUSR; a service's own SID (NT SERVICE\name, S-1-5-80-x but the all-services
// group); an application pool's identity (IIS APPPOOL\name, S-1-5-82-...); a virtual
// machine's (S-1-5-83-...).
bool IsServiceIdentity(const std::string& sid) {
    if (sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20" || sid == "S-1-5-17") return true;
    // The trailing dash keeps a longer number such as S-1-5-800 from matching.
    if (StartsWith(sid, "S-1-5-80-") && sid != "S-1-5-80-0") return true;
    return StartsWith(sid, "S-1-5-82-") || StartsWith(sid, "S-1-5-83-");
}

void AddOnce(std::vector<std::string>& sids, const std::string& sid) {
    if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(sid);
}

// Write-DAC and write-owner count as reading because their holder can change the list and grant
// itself the rest. The deny mask below leaves them out: denying only those does not stop a query,
// so such an entry must not hide a reader.
constexpr uint32_t kReadingRights =
    kKeyQueryValue | kGenericRead | kGenericExecute | kGenericAll | kMaximumAllowed | kWriteDac | kWriteOwner;
constexpr uint32_t kQueryingRights = kKeyQueryValue | kGenericRead | kGenericExecute | kGenericAll;

// Matches this exact SID anywhere in the list, before or after its allow entry; group membership
// is not resolved.
bool DeniedReading(const AccessList& list, const std::string& sid) {
    for (const AccessEntry& entry : list.entries)
        if (entry.sid == sid && DeniesRead(entry)) return true;
    return false;
}

AccessEntry FullControl(const char* sid) {
    AccessEntry entry;
    entry.sid = sid;
    entry.mask = kKeyFullControl;
    entry.toSubkeys = true;
    return entry;
}

}  // namespace

// One matching bit is enough. An inherit-only entry applies to subkeys and not to the key itself,
// so it grants nothing here.
bool GrantsRead(const AccessEntry& entry) {
    return entry.allow && !entry.inheritOnly && (entry.mask & kReadingRights) != 0;
}

bool DeniesRead(const AccessEntry& entry) {
    return !entry.allow && !entry.inheritOnly && (entry.mask & kQueryingRights) != 0;
}

// The order matters: S-1-1-0 must be caught as Broad first, and S-1-5-18 must be accepted as Named
// before the switch, where WellKnownGroup would turn it into Group.
ReaderCheck CheckReader(const std::string& sid, AccountUse use) {
    if (const std::optional<std::string> broad = BroadGroupName(sid)) return {ReaderKind::Broad, "the broad group " + *broad};
    if (IsServiceIdentity(sid)) return {ReaderKind::Named, {}};
    switch (use) {
        case AccountUse::User:
        case AccountUse::Computer:
            return {ReaderKind::Named, {}};
        case AccountUse::Group:
        case AccountUse::Alias:
        case AccountUse::WellKnownGroup:
            return {ReaderKind::Group, "a group"};
        case AccountUse::Unknown:
        case AccountUse::Invalid:
        case AccountUse::DeletedAccount:
            return {ReaderKind::Group, "the account lookup does not know it"};
        // A use not listed above falls on the refusing side, never to Named.
        default:
            return {ReaderKind::Group, "not a user, computer or service account"};
    }
}

bool IsTrustedOwner(const std::string& sid) { return IsAdministrativeSid(sid); }

std::optional<std::string> BroadGroupName(const std::string& sid) {
    for (const BroadGroup& group : kBroadGroups)
        if (sid == group.sid) return std::string(group.name);
    return DomainGroupName(sid);
}

bool IsAdministrativeSid(const std::string& sid) { return sid == kSystemSid || sid == kAdministratorsSid; }

// Protection stops entries flowing in from the parent key. Administrative SIDs are dropped from
// the readers since they already have full control: readers {A, SYSTEM, A} without denies give
// three entries, SYSTEM, Administrators and A with query only.
AccessList KeyAccessList(const std::vector<std::string>& readerSids, const std::vector<AccessEntry>& denies) {
    AccessList list;
    list.isProtected = true;
    list.owner = kAdministratorsSid;
    list.entries = denies;  // deny entries first: the canonical order
    list.entries.push_back(FullControl(kSystemSid));
    list.entries.push_back(FullControl(kAdministratorsSid));
    std::vector<std::string> readers;
    for (const std::string& sid : readerSids)
        if (!IsAdministrativeSid(sid)) AddOnce(readers, sid);
    for (const std::string& sid : readers) {
        AccessEntry entry;
        entry.sid = sid;
        entry.mask = kKeyQueryValue;
        list.entries.push_back(entry);
    }
    return list;
}

// Inherited denies are left out, as copying them would turn the parent's entries into the key's
// own.
std::vector<AccessEntry> DenyEntries(const AccessList& list) {
    std::vector<AccessEntry> denies;
    for (const AccessEntry& entry : list.entries)
        if (!entry.allow && !entry.inherited) denies.push_back(entry);
    return denies;
}

std::vector<std::string> NamedReaders(const AccessList& list) {
    std::vector<std::string> readers;
    for (const AccessEntry& entry : list.entries) {
        // A reader skipped here loses its access when WithReader rebuilds the list; one that is
        // kept comes back with the query right alone, whatever its old mask.
        if (!GrantsRead(entry) || entry.inherited || IsAdministrativeSid(entry.sid) || BroadGroupName(entry.sid) ||
            DeniedReading(list, entry.sid)) {
            continue;
        }
        AddOnce(readers, entry.sid);
    }
    return readers;
}

AccessList WithReader(const AccessList& current, const std::string& sid, bool allow) {
    std::vector<std::string> readers = NamedReaders(current);
    std::vector<AccessEntry> denies = DenyEntries(current);
    if (allow) {
        AddOnce(readers, sid);  // a reader already there keeps its place
        // Denies come first in the built list, so one left for this SID would override the new
        // grant. All of its denies go, including those unrelated to reading.
        denies.erase(std::remove_if(denies.begin(), denies.end(), [&](const AccessEntry& e) { return e.sid == sid; }),
                     denies.end());
    } else {
        // Removal only withdraws the grant; no deny is added, so access through a group remains
        // possible. Removing SYSTEM or Administrators has no effect, because KeyAccessList always
        // grants them.
        readers.erase(std::remove(readers.begin(), readers.end(), sid), readers.end());
    }
    return KeyAccessList(readers, denies);
}

AuditResult AuditAccessList(const AccessList& list) {
    AuditResult result;
    // Windows lets everyone in when a key has no list, unlike a present but empty list, which
    // grants nobody access.
    if (!list.present) {
        result.noList = true;
        return result;
    }
    result.inherited = !list.isProtected;
    for (const AccessEntry& entry : list.entries) {
        if (entry.inherited) result.inherited = true;
        // Inherited entries count here, unlike in NamedReaders, because they open the key just the
        // same.
        if (GrantsRead(entry) && BroadGroupName(entry.sid) && !DeniedReading(list, entry.sid)) {
            AddOnce(result.broadSids, entry.sid);
        }
    }
    if (!list.owner.empty() && !IsTrustedOwner(list.owner)) result.untrustedOwner = list.owner;
    return result;
}

}  // namespace velmora::keys
