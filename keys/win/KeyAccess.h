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

// The SID text of an account: a name the platform's account lookup knows (a user, a group
// such as "IIS_IUSRS", a virtual account such as "IIS APPPOOL\DefaultAppPool", with or
// without its domain), or a SID text itself ("S-1-5-20"). nullopt when neither.
std::optional<std::string> LookUpAccount(const std::string& name);

// "DOMAIN\name" of a SID text as the account lookup gives it (just "name" for a SID without
// a domain, such as Everyone), or the SID text when the lookup does not know it.
std::string AccountName(const std::string& sid);

// The registry steps of the key commands, each one call, virtual so that a test can watch
// their order. The real ones work on the machine's settings key.
class SettingsKey {
public:
    virtual ~SettingsKey() = default;

    // The key's list. NTE_NO_KEY when there is no key; E_ACCESSDENIED when it may not be read.
    virtual HRESULT ReadList(AccessList& list);
    // Sets `list` on the key, creating the key with it when there is none (its parent key
    // "Ostra" is created with the usual inherited list). The key's owner is left as it is.
    virtual HRESULT WriteList(const AccessList& list);
    // Sets `list` on an existing key; NTE_NO_KEY when there is none.
    virtual HRESULT ChangeList(const AccessList& list);
    // The key store's WriteCipherKeySetting and CheckCipherKeySetting.
    virtual HRESULT WriteSetting(const unsigned char* setting, size_t size);
    virtual HRESULT CheckSetting();
    // Deletes the value and the key (and the parent "Ostra" when nothing else is left in it).
    // S_FALSE when there was no key.
    virtual HRESULT Remove();
};

// "velmora key set": the list of KeyAccessList(readerSids) first, then the value, so that the
// value is never readable by more accounts than that list allows. Nothing is written to the
// value when the list cannot be set.
HRESULT SetKeySetting(SettingsKey& key, const unsigned char* setting, size_t size,
                      const std::vector<std::string>& readerSids);

// "velmora key allow" and "velmora key deny": the key's list becomes WithReader(list, sid,
// allow); `before` is the list it had. The value is not touched. NTE_NO_KEY when no key.
HRESULT ChangeReader(SettingsKey& key, const std::string& sid, bool allow, AccessList& before);

}  // namespace velmora::keys
