// Storage for the module's own heap objects (the class object, both forms of the object,
// the termination nodes) straight from the C runtime heap, with no C++ exception on any
// path. A class derived from ModuleHeapObject gets an operator new that returns null when
// malloc does; the new-expression then returns null without running the constructor.
//
// Why not new (std::nothrow): the statically linked C++ runtime implements it by catching
// std::bad_alloc, and raising any C++ exception needs the thread's exception data, which
// the runtime's emulated thread-local storage allocates on the thread's first exception
// and aborts the process when that allocation fails.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace velmora::server {

struct ModuleHeapObject {
    static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* block) noexcept { std::free(block); }
};

}  // namespace velmora::server
