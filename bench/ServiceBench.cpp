// The text service core per call: EncryptText/DecryptText for texts of 16, 256
// and 4096 bytes, against the same job done with OpenSSL's primitives (AES-128-ECB on
// the whole blocks with the key set on every call, the tail copied, EVP_EncodeBlock /
// EVP_DecodeBlock), so that what we spend beyond the primitives is visible: the zeroed
// working buffer, the cipher object keyed per call, the codec's allocation and the
// result string.
//
// Run with OPENSSL_ia32cap="~0x200000200000000" for the comparison with AES-NI masked
// (scripts/bench.sh does both). "ours" runs on the path the process chose (AES-NI and the
// vector Base64 where the processor has them), "ours-portable" on the table cipher and the
// scalar Base64.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchPaths.h"
#include "bench/BenchSupport.h"
#include "service/TextCipher.h"

namespace {

using velmora::bench::kKey;
using velmora::bench::Require;

const std::vector<int64_t> kSizes = {16, 256, 4096};

velmora::keys::ServiceKey Key() {
    velmora::keys::ServiceKey key{};
    std::memcpy(key.bytes, kKey, sizeof key.bytes);
    return key;
}

// One context per direction for the process, re-keyed on every call like our service.
EVP_CIPHER_CTX* Context(bool encrypt) {
    static EVP_CIPHER_CTX* contexts[2] = {nullptr, nullptr};
    EVP_CIPHER_CTX*& ctx = contexts[encrypt ? 1 : 0];
    if (ctx == nullptr) {
        ctx = EVP_CIPHER_CTX_new();
        Require(ctx != nullptr, "EVP_CIPHER_CTX_new");
        Require(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr, encrypt ? 1 : 0) == 1, "CipherInit");
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    return ctx;
}

std::string OpenSslEncryptText(const unsigned char* key, std::string_view text) {
    const int n = static_cast<int>(text.size());
    const int whole = n / 16 * 16;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char work[4096];
    EVP_CIPHER_CTX* ctx = Context(true);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
    int written = 0;
    EVP_EncryptUpdate(ctx, work, &written, in, whole);
    std::memcpy(work + whole, in + whole, static_cast<size_t>(n - whole));
    std::string out(static_cast<size_t>(4 * ((n + 2) / 3)), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), work, n);
    return out;
}

std::string OpenSslDecryptText(const unsigned char* key, std::string_view cipherText) {
    const int length = static_cast<int>(cipherText.size());
    unsigned char decoded[4096 + 4];
    int m = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(cipherText.data()), length);
    if (m < 0) return std::string();
    for (int i = length - 1; i >= 0 && cipherText[static_cast<size_t>(i)] == '='; --i) --m;  // pad bytes
    const int whole = m / 16 * 16;
    unsigned char work[4096];
    EVP_CIPHER_CTX* ctx = Context(false);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
    int written = 0;
    EVP_DecryptUpdate(ctx, work, &written, decoded, whole);
    std::memcpy(work + whole, decoded + whole, static_cast<size_t>(m - whole));
    const auto* text = reinterpret_cast<const char*>(work);
    return std::string(text, strnlen(text, static_cast<size_t>(m)));
}

void SelfCheck() {
    const velmora::keys::ServiceKey key = Key();
    for (size_t n : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{256}, size_t{4095}, size_t{4096}}) {
        std::string text = velmora::bench::TextPattern(n);
        std::string ours = velmora::service::EncryptText(key, text);
        Require(ours == OpenSslEncryptText(kKey, text), "service::EncryptText and the OpenSSL job disagree");
        Require(velmora::service::DecryptText(key, ours) == text, "service::DecryptText does not give the text back");
        Require(OpenSslDecryptText(kKey, ours) == text, "the OpenSSL job does not decrypt our ciphertext");
    }
}

template <typename Fn>
void Run(benchmark::State& state, bool encrypt, Fn fn) {
    const velmora::keys::ServiceKey key = Key();
    std::string text = velmora::bench::TextPattern(static_cast<size_t>(state.range(0)));
    std::string input = encrypt ? text : velmora::service::EncryptText(key, text);
    for (auto _ : state) {
        std::string out = fn(key, input);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OursEncrypt(benchmark::State& state) {
    Run(state, true, [](const velmora::keys::ServiceKey& key, const std::string& in) { return velmora::service::EncryptText(key, in); });
}
void OursDecrypt(benchmark::State& state) {
    Run(state, false, [](const velmora::keys::ServiceKey& key, const std::string& in) { return velmora::service::DecryptText(key, in); });
}
void OpenSslEncrypt(benchmark::State& state) {
    Run(state, true, [](const velmora::keys::ServiceKey& key, const std::string& in) { return OpenSslEncryptText(key.bytes, in); });
}
void OpenSslDecrypt(benchmark::State& state) {
    Run(state, false, [](const velmora::keys::ServiceKey& key, const std::string& in) { return OpenSslDecryptText(key.bytes, in); });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SelfCheck();
    const std::string openssl = velmora::bench::OpenSslVariant();
    using velmora::bench::OnChosenPath;
    using velmora::bench::OnPortablePath;
    velmora::bench::ChosenFeatures();
    benchmark::RegisterBenchmark("service.encrypt/ours", OnChosenPath<OursEncrypt>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("service.encrypt/ours-portable", OnPortablePath<OursEncrypt>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark(("service.encrypt/" + openssl).c_str(), OpenSslEncrypt)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("service.decrypt/ours", OnChosenPath<OursDecrypt>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("service.decrypt/ours-portable", OnPortablePath<OursDecrypt>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark(("service.decrypt/" + openssl).c_str(), OpenSslDecrypt)->ArgsProduct({kSizes});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
