// Rijndael with 24- and 32-byte blocks: CBlockCipher's EncipherBlock/DecipherBlock
// against libmcrypt's "rijndael-192" and "rijndael-256" raw block functions, one block
// per call, in place, over a buffer of about 4 KiB (so both sides pay one call per
// block). Keys of 16 and 32 bytes.
//
// The raw functions are the module entry points of libmcrypt's static library, the ones
// its generic interface calls per block; the self-check confirms that calling them
// directly gives what mcrypt_generic in ECB mode gives.
#include <benchmark/benchmark.h>
#include <mcrypt.h>

#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "cipher/BlockCipher.h"

extern "C" {
// These prototypes are written by hand, and C linkage carries no type information, so the linker
// cannot notice a mismatch: each one has to agree with the library's own definition.
int rijndael_192_LTX__mcrypt_get_size(void);
int rijndael_192_LTX__mcrypt_set_key(void* context, const void* key, int length);
void rijndael_192_LTX__mcrypt_encrypt(void* context, void* block);
void rijndael_192_LTX__mcrypt_decrypt(void* context, void* block);
int rijndael_256_LTX__mcrypt_get_size(void);
int rijndael_256_LTX__mcrypt_set_key(void* context, const void* key, int length);
void rijndael_256_LTX__mcrypt_encrypt(void* context, void* block);
void rijndael_256_LTX__mcrypt_decrypt(void* context, void* block);
}

namespace {

using velmora::bench::kKey;
using velmora::bench::Require;

// One row per block size, so the self-check and the timed loop reach either module through the
// same pointers.
struct McryptRaw {
    const char* name;
    int (*getSize)();
    int (*setKey)(void*, const void*, int);
    void (*encrypt)(void*, void*);
    void (*decrypt)(void*, void*);
};

// Any size other than 24 selects the 32-byte row. The rows are static, so the returned reference
// stays valid after the call.
const McryptRaw& Raw(int blockSize) {
    static const McryptRaw r192{"rijndael-192", rijndael_192_LTX__mcrypt_get_size, rijndael_192_LTX__mcrypt_set_key,
                                rijndael_192_LTX__mcrypt_encrypt, rijndael_192_LTX__mcrypt_decrypt};
    static const McryptRaw r256{"rijndael-256", rijndael_256_LTX__mcrypt_get_size, rijndael_256_LTX__mcrypt_set_key,
                                rijndael_256_LTX__mcrypt_encrypt, rijndael_256_LTX__mcrypt_decrypt};
    return blockSize == 24 ? r192 : r256;
}

// A keyed raw context (its size is what the module says).
std::vector<unsigned char> RawContext(int blockSize, int keyLength) {
    const McryptRaw& raw = Raw(blockSize);
    // The module reports its context size only at run time, hence a heap buffer, zero-filled and
    // 64 bytes larger than reported.
    std::vector<unsigned char> context(static_cast<size_t>(raw.getSize()) + 64);
    raw.setKey(context.data(), kKey, keyLength);
    return context;
}

// Bytes of the buffer: the whole blocks that fit in 4 KiB.
int BufferBytes(int blockSize) { return 4096 / blockSize * blockSize; }

// Runs every block size and key length that is timed later, comparing three encipherings of one
// pattern and then deciphering back to it.
void SelfCheck() {
    for (int blockSize : {24, 32}) {
        for (int keyLength : {16, 32}) {
            // 24-byte blocks give 4096 / 24 = 170 blocks, or 4080 bytes; 32-byte blocks give 128
            // blocks, the full 4096. With no partial block, EncipherBuffer has no tail to copy
            // unenciphered.
            const int n = BufferBytes(blockSize);
            // libmcrypt works in place, so raw and generic start as copies of plain, while ours is
            // a separate output.
            std::vector<unsigned char> plain = velmora::bench::Pattern(n), ours(n), raw = plain, generic = plain;

            CBlockCipher cipher;
            cipher.ExpandKey(kKey, keyLength, blockSize);
            cipher.EncipherBuffer(plain.data(), ours.data(), n);

            std::vector<unsigned char> context = RawContext(blockSize, keyLength);
            for (int i = 0; i < n; i += blockSize) Raw(blockSize).encrypt(context.data(), raw.data() + i);

            MCRYPT td = mcrypt_module_open(const_cast<char*>(Raw(blockSize).name), nullptr,
                                           const_cast<char*>("ecb"), nullptr);
            Require(td != MCRYPT_FAILED, "mcrypt_module_open");
            // mcrypt_generic_init takes a non-const key pointer, so it gets a copy. The IV is null
            // because ECB uses none.
            std::vector<unsigned char> key(kKey, kKey + keyLength);
            Require(mcrypt_generic_init(td, key.data(), keyLength, nullptr) >= 0, "mcrypt_generic_init");
            mcrypt_generic(td, generic.data(), n);
            mcrypt_generic_deinit(td);
            mcrypt_module_close(td);

            // The two libmcrypt results are compared first, so a wrong direct call is reported as
            // such and not as a CBlockCipher mismatch.
            Require(raw == generic, "libmcrypt's raw block functions disagree with its ECB mode");
            Require(ours == raw, "CBlockCipher and libmcrypt disagree on Rijndael with wide blocks");
            // The context that enciphered also deciphers: one set_key serves both directions.
            for (int i = 0; i < n; i += blockSize) Raw(blockSize).decrypt(context.data(), raw.data() + i);
            Require(raw == plain, "libmcrypt does not decipher its own output");
            cipher.DecipherBuffer(ours.data(), ours.data(), n);
            Require(ours == plain, "CBlockCipher does not decipher its own output");
        }
    }
}

// range(0): block size, range(1): key length.
void Ours(benchmark::State& state, bool encipher) {
    const int blockSize = static_cast<int>(state.range(0));
    const int n = BufferBytes(blockSize);
    CBlockCipher cipher;
    // Key expansion stays outside the timed loop, so only block calls are measured.
    cipher.ExpandKey(kKey, static_cast<int32_t>(state.range(1)), blockSize);
    std::vector<unsigned char> data = velmora::bench::Pattern(n);
    // The buffer is not refilled: each iteration transforms the previous one's output.
    for (auto _ : state) {
        unsigned char* p = data.data();
        for (int i = 0; i < n; i += blockSize) {
            if (encipher)
                cipher.EncipherBlock(p + i, p + i);
            else
                cipher.DecipherBlock(p + i, p + i);
        }
        // Makes the compiler treat the buffer as observed, so the stores cannot be dropped as
        // unused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
    // Items are blocks, so the item rate is block calls per second.
    state.SetItemsProcessed(state.iterations() * (n / blockSize));
}

void Mcrypt(benchmark::State& state, bool encipher) {
    const int blockSize = static_cast<int>(state.range(0));
    const int n = BufferBytes(blockSize);
    const McryptRaw& raw = Raw(blockSize);
    std::vector<unsigned char> context = RawContext(blockSize, static_cast<int>(state.range(1)));
    std::vector<unsigned char> data = velmora::bench::Pattern(n);
    // The direction is settled once here, leaving one indirect call per block in the loop.
    void (*fn)(void*, void*) = encipher ? raw.encrypt : raw.decrypt;
    for (auto _ : state) {
        unsigned char* p = data.data();
        for (int i = 0; i < n; i += blockSize) fn(context.data(), p + i);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
    state.SetItemsProcessed(state.iterations() * (n / blockSize));
}

void Register(const char* name, void (*fn)(benchmark::State&, bool), bool encipher) {
    // Four runs per name, with the arguments appended, as in "wide.encipher/ours/24/16". In
    // CBlockCipher the rounds are max(Nk, Nb) + 6: 24-byte blocks take 12 with a 16-byte key and
    // 14 with a 32-byte key, while 32-byte blocks take 14 with both.
    benchmark::RegisterBenchmark(name, fn, encipher)->ArgsProduct({{24, 32}, {16, 32}});
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever remains is an
    // error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Comes before any registration, so the ciphers are compared before anything is timed.
    SelfCheck();
    Register("wide.encipher/ours", Ours, true);
    Register("wide.encipher/mcrypt", Mcrypt, true);
    Register("wide.decipher/ours", Ours, false);
    Register("wide.decipher/mcrypt", Mcrypt, false);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
