// The access list of the key setting's registry key, HKEY_LOCAL_MACHINE\SOFTWARE\Ostra\Velmora
// in the 64-bit view, and the registry steps of the key commands (set, readers, allow, deny,
// remove, check). No output here: cli/win/KeySource.cpp reads the key, prints and sets the exit
// status. Accounts are SID texts (see keys/AccessRules.h); names are UTF-8.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "keys/AccessRules.h"

namespace velmora::keys {

// An account as the platform's account lookup knows it: its SID text and what it is.
struct Account {
    std::string sid;
    AccountUse use = AccountUse::Unknown;
};

// The account of a name the lookup knows (a user, a group such as "Backup Operators", a
// virtual account such as "IIS APPPOOL\DefaultAppPool", with or without its domain), or of a
// SID text itself ("S-1-5-20"; its use is what the lookup says of it, Unknown when it does
// not know it). nullopt when neither, and for a name that is a domain or a machine.
std::optional<Account> LookUpAccount(const std::string& name);

// "DOMAIN\name" of a SID text as the account lookup gives it (just "name" for a SID without
// a domain, such as Everyone), or the SID text when the lookup does not know it.
std::string AccountName(const std::string& sid);

// The SID text of a SID ("S-1-5-18"), empty when it cannot be made (no memory).
std::string SidText(PSID sid);

// The owner and the access list of a security descriptor (self-relative or absolute): its
// allow and deny entries; entries of other kinds are left out.
HRESULT AccessListOf(PSECURITY_DESCRIPTOR descriptor, AccessList& list);

// What "velmora key remove" did.
enum class Removal {
    NoKey,                // there was no settings key: nothing to remove
    Removed,              // the value and the key are gone
    ValueRemovedKeyKept,  // the value is gone; the key stays for its subkeys
    NoValueKeyKept,       // there was no value; the key stays for its subkeys
};

// The registry steps of the key commands, each one call, virtual so that a test can watch
// their order. The real ones work on the machine's settings key.
class SettingsKey {
public:
    virtual ~SettingsKey() = default;

    // The key's list and owner. NTE_NO_KEY when there is no key; E_ACCESSDENIED when they may
    // not be read.
    virtual HRESULT ReadList(AccessList& list);
    // Sets `list` (and its owner, when it names one) on the key, creating the key with it when
    // there is none (its parent key "Ostra" is created with the usual inherited list).
    virtual HRESULT WriteList(const AccessList& list);
    // Sets `list` (and its owner, when it names one) on an existing key; NTE_NO_KEY when there
    // is none.
    virtual HRESULT ChangeList(const AccessList& list);
    // The key store's WriteCipherKeySetting and CheckCipherKeySetting.
    virtual HRESULT WriteSetting(const unsigned char* setting, size_t size);
    virtual HRESULT CheckSetting();
    // Deletes the value and the key (and the parent "Ostra" when nothing else is left in it).
    // A key that has subkeys keeps them and stays: they are not the tool's.
    virtual HRESULT Remove(Removal& done);
};

// "velmora key set": the list of KeyAccessList(readerSids) (with the deny entries of a key
// that is there, kept) first, then the value, so that the value is never readable by more
// accounts than that list allows. Nothing is written to the value when the list cannot be set.
HRESULT SetKeySetting(SettingsKey& key, const unsigned char* setting, size_t size,
                      const std::vector<std::string>& readerSids);

// "velmora key allow" and "velmora key deny": the key's list becomes WithReader(list, sid,
// allow); `before` is the list it had. The value is not touched. NTE_NO_KEY when no key.
HRESULT ChangeReader(SettingsKey& key, const std::string& sid, bool allow, AccessList& before);

}  // namespace velmora::keys
