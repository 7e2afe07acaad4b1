#include "keys/AccessRules.h"

#include <algorithm>

namespace velmora::keys {

namespace {

struct BroadGroup {
    const char* sid;
    const char* name;
};

const BroadGroup kBroadGroups[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-2-0", "Local"},
    {"S-1-2-1", "Console Logon"},
    {"S-1-5-2", "Network"},
    {"S-1-5-4", "Interactive"},
    {"S-1-5-7", "Anonymous Logon"},
    {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
};

// A domain's (or a workgroup machine's) accounts: S-1-5-21-A-B-C-RID.
std::optional<std::string> DomainGroupName(const std::string& sid) {
    const std::string prefix = "S-1-5-21-";
    if (sid.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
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
    if (rid == "501") return std::string("Guest");
    return std::nullopt;
}

void AddOnce(std::vector<std::string>& sids, const std::string& sid) {
    if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(sid);
}

AccessEntry FullControl(const char* sid) {
    AccessEntry entry;
    entry.sid = sid;
    entry.mask = kKeyFullControl;
    entry.toSubkeys = true;
    return entry;
}

}  // namespace

bool GrantsRead(const AccessEntry& entry) {
    constexpr uint32_t kReadingRights =
        kKeyQueryValue | kGenericRead | kGenericAll | kMaximumAllowed | kWriteDac | kWriteOwner;
    return entry.allow && !entry.inheritOnly && (entry.mask & kReadingRights) != 0;
}

std::optional<std::string> BroadGroupName(const std::string& sid) {
    for (const BroadGroup& group : kBroadGroups)
        if (sid == group.sid) return std::string(group.name);
    return DomainGroupName(sid);
}

bool IsAdministrativeSid(const std::string& sid) { return sid == kSystemSid || sid == kAdministratorsSid; }

AccessList KeyAccessList(const std::vector<std::string>& readerSids) {
    AccessList list;
    list.isProtected = true;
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

std::vector<std::string> NamedReaders(const AccessList& list) {
    std::vector<std::string> readers;
    for (const AccessEntry& entry : list.entries) {
        if (!GrantsRead(entry) || entry.inherited || IsAdministrativeSid(entry.sid) || BroadGroupName(entry.sid)) {
            continue;
        }
        AddOnce(readers, entry.sid);
    }
    return readers;
}

AccessList WithReader(const AccessList& current, const std::string& sid, bool allow) {
    std::vector<std::string> readers = NamedReaders(current);
    if (allow) AddOnce(readers, sid);  // a reader already there keeps its place
    else readers.erase(std::remove(readers.begin(), readers.end(), sid), readers.end());
    return KeyAccessList(readers);
}

AuditResult AuditAccessList(const AccessList& list) {
    AuditResult result;
    if (!list.present) {
        result.noList = true;
        return result;
    }
    result.inherited = !list.isProtected;
    for (const AccessEntry& entry : list.entries) {
        if (entry.inherited) result.inherited = true;
        if (GrantsRead(entry) && BroadGroupName(entry.sid)) AddOnce(result.broadSids, entry.sid);
    }
    return result;
}

}  // namespace velmora::keys
