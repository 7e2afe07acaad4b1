// Fuzzes the two code paths of the 16-byte-block cipher against each other: the processor's
// AES instructions and the constant tables.
//
// The first byte picks the key length (16, 24 or 32), the next bytes are the key and the
// rest is the data. Both paths must make the same two schedules word for word, give the same
// ciphertext for the buffer (whole blocks and the copied tail, in place too), and each must
// decipher what the other enciphered, with a schedule made by either path. On a processor
// without AES instructions only the table path runs, against itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher/AesHardware.h"
#include "cipher/BlockCipher.h"
#include "cpu/CpuFeatures.h"

struct CBlockCipherInspector {
    static bool SameSchedules(const CBlockCipher& a, const CBlockCipher& b) {
        if (a.m_rounds != b.m_rounds) return false;
        for (int32_t r = 0; r <= a.m_rounds; ++r)
            for (int32_t j = 0; j < 4; ++j)
                if (a.m_encKeys[r][j] != b.m_encKeys[r][j] || a.m_decKeys[r][j] != b.m_decKeys[r][j])
                    return false;
        return true;
    }
};

namespace {

[[noreturn]] void Fail(const char* what) {
    (void)what;
    std::abort();
}

using Bytes = std::vector<unsigned char>;

uint32_t HardwareOrTable() {
    const uint32_t detected = velmora::cpu::Detected();
    return (detected & velmora::cipher::aes_hardware::kFeatures) == velmora::cipher::aes_hardware::kFeatures ? velmora::cipher::aes_hardware::kFeatures : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 33 || size > 1 << 16) return 0;
    static const uint32_t hardware = HardwareOrTable();
    const int32_t keyLength = 16 + 8 * (input[0] % 3);
    const Bytes key(input + 1, input + 1 + keyLength);
    const Bytes data(input + 1 + keyLength, input + size);
    if (data.empty()) return 0;
    const auto length = static_cast<int32_t>(data.size());

    CBlockCipher table, other;
    velmora::cpu::Restrict(0);
    table.ExpandKey(key.data(), keyLength, 16);
    velmora::cpu::Restrict(hardware);
    if (velmora::cipher::aes_hardware::Active() != (hardware != 0)) Fail("path not selected");
    other.ExpandKey(key.data(), keyLength, 16);
    if (!CBlockCipherInspector::SameSchedules(table, other)) Fail("schedules differ");

    Bytes byTable(data.size() + 1), byOther(data.size() + 1), back(data.size() + 1);
    velmora::cpu::Restrict(0);
    table.EncipherBuffer(data.data(), byTable.data(), length);
    velmora::cpu::Restrict(hardware);
    other.EncipherBuffer(data.data(), byOther.data(), length);
    if (byTable != byOther) Fail("ciphertexts differ");
    Bytes inPlace = data;
    table.EncipherBuffer(inPlace.data(), inPlace.data(), length);
    if (std::memcmp(inPlace.data(), byTable.data(), data.size()) != 0) Fail("in place differs");

    // Each path deciphers the other's ciphertext, with the schedule the other made.
    table.DecipherBuffer(byTable.data(), back.data(), length);
    if (std::memcmp(back.data(), data.data(), data.size()) != 0) Fail("hardware decipher");
    velmora::cpu::Restrict(0);
    other.DecipherBuffer(byOther.data(), back.data(), length);
    if (std::memcmp(back.data(), data.data(), data.size()) != 0) Fail("table decipher");

    // One block through the block operations on both paths.
    if (length >= 16) {
        unsigned char a[16], b[16];
        other.EncipherBlock(data.data(), a);
        velmora::cpu::Restrict(hardware);
        table.EncipherBlock(data.data(), b);
        if (std::memcmp(a, b, 16) != 0 || std::memcmp(a, byTable.data(), 16) != 0) Fail("block");
        table.DecipherBlock128(a, b);
        if (std::memcmp(b, data.data(), 16) != 0) Fail("block back");
    }
    return 0;
}
