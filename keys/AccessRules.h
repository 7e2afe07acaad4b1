// The access list of the settings key, as plain data, and the rules the key commands apply
// to it: the list that "velmora key set" writes, how "allow" and "deny" change it, and the
// audit of "velmora key check". No system code: accounts are SID texts ("S-1-5-18"), access
// masks are the registry's (KEY_QUERY_VALUE is 0x1), so the rules are tested anywhere.
//
// Machine-scope DPAPI lets any local process unprotect the CipherKey blob, so the key's list
// is what keeps other accounts out. The list the tool writes is protected (nothing inherited),
// gives full control to SYSTEM and Administrators (inherited by any subkey) and read, that is
// query value and nothing more, to each reader. It has no deny entries: a deny entry for a
// group would also lock out the administrators in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::keys {

inline constexpr char kSystemSid[] = "S-1-5-18";
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";

// Registry access rights and entry flags, with their Windows values.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeyFullControl = 0xF003F;  // KEY_ALL_ACCESS
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kWriteDac = 0x00040000;
inline constexpr uint32_t kWriteOwner = 0x00080000;
inline constexpr uint32_t kMaximumAllowed = 0x02000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericRead = 0x80000000;

struct AccessEntry {
    std::string sid;
    uint32_t mask = 0;
    bool allow = true;         // an allow entry, else a deny entry
    bool inherited = false;    // came from the parent key (INHERITED_ACE)
    bool inheritOnly = false;  // applies to subkeys only, not to the key itself (INHERIT_ONLY_ACE)
    bool toSubkeys = false;    // inherited by subkeys (CONTAINER_INHERIT_ACE)
    bool operator==(const AccessEntry& other) const {
        return sid == other.sid && mask == other.mask && allow == other.allow && inherited == other.inherited &&
               inheritOnly == other.inheritOnly && toSubkeys == other.toSubkeys;
    }
};

struct AccessList {
    bool present = true;       // false: no list at all, which lets everyone do everything
    bool isProtected = false;  // true: the key's own list, the parent's entries not inherited
    std::vector<AccessEntry> entries;
};

// Whether the entry lets its account read the key's values: an allow entry that applies to
// the key itself and grants query value, or a right that includes it or lets the account
// give it to itself (generic read or all, maximum allowed, change the list or the owner).
bool GrantsRead(const AccessEntry& entry);

// The name of a broad group ("Everyone", "Users", ...) when `sid` is one: a group that holds
// every account, or every account of a kind, so that reading by it is reading by anyone.
// Everyone, Users, Authenticated Users, Interactive, Guests, Anonymous Logon, Network, Local,
// Console Logon, and a domain's Domain Users, Domain Guests and Guest.
std::optional<std::string> BroadGroupName(const std::string& sid);

// SYSTEM or Administrators: always full control, never a reader to add or remove.
bool IsAdministrativeSid(const std::string& sid);

// The list "velmora key set" writes: protected, full control for SYSTEM and Administrators,
// then one read-only entry for each reader, in the order given, without repeats.
AccessList KeyAccessList(const std::vector<std::string>& readerSids);

// The accounts that read the key by an entry of its own: every allow entry that grants
// reading, not inherited, other than SYSTEM, Administrators and the broad groups. In list
// order, without repeats.
std::vector<std::string> NamedReaders(const AccessList& list);

// The list after "velmora key allow" (allow) or "velmora key deny" (!allow) of `sid`: the
// list "key set" writes for the named readers of `current`, with `sid` added or removed.
// Everything else of the named readers stays as it is.
AccessList WithReader(const AccessList& current, const std::string& sid, bool allow);

struct AuditResult {
    bool noList = false;                 // no list at all: everyone has every right
    bool inherited = false;              // not protected, or holding inherited entries
    std::vector<std::string> broadSids;  // broad groups that can read, in list order, no repeats
    bool Passed() const { return !noList && !inherited && broadSids.empty(); }
};

// The audit of "velmora key check".
AuditResult AuditAccessList(const AccessList& list);

}  // namespace velmora::keys
