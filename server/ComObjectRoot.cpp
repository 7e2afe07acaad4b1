/*
 * Turns an IID into an interface pointer by scanning a map bytewise and adding the matching
 * entry's offset to the object's address.
 */
#include "server/ComObjectRoot.h"

#include <cstring>

namespace velmora::server {

bool SameGuid(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

IUnknown* FindInterface(void* object, const InterfaceMapEntry* map, REFIID iid) {
    const InterfaceMapEntry* found = nullptr;
    if (SameGuid(iid, IID_IUnknown)) {
        found = map;
    } else {
        for (const InterfaceMapEntry* entry = map; entry->iid; ++entry) {
            if (SameGuid(iid, *entry->iid)) {
                found = entry;
                break;
            }
        }
    }
    // The second test catches IUnknown asked of an empty map, where found is the terminator
    // itself.
    if (!found || !found->iid) return nullptr;
    return reinterpret_cast<IUnknown*>(static_cast<unsigned char*>(object) + found->offset);
}

}  // namespace velmora::server
