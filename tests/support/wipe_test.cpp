// WipeBytes: zeros exactly the bytes it is given, whatever their alignment and length.
#include "support/Wipe.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

TEST(WipeBytes, ZeroesExactlyTheRangeGiven) {
    struct Case {
        size_t offset, size;
    };
    // Lengths around the widths a memset works in, at aligned and unaligned starts.
    const Case cases[] = {{0, 0}, {5, 0}, {0, 1}, {3, 1}, {1, 7}, {0, 16}, {7, 33}, {64, 1024}, {3, 1093}};
    const unsigned char fill = 0xA5;
    for (const Case& k : cases) {
        SCOPED_TRACE("offset " + std::to_string(k.offset) + " size " + std::to_string(k.size));
        std::vector<unsigned char> bytes(k.offset + k.size + 64, fill);
        velmora::support::WipeBytes(bytes.data() + k.offset, k.size);
        for (size_t i = 0; i < bytes.size(); ++i) {
            const bool inside = i >= k.offset && i < k.offset + k.size;
            ASSERT_EQ(bytes[i], inside ? 0 : fill) << "byte " << i;
        }
    }
}

// memset itself must not see a null pointer, even for no bytes (the sanitizer build
// reports that).
TEST(WipeBytes, NullWithSizeZeroDoesNothing) { velmora::support::WipeBytes(nullptr, 0); }

}  // namespace
