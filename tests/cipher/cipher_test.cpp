// The cipher object: published and generated vectors (tests/data/rijndael/), then
// self-consistency (round trips, buffers against blocks, in place against separate
// memory) and the error and state rules.
#include "cipher/BlockCipher.h"

#include "cipher/AesHardware.h"
#include "cpu/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

// The schedules as the rounds use them: rows 0 .. Nr, the first Nb words of each, of the
// encryption and then the decryption schedule.
struct CBlockCipherInspector {
    static std::vector<uint32_t> Schedules(const CBlockCipher& c) {
        std::vector<uint32_t> words;
        for (const auto* schedule : {c.m_encKeys, c.m_decKeys})
            for (int32_t r = 0; r <= c.m_rounds; ++r)
                for (int32_t j = 0; j < c.m_blockSize / 4; ++j) words.push_back(schedule[r][j]);
        return words;
    }
};

namespace {

using Bytes = std::vector<unsigned char>;

// --- Code paths -------------------------------------------------------------------------

// What this processor offers for the hardware path, asked independently of the product.
bool ProcessorHasAes() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool SwitchedToPortable() {
    const char* value = std::getenv("VELMORA_CPU");
    return value != nullptr && std::strcmp(value, "portable") == 0;
}

// Runs `check` once on each code path of the 16-byte blocks this machine can run: the
// tables always, the AES instructions where the processor has them. Puts back what was
// enabled before.
struct Path {
    const char* name;
    uint32_t features;
};

void ForEachPath(const std::function<void()>& check) {
    const uint32_t before = velmora::cpu::Enabled();
    std::vector<Path> paths = {{"table", 0}};
    if ((velmora::cpu::Detected() & velmora::cipher::aes_hardware::kFeatures) == velmora::cipher::aes_hardware::kFeatures)
        paths.push_back({"aes-ni", velmora::cipher::aes_hardware::kFeatures});
    for (const Path& path : paths) {
        SCOPED_TRACE(std::string("path ") + path.name);
        velmora::cpu::Restrict(path.features);
        ASSERT_EQ(velmora::cipher::aes_hardware::Active(), path.features != 0);
        check();
    }
    velmora::cpu::Restrict(before);
}

struct Vector {
    Bytes key;
    Bytes plain;
    Bytes cipher;
};

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Lines of "key plaintext ciphertext" in hex; '#' starts a comment.
std::vector<Vector> ReadVectors(const std::string& name) {
    const std::string path = std::string(VELMORA_TEST_DATA_DIR) + "/rijndael/" + name;
    std::ifstream file(path);
    EXPECT_TRUE(file.is_open()) << "cannot open " << path;
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string key, plain, cipher;
        if (!(fields >> key >> plain >> cipher)) continue;
        vectors.push_back({FromHex(key), FromHex(plain), FromHex(cipher)});
    }
    return vectors;
}

// Deterministic filler bytes, different for each seed.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

// The message of the std::runtime_error that `call` raises, "" when it raises nothing.
// Any other exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

const int32_t kSizes[] = {16, 24, 32};
const unsigned char kGuard = 0xA5;

void Key(CBlockCipher& c, int32_t keyLength, int32_t blockSize, uint32_t seed = 1) {
    const Bytes key = Pattern(static_cast<size_t>(keyLength), seed);
    c.ExpandKey(key.data(), keyLength, blockSize);
}

Bytes EncipherOne(CBlockCipher& c, const Bytes& in) {
    Bytes out(in.size());
    c.EncipherBlock(in.data(), out.data());
    return out;
}

// Every vector through the block and the one-block buffer operations, both directions.
void CheckVectors(const std::vector<Vector>& vectors) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE("key " + ToHex(v.key) + " plaintext " + ToHex(v.plain));
        const auto size = static_cast<int32_t>(v.plain.size());
        CBlockCipher c;
        c.ExpandKey(v.key.data(), static_cast<int32_t>(v.key.size()), size);
        Bytes out(v.plain.size());
        c.EncipherBlock(v.plain.data(), out.data());
        EXPECT_EQ(ToHex(out), ToHex(v.cipher)) << "EncipherBlock";
        c.DecipherBlock(v.cipher.data(), out.data());
        EXPECT_EQ(ToHex(out), ToHex(v.plain)) << "DecipherBlock";
        c.EncipherBuffer(v.plain.data(), out.data(), size);
        EXPECT_EQ(ToHex(out), ToHex(v.cipher)) << "EncipherBuffer";
        c.DecipherBuffer(v.cipher.data(), out.data(), size);
        EXPECT_EQ(ToHex(out), ToHex(v.plain)) << "DecipherBuffer";
        if (size == 16) {
            c.EncipherBlock128(v.plain.data(), out.data());
            EXPECT_EQ(ToHex(out), ToHex(v.cipher)) << "EncipherBlock128";
            c.DecipherBlock128(v.cipher.data(), out.data());
            EXPECT_EQ(ToHex(out), ToHex(v.plain)) << "DecipherBlock128";
        }
    }
}

std::set<std::pair<size_t, size_t>> PairsOf(const std::vector<Vector>& vectors) {
    std::set<std::pair<size_t, size_t>> pairs;
    for (const Vector& v : vectors) pairs.insert({v.key.size(), v.plain.size()});
    return pairs;
}

// --- Code paths -------------------------------------------------------------------------

// The hardware path is the one in use wherever the build has it and the processor has the
// instructions, unless VELMORA_CPU=portable forced the tables; the programs built with
// VELMORA_TEST_EXPECT_PORTABLE run under that switch and check that it arrived.
TEST(CipherPath, HardwareWhereTheProcessorHasItTablesUnderTheSwitch) {
#ifdef VELMORA_TEST_EXPECT_PORTABLE
    ASSERT_TRUE(SwitchedToPortable()) << "this program must run with VELMORA_CPU=portable";
#endif
    const bool built = VELMORA_X86_EXTENSIONS != 0;
    const bool expected = built && ProcessorHasAes() && !SwitchedToPortable();
    std::cout << "processor has AES-NI: " << ProcessorHasAes() << ", switch: "
              << (SwitchedToPortable() ? "portable" : "unset") << ", path in use: "
              << (velmora::cipher::aes_hardware::Active() ? "aes-ni" : "table") << std::endl;
    EXPECT_EQ(velmora::cipher::aes_hardware::Active(), expected);
    // The processor's own answer agrees with the independent one.
    if (built) {
        EXPECT_EQ((velmora::cpu::Detected() & velmora::cipher::aes_hardware::kFeatures) == velmora::cipher::aes_hardware::kFeatures,
                  ProcessorHasAes());
    }
}

#ifdef _WIN32
// A host that sets the switch in its own environment after the C runtime has started
// (SetEnvironmentVariable, as PowerShell's $env: and .NET do) is heard at the first call.
TEST(CipherPath, SwitchSetInTheProcessEnvironmentIsRead) {
    char before[32] = {};
    const bool had = GetEnvironmentVariableA("VELMORA_CPU", before, sizeof before) > 0;
    ASSERT_TRUE(SetEnvironmentVariableA("VELMORA_CPU", "portable"));
    velmora::cpu::detail::g_enabled.store(0);  // as before the first call
    EXPECT_EQ(velmora::cpu::Enabled(), 0u);
    EXPECT_FALSE(velmora::cipher::aes_hardware::Active());
    ASSERT_TRUE(SetEnvironmentVariableA("VELMORA_CPU", had ? before : nullptr));
    velmora::cpu::detail::g_enabled.store(0);
    EXPECT_EQ(velmora::cpu::Enabled(), SwitchedToPortable() ? 0u : velmora::cpu::Detected());
}
#endif

// Every key length, many keys: both paths make the same two schedules word for word, and
// a schedule made by either path gives the same ciphertext on the other.
TEST(CipherPath, SchedulesAndResultsAgreeAcrossPaths) {
    if ((velmora::cpu::Detected() & velmora::cipher::aes_hardware::kFeatures) != velmora::cipher::aes_hardware::kFeatures) {
        // Only the tables here; the vector tests cover them on their own.
        EXPECT_FALSE(velmora::cipher::aes_hardware::Active());
        return;
    }
    const uint32_t before = velmora::cpu::Enabled();
    const Bytes plain = Pattern(16 * 19 + 5, 40);
    for (int32_t keyLength : kSizes) {
        for (uint32_t seed = 1; seed <= 64; ++seed) {
            SCOPED_TRACE("key length " + std::to_string(keyLength) + " seed " + std::to_string(seed));
            const Bytes key = Pattern(static_cast<size_t>(keyLength), seed * 7 + 3);
            CBlockCipher table, hardware;
            velmora::cpu::Restrict(0);
            table.ExpandKey(key.data(), keyLength, 16);
            velmora::cpu::Restrict(velmora::cipher::aes_hardware::kFeatures);
            hardware.ExpandKey(key.data(), keyLength, 16);
            ASSERT_EQ(CBlockCipherInspector::Schedules(table),
                      CBlockCipherInspector::Schedules(hardware));

            const auto length = static_cast<int32_t>(plain.size());
            Bytes byTable(plain.size()), byHardware(plain.size()), back(plain.size());
            velmora::cpu::Restrict(0);
            table.EncipherBuffer(plain.data(), byTable.data(), length);
            velmora::cpu::Restrict(velmora::cipher::aes_hardware::kFeatures);
            table.EncipherBuffer(plain.data(), byHardware.data(), length);
            ASSERT_EQ(byHardware, byTable);
            hardware.DecipherBuffer(byTable.data(), back.data(), length);
            ASSERT_EQ(back, plain);
            velmora::cpu::Restrict(0);
            hardware.DecipherBuffer(byTable.data(), back.data(), length);
            ASSERT_EQ(back, plain);
        }
    }
    velmora::cpu::Restrict(before);
}

#if defined(__i386__)
// 32-bit x86: Windows promises callers only a 4-byte-aligned stack, and a caller compiled
// elsewhere (a script host, another compiler) may call with the stack 4 bytes off the 16
// that GCC's own code keeps. The hardware path realigns the stack where it enters; here the
// key expansion and the buffer operations run from a frame whose stack pointer is off by 4.
struct MisalignedJob {
    CBlockCipher* cipher;
    const unsigned char* key;
    const unsigned char* in;
    unsigned char* enciphered;
    unsigned char* deciphered;
    int32_t length;
};

void RunMisalignedJob(void* arg) {
    auto* job = static_cast<MisalignedJob*>(arg);
    job->cipher->ExpandKey(job->key, 16, 16);
    job->cipher->EncipherBuffer(job->in, job->enciphered, job->length);
    job->cipher->DecipherBuffer(job->enciphered, job->deciphered, job->length);
}

// Calls fn(arg) with the stack pointer at the callee's entry 4 bytes off where GCC puts it.
__attribute__((noinline)) void CallWithMisalignedStack(void (*fn)(void*), void* arg) {
    __asm__ volatile(
        "mov %%esp, %%esi\n\t"
        "and $-16, %%esp\n\t"
        "sub $8, %%esp\n\t"
        "push %%edx\n\t"
        "call *%%eax\n\t"
        "mov %%esi, %%esp\n\t"
        : "+a"(fn), "+d"(arg)
        :
        : "ecx", "esi", "memory", "cc");
}

TEST(CipherPath, HardwarePathRunsFromAMisalignedStack) {
    const Bytes key = Pattern(16, 21), plain = Pattern(16 * 9 + 3, 22);
    Bytes enciphered(plain.size()), deciphered(plain.size()), expected(plain.size());
    const uint32_t before = velmora::cpu::Enabled();
    CBlockCipher table;
    velmora::cpu::Restrict(0);
    table.ExpandKey(key.data(), 16, 16);
    table.EncipherBuffer(plain.data(), expected.data(), static_cast<int32_t>(plain.size()));
    // The hardware path where the processor has it (the tables otherwise, which need no
    // alignment).
    velmora::cpu::Restrict(velmora::cipher::aes_hardware::kFeatures);
    CBlockCipher cipher;
    MisalignedJob job{&cipher, key.data(), plain.data(), enciphered.data(), deciphered.data(),
                      static_cast<int32_t>(plain.size())};
    CallWithMisalignedStack(RunMisalignedJob, &job);
    velmora::cpu::Restrict(before);
    EXPECT_EQ(enciphered, expected);
    EXPECT_EQ(deciphered, plain);
}
#endif

// --- Vectors --------------------------------------------------------------------------

TEST(CipherVectors, Fips197AppendicesBAndC) {
    const auto vectors = ReadVectors("fips197.txt");
    ASSERT_EQ(vectors.size(), 4u);
    EXPECT_EQ(PairsOf(vectors).size(), 3u); // AES-128, -192 and -256
    ForEachPath([&] { CheckVectors(vectors); });
}

// A 16-byte key for 16-byte blocks, the service's case, under many keys: the schedule of
// that case is made on a path of its own and must equal the general recurrence's.
TEST(CipherVectors, Aes128UnderManyKeysMatchesByteMatrixReference) {
    const auto vectors = ReadVectors("aes128_keys.txt");
    ASSERT_GE(vectors.size(), 32u);
    EXPECT_EQ(PairsOf(vectors), (std::set<std::pair<size_t, size_t>>{{16, 16}}));
    ForEachPath([&] { CheckVectors(vectors); });
}

TEST(CipherVectors, WideBlocksMatchByteMatrixReference) {
    const auto vectors = ReadVectors("wide_blocks.txt");
    const std::set<std::pair<size_t, size_t>> all = {{16, 24}, {24, 24}, {32, 24},
                                                     {16, 32}, {24, 32}, {32, 32}};
    EXPECT_EQ(PairsOf(vectors), all);
    ForEachPath([&] { CheckVectors(vectors); });
}

// Row 2 of a 32-byte block moves by three columns and row 3 by four; the cipher must not
// agree with the same cipher built with offsets 1, 2, 3.
TEST(CipherVectors, ThirtyTwoByteBlocksDoNotUseOffsetsOneTwoThree) {
    const auto wrong = ReadVectors("wide_blocks_offsets_123.txt");
    const auto right = ReadVectors("wide_blocks.txt");
    ASSERT_FALSE(wrong.empty());
    for (const Vector& w : wrong) {
        SCOPED_TRACE("key " + ToHex(w.key));
        ASSERT_EQ(w.plain.size(), 32u);
        CBlockCipher c;
        c.ExpandKey(w.key.data(), static_cast<int32_t>(w.key.size()), 32);
        const Bytes ours = EncipherOne(c, w.plain);
        EXPECT_NE(ToHex(ours), ToHex(w.cipher));
        bool found = false;
        for (const Vector& r : right)
            if (r.key == w.key && r.plain == w.plain) {
                found = true;
                EXPECT_EQ(ToHex(ours), ToHex(r.cipher));
            }
        EXPECT_TRUE(found) << "no correct vector for this input";
    }
}

// One object re-keyed across every vector, block sizes and key lengths changing each
// time: a successful ExpandKey replaces the whole previous schedule.
TEST(CipherVectors, ReKeyingOneObjectReplacesTheSchedule) {
    auto vectors = ReadVectors("wide_blocks.txt");
    const auto fips = ReadVectors("fips197.txt");
    ASSERT_FALSE(vectors.empty());
    for (size_t i = 0; i < fips.size(); ++i)
        vectors.insert(vectors.begin() + static_cast<std::ptrdiff_t>(3 * i), fips[i]);
    CBlockCipher c;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Vector& v : vectors) {
            c.ExpandKey(v.key.data(), static_cast<int32_t>(v.key.size()),
                        static_cast<int32_t>(v.plain.size()));
            EXPECT_EQ(ToHex(EncipherOne(c, v.plain)), ToHex(v.cipher)) << ToHex(v.key);
            Bytes back(v.cipher.size());
            c.DecipherBlock(v.cipher.data(), back.data());
            EXPECT_EQ(back, v.plain) << ToHex(v.key);
        }
        std::reverse(vectors.begin(), vectors.end());
    }
}

// --- Key lengths, block sizes, rounds -------------------------------------------------

TEST(CipherObject, RoundsAndRoundTripForAllNinePairs) {
    struct Case {
        int32_t keyLength, blockSize, rounds;
    };
    const Case cases[] = {{16, 16, 10}, {16, 24, 12}, {16, 32, 14}, {24, 16, 12}, {24, 24, 12},
                          {24, 32, 14}, {32, 16, 14}, {32, 24, 14}, {32, 32, 14}};
    for (const Case& k : cases) {
        SCOPED_TRACE("key " + std::to_string(k.keyLength) + " block " + std::to_string(k.blockSize));
        CBlockCipher c;
        Key(c, k.keyLength, k.blockSize);
        EXPECT_TRUE(c.IsKeyed());
        EXPECT_EQ(c.Rounds(), k.rounds);
        EXPECT_EQ(c.KeyLength(), k.keyLength);
        EXPECT_EQ(c.BlockSize(), k.blockSize);

        const Bytes plain = Pattern(static_cast<size_t>(k.blockSize), 7);
        const Bytes cipher = EncipherOne(c, plain);
        EXPECT_NE(cipher, plain);
        Bytes back(plain.size());
        c.DecipherBlock(cipher.data(), back.data());
        EXPECT_EQ(back, plain);

        const int32_t length = 3 * k.blockSize + 5;
        const Bytes text = Pattern(static_cast<size_t>(length), 8);
        Bytes enciphered(text.size()), deciphered(text.size());
        c.EncipherBuffer(text.data(), enciphered.data(), length);
        c.DecipherBuffer(enciphered.data(), deciphered.data(), length);
        EXPECT_EQ(deciphered, text);
    }
}

// --- Errors and state -----------------------------------------------------------------

TEST(CipherObject, ExpandKeyErrorsInOrderAndChangeNothing) {
    struct Case {
        bool nullKey;
        int32_t keyLength, blockSize;
        const char* message;
    };
    const Case cases[] = {
        {true, 16, 16, "Empty key"},
        {true, 15, 20, "Empty key"},
        {true, 0, 0, "Empty key"},
        {false, 0, 16, "Incorrect key length"},
        {false, 15, 16, "Incorrect key length"},
        {false, 17, 16, "Incorrect key length"},
        {false, 20, 16, "Incorrect key length"},
        {false, 64, 16, "Incorrect key length"},
        {false, -1, 16, "Incorrect key length"},
        {false, -16, 24, "Incorrect key length"},
        {false, 15, 20, "Incorrect key length"},
        {false, 64, 0, "Incorrect key length"},
        {false, 16, 0, "Incorrect block length"},
        {false, 16, 8, "Incorrect block length"},
        {false, 16, 20, "Incorrect block length"},
        {false, 16, 48, "Incorrect block length"},
        {false, 32, -16, "Incorrect block length"},
    };
    const Bytes key = Pattern(64, 3);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.nullKey ? "null" : "key") + " " + std::to_string(k.keyLength) +
                     " " + std::to_string(k.blockSize));
        const unsigned char* keyBytes = k.nullKey ? nullptr : key.data();

        CBlockCipher fresh;
        EXPECT_EQ(ErrorOf([&] { fresh.ExpandKey(keyBytes, k.keyLength, k.blockSize); }),
                  k.message);
        EXPECT_FALSE(fresh.IsKeyed());
        Bytes out(32, kGuard);
        EXPECT_EQ(ErrorOf([&] { fresh.EncipherBlock(key.data(), out.data()); }),
                  "Object not Initialized");

        // A keyed object keeps its key, sizes and both schedules.
        CBlockCipher keyed;
        Key(keyed, 24, 32, 5);
        const Bytes plain = Pattern(32, 6);
        const Bytes before = EncipherOne(keyed, plain);
        EXPECT_EQ(ErrorOf([&] { keyed.ExpandKey(keyBytes, k.keyLength, k.blockSize); }),
                  k.message);
        EXPECT_TRUE(keyed.IsKeyed());
        EXPECT_EQ(keyed.KeyLength(), 24);
        EXPECT_EQ(keyed.BlockSize(), 32);
        EXPECT_EQ(keyed.Rounds(), 14);
        EXPECT_EQ(EncipherOne(keyed, plain), before);
        Bytes back(32);
        keyed.DecipherBlock(before.data(), back.data());
        EXPECT_EQ(back, plain);
    }
}

TEST(CipherObject, UnkeyedObjectRefusesEveryOperation) {
    using Op = std::function<void(CBlockCipher&, const unsigned char*, unsigned char*)>;
    const std::pair<const char*, Op> ops[] = {
        {"EncipherBlock", [](CBlockCipher& c, auto in, auto out) { c.EncipherBlock(in, out); }},
        {"DecipherBlock", [](CBlockCipher& c, auto in, auto out) { c.DecipherBlock(in, out); }},
        {"EncipherBlock128",
         [](CBlockCipher& c, auto in, auto out) { c.EncipherBlock128(in, out); }},
        {"DecipherBlock128",
         [](CBlockCipher& c, auto in, auto out) { c.DecipherBlock128(in, out); }},
        {"EncipherBuffer 32",
         [](CBlockCipher& c, auto in, auto out) { c.EncipherBuffer(in, out, 32); }},
        {"DecipherBuffer 32",
         [](CBlockCipher& c, auto in, auto out) { c.DecipherBuffer(in, out, 32); }},
        {"EncipherBuffer 0",
         [](CBlockCipher& c, auto in, auto out) { c.EncipherBuffer(in, out, 0); }},
        {"DecipherBuffer 0",
         [](CBlockCipher& c, auto in, auto out) { c.DecipherBuffer(in, out, 0); }},
        {"EncipherBuffer -1",
         [](CBlockCipher& c, auto in, auto out) { c.EncipherBuffer(in, out, -1); }},
        {"DecipherBuffer -1",
         [](CBlockCipher& c, auto in, auto out) { c.DecipherBuffer(in, out, -1); }},
    };
    const Bytes in = Pattern(32, 9);
    for (const auto& op : ops) {
        SCOPED_TRACE(op.first);
        CBlockCipher c;
        Bytes out(32, kGuard);
        EXPECT_EQ(ErrorOf([&] { op.second(c, in.data(), out.data()); }), "Object not Initialized");
        EXPECT_EQ(out, Bytes(32, kGuard));
    }
}

TEST(CipherObject, ZeroOrNegativeLengthWritesNothing) {
    const int32_t lengths[] = {0, -1, -16, INT32_MIN};
    const Bytes in = Pattern(32, 10);
    for (int32_t size : kSizes) {
        CBlockCipher c;
        Key(c, 16, size);
        for (int32_t length : lengths) {
            SCOPED_TRACE("block " + std::to_string(size) + " length " + std::to_string(length));
            Bytes out(32, kGuard);
            EXPECT_EQ(ErrorOf([&] { c.EncipherBuffer(in.data(), out.data(), length); }), "");
            EXPECT_EQ(ErrorOf([&] { c.DecipherBuffer(in.data(), out.data(), length); }), "");
            EXPECT_EQ(out, Bytes(32, kGuard));
        }
    }
}

// --- Buffers --------------------------------------------------------------------------

// Whole blocks enciphered as EncipherBlock does, the tail copied, nothing written past
// the length, and DecipherBuffer giving the bytes back.
TEST(CipherBuffer, WholeBlocksTailAndNothingBeyond) {
    struct Case {
        int32_t blockSize, length;
    };
    const Case cases[] = {{16, 15}, {16, 17}, {16, 32}, {16, 1},  {24, 50},
                          {24, 23}, {24, 48}, {32, 31}, {32, 33}, {32, 96}};
    const size_t guard = 16;
    for (const Case& k : cases) {
        SCOPED_TRACE("block " + std::to_string(k.blockSize) + " length " +
                     std::to_string(k.length));
        CBlockCipher c;
        Key(c, 16, k.blockSize);
        const auto n = static_cast<size_t>(k.length);
        const auto bs = static_cast<size_t>(k.blockSize);
        const Bytes text = Pattern(n, 11);

        Bytes out(n + guard, kGuard);
        c.EncipherBuffer(text.data(), out.data(), k.length);
        const size_t whole = n / bs * bs;
        for (size_t at = 0; at < whole; at += bs) {
            const Bytes block(text.begin() + static_cast<std::ptrdiff_t>(at),
                              text.begin() + static_cast<std::ptrdiff_t>(at + bs));
            EXPECT_EQ(ToHex(out.data() + at, bs), ToHex(EncipherOne(c, block))) << "block at " << at;
            EXPECT_NE(ToHex(out.data() + at, bs), ToHex(block));
        }
        EXPECT_EQ(ToHex(out.data() + whole, n - whole), ToHex(text.data() + whole, n - whole));
        EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(n), out.end()), Bytes(guard, kGuard));

        Bytes back(n + guard, kGuard);
        c.DecipherBuffer(out.data(), back.data(), k.length);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), text);
        EXPECT_EQ(Bytes(back.begin() + static_cast<std::ptrdiff_t>(n), back.end()), Bytes(guard, kGuard));
    }
}

TEST(CipherBuffer, EqualBlocksGiveEqualCiphertext) {
    for (int32_t size : kSizes) {
        SCOPED_TRACE("block " + std::to_string(size));
        CBlockCipher c;
        Key(c, 32, size);
        const auto bs = static_cast<size_t>(size);
        Bytes text = Pattern(bs, 12);
        const Bytes other = Pattern(bs, 13);
        const Bytes first = text;
        text.insert(text.end(), other.begin(), other.end());
        text.insert(text.end(), first.begin(), first.end());  // blocks: A B A
        Bytes out(text.size());
        c.EncipherBuffer(text.data(), out.data(), static_cast<int32_t>(text.size()));
        EXPECT_EQ(ToHex(out.data(), bs), ToHex(out.data() + 2 * bs, bs));
        EXPECT_NE(ToHex(out.data(), bs), ToHex(out.data() + bs, bs));
    }
}

TEST(CipherBuffer, InPlaceEqualsSeparateBuffers) {
    for (int32_t size : kSizes) {
        for (int32_t keyLength : kSizes) {
            SCOPED_TRACE("key " + std::to_string(keyLength) + " block " + std::to_string(size));
            CBlockCipher c;
            Key(c, keyLength, size, 14);
            const int32_t length = 2 * size + 3;
            const Bytes text = Pattern(static_cast<size_t>(length), 15);

            Bytes separate(text.size()), inPlace = text;
            c.EncipherBuffer(text.data(), separate.data(), length);
            c.EncipherBuffer(inPlace.data(), inPlace.data(), length);
            EXPECT_EQ(inPlace, separate);
            const Bytes enciphered = separate;
            c.DecipherBuffer(enciphered.data(), separate.data(), length);
            c.DecipherBuffer(inPlace.data(), inPlace.data(), length);
            EXPECT_EQ(inPlace, separate);
            EXPECT_EQ(inPlace, text);

            Bytes block(text.begin(), text.begin() + size);
            const Bytes expected = EncipherOne(c, block);
            c.EncipherBlock(block.data(), block.data());
            EXPECT_EQ(block, expected);
            c.DecipherBlock(block.data(), block.data());
            EXPECT_EQ(block, Bytes(text.begin(), text.begin() + size));
        }
    }
}

} // namespace

// The switch's values, without regard to case or surrounding blanks.
TEST(CpuSwitch, ValuesAreReadWithoutRegardToCaseOrBlanks) {
    using velmora::cpu::ParseSwitch;
    using velmora::cpu::SwitchValue;
    const struct {
        const char* value;
        SwitchValue expected;
    } cases[] = {
        {nullptr, SwitchValue::Unset},     {"", SwitchValue::Unset},
        {" \t", SwitchValue::Unset},       {"portable", SwitchValue::Portable},
        {"Portable", SwitchValue::Portable}, {" PORTABLE\r\n", SwitchValue::Portable},
        {"\tportable ", SwitchValue::Portable}, {"auto", SwitchValue::Auto},
        {" Auto ", SwitchValue::Auto},     {"portables", SwitchValue::Unknown},
        {"port able", SwitchValue::Unknown}, {"scalar", SwitchValue::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSwitch(c.value), c.expected) << (c.value ? c.value : "(unset)");
}
