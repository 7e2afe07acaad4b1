// Base64: Base64Encode/Base64Decode against OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock,
// for 4096 bytes and 1 MiB of data (decode: the canonical text of that data), and the
// decoding of the same text with a line break (CR LF) after every 76 characters, against
// OpenSSL's EVP_DecodeUpdate/EVP_DecodeFinal, which reads such text (EVP_DecodeBlock does
// not). "ours" runs on the vector form the process chose, "ours-scalar" on the scalar code.
//
// Our functions allocate their result on every call (the codec's contract: a malloc'd
// result, freed by the caller), so our rows include one malloc and one free per call.
// OpenSSL's rows write into a buffer allocated once; the "-malloc" rows do the same job
// with a result allocated per call, for comparison.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchPaths.h"
#include "bench/BenchSupport.h"
#include "codec/Base64.h"

namespace {

using velmora::bench::Require;

// Both sizes leave one byte over after the three-byte groups (4096 = 3 * 1365 + 1), so the
// canonical texts end in "==": 5464 characters for 4096 bytes, 1398104 for 1 MiB.
const std::vector<int64_t> kSizes = {4096, 1 << 20};

// EVP_EncodeBlock writes a zero byte after the text and leaves it out of its return value. The
// string therefore starts one byte longer (5465 for 4096 bytes) and is cut to the returned length,
// so that size() counts Base64 characters only.
std::string OpenSslText(const std::vector<unsigned char>& data) {
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// The lengths 4096, 4097 and 4098 leave remainders 1, 2 and 0 modulo 3, which covers endings with
// two, one and no '=' characters; 1 MiB adds the largest size that is timed.
void SelfCheck() {
    for (size_t n : {size_t{4096}, size_t{4097}, size_t{4098}, size_t{1} << 20}) {
        std::vector<unsigned char> data = velmora::bench::Pattern(n);
        std::string expected = OpenSslText(data);
        // Starting at -1, a value no correct result has, makes a count that was never written fail
        // the check.
        int32_t count = -1;
        char* ours = Base64Encode(data.data(), static_cast<int32_t>(n), &count);
        // The comparison with a char* stops at the first zero byte, so it also needs the result to
        // be terminated; count is checked separately against the same length.
        Require(ours != nullptr && expected == ours && count == static_cast<int32_t>(expected.size()),
                "Base64Encode and EVP_EncodeBlock disagree");
        int32_t decoded = -1;
        unsigned char* back = Base64Decode(ours, count, &decoded);
        // The order matters: the pointer and the length are tested before std::equal reads n bytes
        // from back.
        Require(back != nullptr && decoded == static_cast<int32_t>(n) && std::equal(data.begin(), data.end(), back),
                "Base64Decode does not give the data back");
        std::free(back);
        std::free(ours);
    }
}

void OursEncode(benchmark::State& state) {
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<unsigned char> data = velmora::bench::Pattern(n);
    for (auto _ : state) {
        int32_t count;
        char* text = Base64Encode(data.data(), n, &count);
        // Handing the pointer to the benchmark library keeps the compiler from dropping the call
        // whose result is otherwise only freed.
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(state.iterations() * n);
}

void OursDecode(benchmark::State& state) {
    // The input comes from OpenSSL's encoder and is built before the loop, so neither encoder is
    // part of the decoding time.
    std::string text = OpenSslText(velmora::bench::Pattern(state.range(0)));
    const auto length = static_cast<int32_t>(text.size());
    for (auto _ : state) {
        int32_t decoded;
        unsigned char* bytes = Base64Decode(text.c_str(), length, &decoded);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    // The rate counts decoded bytes, not characters read: 4096 per pass rather than 5464, which
    // makes it comparable with the encoding rows.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The canonical text with CR LF after every 76 characters, as MIME writes it.
std::string LinesText(int64_t n) {
    const std::string text = OpenSslText(velmora::bench::Pattern(static_cast<size_t>(n)));
    std::string lines;
    // substr shortens the last piece by itself, and that piece gets a line break too. For 4096
    // bytes, 5464 characters make 71 full lines and one of 68, so the result has 5464 + 72 * 2 =
    // 5608 characters.
    for (size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\r\n";
    return lines;
}

void OursDecodeLines(benchmark::State& state) {
    const std::string text = LinesText(state.range(0));
    const auto length = static_cast<int32_t>(text.size());
    for (auto _ : state) {
        int32_t decoded;
        unsigned char* bytes = Base64Decode(text.c_str(), length, &decoded);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    // Line breaks count as work but not as data: the rate is still based on the decoded size, so
    // the cost of skipping them shows as a lower figure.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslDecodeLines(benchmark::State& state) {
    const std::string text = LinesText(state.range(0));
    // One byte per character is more than enough, since four characters give at most three bytes.
    std::vector<unsigned char> bytes(text.size());
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    Require(ctx != nullptr, "EVP_ENCODE_CTX_new");
    for (auto _ : state) {
        int n = 0, tail = 0;
        // The context keeps partial input and end-of-data state between calls, so each pass has to
        // reset it before reading the text from the start.
        EVP_DecodeInit(ctx);
        EVP_DecodeUpdate(ctx, bytes.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
        // The final step writes behind the n bytes already produced, and the full length is n +
        // tail.
        EVP_DecodeFinal(ctx, bytes.data() + n, &tail);
        benchmark::DoNotOptimize(n + tail);
        benchmark::ClobberMemory();
    }
    EVP_ENCODE_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Both decoders give the data back from the text with line breaks.
void SelfCheckLines() {
    const std::vector<unsigned char> data = velmora::bench::Pattern(4096);
    const std::string text = LinesText(4096);
    int32_t decoded = -1;
    unsigned char* ours = Base64Decode(text.c_str(), static_cast<int32_t>(text.size()), &decoded);
    Require(ours != nullptr && decoded == 4096 && std::equal(data.begin(), data.end(), ours),
            "Base64Decode does not read the text with line breaks");
    std::free(ours);
    std::vector<unsigned char> bytes(text.size());
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    int n = 0, tail = 0;
    EVP_DecodeInit(ctx);
    const int status = EVP_DecodeUpdate(ctx, bytes.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    EVP_DecodeFinal(ctx, bytes.data() + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    // EVP_DecodeUpdate returns 0 once it has seen the padding that ends the data, as it does here,
    // and -1 on an error; hence >= 0 and not == 1. The sum of both lengths then shows that nothing
    // was lost.
    Require(status >= 0 && n + tail == 4096 && std::equal(data.begin(), data.end(), bytes.begin()),
            "EVP_DecodeUpdate does not read the text with line breaks");
}

void OpenSslEncode(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> data = velmora::bench::Pattern(n), text(4 * ((n + 2) / 3) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), data.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
}

// Same work as OpenSslEncode, but with the malloc and free inside the timed loop, matching what
// OursEncode pays per call.
void OpenSslEncodeMalloc(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> data = velmora::bench::Pattern(n);
    for (auto _ : state) {
        auto* text = static_cast<unsigned char*>(std::malloc(4 * ((n + 2) / 3) + 1));
        benchmark::DoNotOptimize(EVP_EncodeBlock(text, data.data(), n));
        std::free(text);
    }
    state.SetBytesProcessed(state.iterations() * n);
}

// EVP_DecodeBlock counts padding as zero bytes, so 5464 characters yield 4098 bytes and not 4096.
// The rate uses state.range(0) and is not affected by the two extra bytes.
void OpenSslDecode(benchmark::State& state) {
    std::string text = OpenSslText(velmora::bench::Pattern(state.range(0)));
    std::vector<unsigned char> bytes(text.size());
    const int length = static_cast<int>(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), length));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslDecodeMalloc(benchmark::State& state) {
    std::string text = OpenSslText(velmora::bench::Pattern(state.range(0)));
    const int length = static_cast<int>(text.size());
    for (auto _ : state) {
        // The size follows the text length, which leaves room for the padding bytes that
        // EVP_DecodeBlock also writes.
        auto* bytes = static_cast<unsigned char*>(std::malloc(text.size() + 1));
        benchmark::DoNotOptimize(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(text.data()), length));
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the library's own flags from argv, so whatever is left is a
    // mistake and ends the program before any work.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    using velmora::bench::OnChosenPath;
    using velmora::bench::OnPortablePath;
    // The first call stores the enabled features for the rest of the process, so it has to come
    // before Restrict(0); the result is not needed here.
    velmora::bench::ChosenFeatures();
    velmora::cpu::Restrict(0);
    SelfCheck();
    SelfCheckLines();
    // Goes back to the stored features, so the same checks run again on the path that the "ours"
    // rows use.
    velmora::cpu::Restrict(velmora::bench::ChosenFeatures());
    SelfCheck();
    SelfCheckLines();
    // ArgsProduct makes one run per size and appends it to the name, as in
    // "base64.encode/ours/4096". Only our functions need a path wrapper; the OpenSSL rows do not
    // call our codec.
    benchmark::RegisterBenchmark("base64.encode/ours", OnChosenPath<OursEncode>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.encode/ours-scalar", OnPortablePath<OursEncode>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.encode/openssl", OpenSslEncode)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.encode/openssl-malloc", OpenSslEncodeMalloc)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode/ours", OnChosenPath<OursDecode>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode/ours-scalar", OnPortablePath<OursDecode>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode/openssl", OpenSslDecode)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode/openssl-malloc", OpenSslDecodeMalloc)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode-lines/ours", OnChosenPath<OursDecodeLines>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode-lines/ours-scalar", OnPortablePath<OursDecodeLines>)->ArgsProduct({kSizes});
    benchmark::RegisterBenchmark("base64.decode-lines/openssl", OpenSslDecodeLines)->ArgsProduct({kSizes});
    // Registration only records the benchmarks; timing starts here, after both paths have passed
    // the checks.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
