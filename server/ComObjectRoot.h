// The object root of the single-threaded model and the table-driven QueryInterface.
//
// ComObjectRoot is the one word of base data of a COM object: the reference count of a
// standalone object or, in an object contained in an aggregate, the pointer to the
// controlling outer object, stored without a reference. Counts change with plain
// increments and decrements: each object is used only on the thread of its apartment.
//
// An interface map is an array of InterfaceMapEntry ended by {nullptr, 0}. Each entry
// names an IID and the byte offset of the matching interface pointer within the object.
// FindInterface answers IUnknown with the first entry, and any other IID with the first
// entry whose IID equals it in all 16 bytes; null when none does. It adds no reference.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstddef>

#include "server/ModuleHeap.h"

namespace velmora::server {

struct InterfaceMapEntry {
    const IID* iid;
    std::ptrdiff_t offset;
};

// All 16 bytes compared.
bool SameGuid(REFGUID a, REFGUID b);

IUnknown* FindInterface(void* object, const InterfaceMapEntry* map, REFIID iid);

// The offset of Interface within Object, for interface map entries.
template <class Interface, class Object>
std::ptrdiff_t InterfaceOffset() {
    // Any suitably aligned address serves: the conversion only adjusts it by the offset.
    alignas(Object) static unsigned char probe[sizeof(Object)];
    auto* object = reinterpret_cast<Object*>(probe);
    return reinterpret_cast<unsigned char*>(static_cast<Interface*>(object)) - probe;
}

// Objects built on it take their storage from ModuleHeapObject: null, never an exception.
class ComObjectRoot : public ModuleHeapObject {
protected:
    ComObjectRoot() : m_refCount(0) {}

    union {
        LONG m_refCount;     // standalone form, and an aggregate's own count
        IUnknown* m_outer;   // contained in an aggregate: the controlling outer object
    };
};

}  // namespace velmora::server
