// Runs one operation a given number of times and nothing else, so that a tool watching
// the whole process sees only that operation: scripts/bench.sh counts heap allocations
// per call under valgrind (the difference between two counts, so start-up does not
// count), and callgrind profiles run it the same way.
//
//   velmora_bench_probe OPERATION BYTES CALLS
//   OPERATION: cipher (CBlockCipher keyed and EncipherBuffer), encode, decode,
//              encrypt, decrypt (the text service core)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/BenchSupport.h"
#include "cipher/BlockCipher.h"
#include "codec/Base64.h"
#include "service/TextCipher.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s cipher|encode|decode|encrypt|decrypt BYTES CALLS\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const int bytes = std::atoi(argv[2]);
    const long calls = std::atol(argv[3]);
    if (bytes < 0 || bytes > 4096 || calls < 0) return 2;

    velmora::keys::ServiceKey key{};
    std::memcpy(key.bytes, velmora::bench::kKey, sizeof key.bytes);
    const std::string text = velmora::bench::TextPattern(static_cast<size_t>(bytes));
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    char* encoded = Base64Encode(data, bytes, nullptr);
    const std::string cipherText = velmora::service::EncryptText(key, text);
    unsigned char out[4096];
    unsigned long sink = 0;

    for (long i = 0; i < calls; ++i) {
        if (op == "cipher") {
            CBlockCipher cipher;
            cipher.ExpandKey(key.bytes, 16, 16);
            cipher.EncipherBuffer(data, out, bytes);
            sink += out[0];
        } else if (op == "encode") {
            char* t = Base64Encode(data, bytes, nullptr);
            sink += static_cast<unsigned char>(t[0]);
            std::free(t);
        } else if (op == "decode") {
            int32_t n = 0;
            unsigned char* b = Base64Decode(encoded, static_cast<int32_t>(std::strlen(encoded)), &n);
            sink += static_cast<unsigned long>(n);
            std::free(b);
        } else if (op == "encrypt") {
            sink += velmora::service::EncryptText(key, text).size();
        } else if (op == "decrypt") {
            sink += velmora::service::DecryptText(key, cipherText).size();
        } else {
            std::fprintf(stderr, "unknown operation %s\n", op.c_str());
            return 2;
        }
    }
    std::free(encoded);
    std::printf("%lu\n", sink);
    return 0;
}
