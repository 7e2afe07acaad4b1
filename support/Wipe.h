// WipeBytes: overwriting memory that held key material or text, the one way the service,
// the key store, the ANSI string and the velmora command clear such bytes.
#pragma once

#include <cstddef>

namespace velmora::support {

// Overwrites `size` bytes at `bytes` with zeros in a way the compiler may not leave out,
// even when the memory is never read again (as before it is freed or goes out of scope,
// where a plain memset may be dropped as a dead store). Nothing happens for size 0, and
// then `bytes` may be null.
void WipeBytes(void* bytes, size_t size);

}  // namespace velmora::support
