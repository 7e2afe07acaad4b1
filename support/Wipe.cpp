#include "support/Wipe.h"

#include <cstring>

namespace velmora::support {

void WipeBytes(void* bytes, size_t size) {
    if (size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    // A full-width memset, then an empty statement that the compiler must assume reads
    // the memory behind `bytes`: the zeros are then needed, so the stores stay, also when
    // this function is inlined (link-time optimisation). Zeroing byte by byte through a
    // volatile pointer gives the same guarantee at many times the cost, and the service
    // wipes about 1 KiB on every call.
    std::memset(bytes, 0, size);
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
#else
    // Elsewhere: writes through a volatile pointer are observable behaviour, so they stay.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    while (size-- > 0) *p++ = 0;
#endif
}

}  // namespace velmora::support
