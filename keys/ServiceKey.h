// The key of the text service: the 16 bytes of the CipherKey setting that take part, its
// first 16 as they stand (a setting holds at least 16 bytes; the rest has no effect).
#pragma once

#include <cstdint>

namespace velmora::keys {

inline constexpr int32_t kServiceKeyLength = 16;

struct ServiceKey {
    unsigned char bytes[kServiceKeyLength];
};

}  // namespace velmora::keys
