// The access list of the settings key, as plain data, and the rules the key commands apply
// to it: who may be named a reader, the list that "velmora key set" writes, how "allow" and
// "deny" change it, and the audit of "velmora key check". No system code: accounts are SID
// texts ("S-1-5-18") with what the platform's account lookup says they are, access masks are
// the registry's (KEY_QUERY_VALUE is 0x1), so the rules are tested anywhere.
//
// Machine-scope DPAPI lets any local process unprotect the CipherKey blob, so the key's list
// is what keeps other accounts out. The rules:
// - Who may read: an account named as a reader stands for one identity (a user or computer
//   account, a service's or an application pool's own identity, a virtual account, SYSTEM,
//   LOCAL SERVICE, NETWORK SERVICE, IUSR). A group is refused unless the administrator says
//   it is meant (--group), and the broad groups (every account, or every account of a kind:
//   Everyone, Users, Authenticated Users, SERVICE, IIS_IUSRS, ...) are refused always.
// - What counts as reading: an allow entry on the key itself whose rights, with generic
//   rights mapped as a registry key maps them, include querying values (query value, generic
//   read, execute or all, maximum allowed), or that can change the list or the owner (write
//   DAC, write owner), unless a deny entry of the same account takes querying values away.
// - The list the tool writes: protected (nothing inherited), owned by Administrators, the
//   deny entries it found first (canonical order, never dropped), then full control for
//   SYSTEM and Administrators (inherited by any subkey), then read (query value and nothing
//   more) for each named reader.
// - What the audit finds: no list, an inherited list, a broad group that reads, an owner
//   other than SYSTEM or Administrators (an owner may always rewrite the list).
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
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;  // KEY_EXECUTE for a key: KEY_READ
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
    std::string owner;         // the key's owner (a SID text), empty when not known
    std::vector<AccessEntry> entries;
};

// Whether the entry lets its account read the key's values (an allow entry; see above).
bool GrantsRead(const AccessEntry& entry);
// Whether a deny entry takes the querying of values away from its account.
bool DeniesRead(const AccessEntry& entry);

// The name of a broad group when `sid` is one: a group that holds every account, or every
// account of a kind, so that reading by it is reading by anyone of that kind.
std::optional<std::string> BroadGroupName(const std::string& sid);

// What the platform's account lookup says a SID is (LookupAccountSid's SID_NAME_USE).
enum class AccountUse { User, Group, Domain, Alias, WellKnownGroup, DeletedAccount, Invalid, Unknown, Computer, Label,
                        LogonSession };

enum class ReaderKind {
    Named,  // one identity: may be named a reader
    Group,  // a group of accounts: only when the administrator says it is meant
    Broad,  // a broad group: never
};

struct ReaderCheck {
    ReaderKind kind = ReaderKind::Named;
    // For the message: Broad "the broad group Users"; Group why it is not one identity ("a
    // group", "the account lookup does not know it").
    std::string what;
};

// Whether `sid`, which the lookup calls `use`, may be named a reader.
ReaderCheck CheckReader(const std::string& sid, AccountUse use);

// SYSTEM or Administrators as the key's owner.
bool IsTrustedOwner(const std::string& sid);

// SYSTEM or Administrators: always full control, never a reader to add or remove.
bool IsAdministrativeSid(const std::string& sid);

// The list "velmora key set" writes: protected, owned by Administrators, the deny entries
// given (as they are, first), full control for SYSTEM and Administrators, then one
// read-only entry for each reader, in the order given, without repeats.
AccessList KeyAccessList(const std::vector<std::string>& readerSids, const std::vector<AccessEntry>& denies = {});

// The explicit (not inherited) deny entries of a list, in list order.
std::vector<AccessEntry> DenyEntries(const AccessList& list);

// The accounts that read the key by an entry of its own: every allow entry that grants
// reading, not inherited, other than SYSTEM, Administrators and the broad groups, and not
// denied reading by a deny entry. In list order, without repeats.
std::vector<std::string> NamedReaders(const AccessList& list);

// The list after "velmora key allow" (allow) or "velmora key deny" (!allow) of `sid`: the
// list "key set" writes for the named readers of `current`, with `sid` added or removed, and
// the deny entries of `current` kept (but a deny entry of `sid` itself, which allowing
// removes). Everything else of the named readers stays as it is.
AccessList WithReader(const AccessList& current, const std::string& sid, bool allow);

struct AuditResult {
    bool noList = false;                 // no list at all: everyone has every right
    bool inherited = false;              // not protected, or holding inherited entries
    std::vector<std::string> broadSids;  // broad groups that can read, in list order, no repeats
    std::string untrustedOwner;          // an owner other than SYSTEM or Administrators
    bool Passed() const { return !noList && !inherited && broadSids.empty() && untrustedOwner.empty(); }
};

// The audit of "velmora key check".
AuditResult AuditAccessList(const AccessList& list);

}  // namespace velmora::keys
