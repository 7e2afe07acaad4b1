// AES-128 (16-byte key, 16-byte block): CBlockCipher against OpenSSL's EVP aes-128-ecb
// and Nettle's aes128, over 16 bytes to 1 MiB in both directions, with the key expanded
// once ("encipher", "decipher") or on every call as the text service does ("-rekey"),
// and the key setups alone ("keysetup").
//
// OpenSSL and Nettle pick their code from the environment once per process:
//   OPENSSL_ia32cap="~0x200000200000000"  AES-NI masked: the vector-permute (SSSE3) code
//   OPENSSL_ia32cap="~0x200020200000000"  SSSE3 masked too: the integer code
//   NETTLE_FAT_OVERRIDE=none              Nettle's T-table code ("not using aes
//                                         instructions" with NETTLE_FAT_VERBOSE=1)
// scripts/bench.sh runs this program once per OpenSSL setting; our rows are measured in
// every run so that each ratio compares figures of one process: "ours" on the path the
// process chose (AES-NI where the processor has it), "ours-table" on the table path.
#include <benchmark/benchmark.h>
#include <nettle/aes.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "bench/BenchPaths.h"
#include "bench/BenchSupport.h"
#include "cipher/BlockCipher.h"

namespace {

using velmora::bench::kKey;
using velmora::bench::Require;

const std::vector<int64_t> kSizes = {16, 64, 1024, 4096, 1 << 20};

// One EVP context per direction, keyed once, padding off (ECB on whole blocks).
class OpenSslAes {
public:
    OpenSslAes() : m_enc(EVP_CIPHER_CTX_new()), m_dec(EVP_CIPHER_CTX_new()) {
        Require(m_enc && m_dec, "EVP_CIPHER_CTX_new");
        Require(EVP_EncryptInit_ex(m_enc, EVP_aes_128_ecb(), nullptr, kKey, nullptr) == 1, "EncryptInit");
        Require(EVP_DecryptInit_ex(m_dec, EVP_aes_128_ecb(), nullptr, kKey, nullptr) == 1, "DecryptInit");
        EVP_CIPHER_CTX_set_padding(m_enc, 0);
        EVP_CIPHER_CTX_set_padding(m_dec, 0);
    }
    ~OpenSslAes() {
        EVP_CIPHER_CTX_free(m_enc);
        EVP_CIPHER_CTX_free(m_dec);
    }
    OpenSslAes(const OpenSslAes&) = delete;
    OpenSslAes& operator=(const OpenSslAes&) = delete;

    void RekeyEncrypt() { EVP_EncryptInit_ex(m_enc, nullptr, nullptr, kKey, nullptr); }
    void RekeyDecrypt() { EVP_DecryptInit_ex(m_dec, nullptr, nullptr, kKey, nullptr); }
    void Encrypt(const unsigned char* in, unsigned char* out, int n) {
        int written = 0;
        EVP_EncryptUpdate(m_enc, out, &written, in, n);
    }
    void Decrypt(const unsigned char* in, unsigned char* out, int n) {
        int written = 0;
        EVP_DecryptUpdate(m_dec, out, &written, in, n);
    }

private:
    EVP_CIPHER_CTX* m_enc;
    EVP_CIPHER_CTX* m_dec;
};

OpenSslAes& OpenSsl() {
    static OpenSslAes aes;
    return aes;
}

// The same bytes from all three, both ways, before anything is timed.
void SelfCheck() {
    const int n = 4096;
    std::vector<unsigned char> plain = velmora::bench::Pattern(n), ours(n), theirs(n), back(n);
    CBlockCipher cipher;
    cipher.ExpandKey(kKey, 16, 16);
    cipher.EncipherBuffer(plain.data(), ours.data(), n);
    OpenSsl().Encrypt(plain.data(), theirs.data(), n);
    Require(ours == theirs, "CBlockCipher and OpenSSL disagree on AES-128");
    aes128_ctx nettle;
    aes128_set_encrypt_key(&nettle, kKey);
    aes128_encrypt(&nettle, n, theirs.data(), plain.data());
    Require(ours == theirs, "CBlockCipher and Nettle disagree on AES-128");
    cipher.DecipherBuffer(ours.data(), back.data(), n);
    Require(back == plain, "CBlockCipher does not decipher its own output");
    OpenSsl().Decrypt(ours.data(), back.data(), n);
    Require(back == plain, "OpenSSL does not decipher CBlockCipher's output");
}

// Runs fn(in, out, n) over a buffer of state.range(0) bytes.
template <typename Fn>
void RunBuffer(benchmark::State& state, Fn fn) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> in = velmora::bench::Pattern(n), out(n);
    for (auto _ : state) {
        fn(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
}

void Register(const std::string& name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->ArgsProduct({kSizes});
}

// Ours.
void OursEncipher(benchmark::State& state) {
    CBlockCipher cipher;
    cipher.ExpandKey(kKey, 16, 16);
    RunBuffer(state, [&](const unsigned char* in, unsigned char* out, int n) { cipher.EncipherBuffer(in, out, n); });
}
void OursDecipher(benchmark::State& state) {
    CBlockCipher cipher;
    cipher.ExpandKey(kKey, 16, 16);
    RunBuffer(state, [&](const unsigned char* in, unsigned char* out, int n) { cipher.DecipherBuffer(in, out, n); });
}
void OursEncipherRekey(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) {
        CBlockCipher cipher;
        cipher.ExpandKey(kKey, 16, 16);
        cipher.EncipherBuffer(in, out, n);
    });
}
void OursDecipherRekey(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) {
        CBlockCipher cipher;
        cipher.ExpandKey(kKey, 16, 16);
        cipher.DecipherBuffer(in, out, n);
    });
}
void OursKeySetup(benchmark::State& state) {
    for (auto _ : state) {
        CBlockCipher cipher;
        cipher.ExpandKey(kKey, 16, 16);
        benchmark::DoNotOptimize(&cipher);
        benchmark::ClobberMemory();
    }
}

// OpenSSL.
void OpenSslEncipher(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) { OpenSsl().Encrypt(in, out, n); });
}
void OpenSslDecipher(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) { OpenSsl().Decrypt(in, out, n); });
}
void OpenSslEncipherRekey(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) {
        OpenSsl().RekeyEncrypt();
        OpenSsl().Encrypt(in, out, n);
    });
}
void OpenSslDecipherRekey(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) {
        OpenSsl().RekeyDecrypt();
        OpenSsl().Decrypt(in, out, n);
    });
}
void OpenSslKeySetup(benchmark::State& state) {
    for (auto _ : state) {
        OpenSsl().RekeyEncrypt();
        OpenSsl().RekeyDecrypt();
        benchmark::ClobberMemory();
    }
}

// Nettle.
void NettleEncipher(benchmark::State& state) {
    aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, kKey);
    RunBuffer(state, [&](const unsigned char* in, unsigned char* out, int n) { aes128_encrypt(&ctx, n, out, in); });
}
void NettleDecipher(benchmark::State& state) {
    aes128_ctx ctx;
    aes128_set_decrypt_key(&ctx, kKey);
    RunBuffer(state, [&](const unsigned char* in, unsigned char* out, int n) { aes128_decrypt(&ctx, n, out, in); });
}
void NettleEncipherRekey(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) {
        aes128_ctx ctx;
        aes128_set_encrypt_key(&ctx, kKey);
        aes128_encrypt(&ctx, n, out, in);
    });
}
void NettleDecipherRekey(benchmark::State& state) {
    RunBuffer(state, [](const unsigned char* in, unsigned char* out, int n) {
        aes128_ctx ctx;
        aes128_set_decrypt_key(&ctx, kKey);
        aes128_decrypt(&ctx, n, out, in);
    });
}
// Encrypt plus decrypt key setup: what ExpandKey computes in one call.
void NettleKeySetup(benchmark::State& state) {
    for (auto _ : state) {
        aes128_ctx enc, dec;
        aes128_set_encrypt_key(&enc, kKey);
        aes128_set_decrypt_key(&dec, kKey);
        benchmark::DoNotOptimize(&enc);
        benchmark::DoNotOptimize(&dec);
        benchmark::ClobberMemory();
    }
}
// The stricter form: the decryption schedule inverted from the encryption one.
void NettleKeySetupInvert(benchmark::State& state) {
    for (auto _ : state) {
        aes128_ctx enc, dec;
        aes128_set_encrypt_key(&enc, kKey);
        aes128_invert_key(&dec, &enc);
        benchmark::DoNotOptimize(&enc);
        benchmark::DoNotOptimize(&dec);
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    using velmora::bench::OnChosenPath;
    using velmora::bench::OnPortablePath;
    velmora::bench::ChosenFeatures();
    // Both paths must give the opponents' bytes.
    velmora::cpu::Restrict(0);
    SelfCheck();
    velmora::cpu::Restrict(velmora::bench::ChosenFeatures());
    SelfCheck();

    const std::string openssl = velmora::bench::OpenSslVariant();
    const std::string nettle = velmora::bench::NettleVariant();
    Register("aes128.encipher/ours", OnChosenPath<OursEncipher>);
    Register("aes128.encipher/ours-table", OnPortablePath<OursEncipher>);
    Register("aes128.encipher/" + openssl, OpenSslEncipher);
    Register("aes128.encipher/" + nettle, NettleEncipher);
    Register("aes128.decipher/ours", OnChosenPath<OursDecipher>);
    Register("aes128.decipher/ours-table", OnPortablePath<OursDecipher>);
    Register("aes128.decipher/" + openssl, OpenSslDecipher);
    Register("aes128.decipher/" + nettle, NettleDecipher);
    Register("aes128.encipher-rekey/ours", OnChosenPath<OursEncipherRekey>);
    Register("aes128.encipher-rekey/ours-table", OnPortablePath<OursEncipherRekey>);
    Register("aes128.encipher-rekey/" + openssl, OpenSslEncipherRekey);
    Register("aes128.encipher-rekey/" + nettle, NettleEncipherRekey);
    Register("aes128.decipher-rekey/ours", OnChosenPath<OursDecipherRekey>);
    Register("aes128.decipher-rekey/ours-table", OnPortablePath<OursDecipherRekey>);
    Register("aes128.decipher-rekey/" + openssl, OpenSslDecipherRekey);
    Register("aes128.decipher-rekey/" + nettle, NettleDecipherRekey);
    benchmark::RegisterBenchmark("aes128.keysetup/ours/encdec", OnChosenPath<OursKeySetup>);
    benchmark::RegisterBenchmark("aes128.keysetup/ours-table/encdec", OnPortablePath<OursKeySetup>);
    benchmark::RegisterBenchmark(("aes128.keysetup/" + openssl + "/encdec").c_str(), OpenSslKeySetup);
    benchmark::RegisterBenchmark(("aes128.keysetup/" + nettle + "/encdec").c_str(), NettleKeySetup);
    benchmark::RegisterBenchmark(("aes128.keysetup/" + nettle + "-invert/encdec").c_str(), NettleKeySetupInvert);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
