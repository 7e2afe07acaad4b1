// CBlockCipher: Rijndael with keys and blocks of 16, 24 or 32 bytes.
//
// With 16-byte blocks this is the AES of FIPS-197 (AES-128/192/256 by key length).
// One object holds one expanded key. It is a fixed-size value: no heap, no virtual
// functions, no interior pointers; keep it on the stack, one per thread at a time.
//
// With 16-byte blocks, the key expansion and the blocks run on the processor's AES
// instructions where it has them and on the constant tables otherwise (or when the
// environment variable VELMORA_CPU is "portable"; see cpu/CpuFeatures.h). Both make the
// same schedules and the same results.
//
// Failures raise std::runtime_error (a std::exception carrying its message) with
// exactly one of: "Empty key", "Incorrect key length", "Incorrect block length",
// "Object not Initialized".
#pragma once

#include <cstdint>

class CBlockCipher {
public:
    // Not initialised: every block and buffer operation raises "Object not Initialized".
    CBlockCipher() : m_keyed(false) {}

    // Expands `key` (keyLength bytes, read exactly) for blocks of blockSize bytes.
    // Checks, in this order: null key ("Empty key"), key length not 16/24/32
    // ("Incorrect key length"), block size not 16/24/32 ("Incorrect block length").
    // A failing call changes nothing; a successful one replaces the whole schedule.
    void ExpandKey(const unsigned char* key, int32_t keyLength, int32_t blockSize);

    // One block of m_blockSize bytes. input and output may be the same memory.
    void EncipherBlock(const unsigned char* input, unsigned char* output);
    void DecipherBlock(const unsigned char* input, unsigned char* output);

    // One 16-byte block; rely on a schedule expanded for 16-byte blocks and do not check it.
    void EncipherBlock128(const unsigned char* input, unsigned char* output) const;
    void DecipherBlock128(const unsigned char* input, unsigned char* output) const;

    // Electronic codebook over `length` bytes: whole blocks transformed one by one, a final
    // partial block copied unchanged. Writes exactly `length` bytes; nothing for length <= 0.
    // The keyed check comes first, also for length <= 0. input and output may be the same.
    void EncipherBuffer(const unsigned char* input, unsigned char* output, int32_t length);
    void DecipherBuffer(const unsigned char* input, unsigned char* output, int32_t length);

    int32_t KeyLength() const { return m_keyLength; }
    int32_t BlockSize() const { return m_blockSize; }
    int32_t Rounds() const { return m_rounds; }
    bool IsKeyed() const { return m_keyed; }

private:
    // The tests read the schedules through this, to compare the code paths word for word.
    friend struct CBlockCipherInspector;

    void EncipherBlockWide(const unsigned char* input, unsigned char* output);
    void DecipherBlockWide(const unsigned char* input, unsigned char* output);

    bool m_keyed;
    uint32_t m_encKeys[15][8];
    uint32_t m_decKeys[15][8];
    int32_t m_keyLength;
    int32_t m_blockSize;
    int32_t m_rounds;
    uint32_t m_keyWork[8];
    uint32_t m_roundOut[8];
    uint32_t m_state[8];
};
