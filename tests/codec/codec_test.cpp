// Base64 codec: published vectors, the decoder's tolerance and refusals, round trips.
#include "codec/Base64.h"

#include "cpu/CpuFeatures.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;
using Bytes = std::unique_ptr<unsigned char, FreeDeleter>;

const unsigned char* AsBytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Encode(const std::string& data, int32_t* count = nullptr) {
    Text text(Base64Encode(AsBytes(data), static_cast<int32_t>(data.size()), count));
    EXPECT_NE(text, nullptr);
    return text ? std::string(text.get()) : std::string();
}

// Decodes a zero-terminated text with its exact length; the bytes, or nullopt-like flag.
struct Decoded {
    bool ok;
    std::string bytes;
};

Decoded Decode(const std::string& text) {
    int32_t length = -7;
    Bytes out(Base64Decode(text.c_str(), static_cast<int32_t>(text.size()), &length));
    if (!out) {
        EXPECT_EQ(length, -7) << "the length place must stay untouched";
        return {false, {}};
    }
    EXPECT_GE(length, 0);
    return {true, std::string(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(length))};
}

struct Vector {
    std::string data;
    std::string base64;
};

std::vector<Vector> ReadRfcVectors() {
    std::ifstream file(VELMORA_TEST_DATA_DIR "/codec/rfc4648.txt");
    EXPECT_TRUE(file) << "missing codec/rfc4648.txt";
    std::vector<Vector> vectors;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t bar = line.find('|');
        EXPECT_NE(bar, std::string::npos) << line;
        vectors.push_back({line.substr(0, bar), line.substr(bar + 1)});
    }
    EXPECT_EQ(vectors.size(), 7u);
    return vectors;
}

std::string RandomBytes(std::mt19937& random, size_t n) {
    std::string bytes(n, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(Base64Table, EntriesAreWhereTheSearchInTheAlphabetStops) {
    for (int b = 0; b < 256; ++b) {
        const char* found = std::strchr(Base64Alphabet, b);  // finds the terminator for b == 0
        const int expected = found ? static_cast<int>(found - Base64Alphabet) : -1;
        EXPECT_EQ(Base64ReverseTable[b], expected) << "byte " << b;
    }
    EXPECT_EQ(Base64ReverseTable[0], 64);
    EXPECT_EQ(Base64ReverseTable[static_cast<unsigned char>('=')], -1);
    EXPECT_EQ(Base64ReverseTable[static_cast<unsigned char>(' ')], -1);
}

TEST(Base64Encode, ReproducesRfc4648Vectors) {
    for (const Vector& v : ReadRfcVectors()) {
        int32_t count = -1;
        EXPECT_EQ(Encode(v.data, &count), v.base64) << v.data;
        EXPECT_EQ(count, static_cast<int32_t>(v.base64.size())) << v.data;
    }
}

TEST(Base64Decode, ReadsRfc4648Vectors) {
    for (const Vector& v : ReadRfcVectors()) {
        const Decoded d = Decode(v.base64);
        EXPECT_TRUE(d.ok) << v.base64;
        EXPECT_EQ(d.bytes, v.data) << v.base64;
    }
}

TEST(Base64Encode, EmptyDataGivesEmptyTextAndZeroCount) {
    int32_t count = -1;
    Text text(Base64Encode(nullptr, 0, &count));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text.get()[0], '\0');
    EXPECT_EQ(count, 0);
}

TEST(Base64Encode, LongDataHasNoLineBreaksAndFullLength) {
    std::mt19937 random(11);
    for (size_t n : {57u, 76u, 1000u, 4096u, 100000u}) {
        const std::string data = RandomBytes(random, n);
        int32_t count = -1;
        const std::string text = Encode(data, &count);
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(count, static_cast<int32_t>(text.size()));
        EXPECT_EQ(text.find_first_not_of(std::string(Base64Alphabet) + "="), std::string::npos);
    }
}

TEST(Base64Encode, RefusesNegativeCountWithoutStoringIt) {
    const unsigned char byte = 0;
    int32_t count = -7;
    EXPECT_EQ(Base64Encode(&byte, -1, &count), nullptr);
    EXPECT_EQ(count, -7);
}

// The size is computed without wrapping on every platform (size_t is 32 bits on win32),
// and refused exactly where the 4*ceil(n/3) characters stop fitting a 32-bit count.
TEST(Base64Encode, BufferSizeHoldsUpToTheLargestCountAndNoFurther) {
    struct Case {
        int32_t n;
        uint64_t size;  // 0: no buffer
    };
    const Case cases[] = {
        {-1, 0},
        {INT32_MIN, 0},
        {0, 5},
        {1, 5},
        {2, 5},
        {3, 9},
        {4, 9},
        {1073741822, 1431655765},  // the last n before the old 32-bit wrap
        {1073741823, 1431655769},  // where (n - n mod 3) * 4 + 12 passed 2^32
        {1610612732, 2147483645},
        {1610612733, 2147483649},  // 4 * 536870911 = 2147483644 characters: the largest that fit
        {1610612734, 0},           // 2147483648 characters
        {INT32_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint64_t>(Base64EncodedBufferSize(c.n)), c.size) << c.n;
        if (c.size != 0) {
            const uint64_t n = static_cast<uint64_t>(c.n);
            EXPECT_GE(c.size, (n + 2) / 3 * 4 + 1) << "room for the text and its terminator, n = " << c.n;
        }
    }
}

TEST(Base64Encode, RefusesACountBeyondTheLargestWithoutReadingOrStoring) {
    const unsigned char byte = 0;
    for (const int32_t n : {1610612734, INT32_MAX}) {
        int32_t count = -7;
        // Refused before anything is allocated or read: the data is a single byte.
        EXPECT_EQ(Base64Encode(&byte, n, &count), nullptr) << n;
        EXPECT_EQ(count, -7) << n;
    }
}

// Base64DecodeRefuses answers without allocating what the decoder's null would mean.
TEST(Base64Decode, RefusalCheckAgreesWithTheDecoder) {
    const std::string texts[] = {"=",      "Y=",   "YWJj=", "YWJjY=",   "==",       "\r\n=YWJj", "YWJj=YWJj", " =",
                                 "YQ==",   "YQ=",  "YQ",    "YWE=",     "YWJjZA=x", "Y",         "",          "\r\n-_",
                                 "YW\r\nJj", "+/+/", " / /", "\x80=YQ", "Y\x80=", "YWJ=",      "YW=="};
    for (const std::string& text : texts) {
        EXPECT_EQ(Base64DecodeRefuses(text.c_str(), static_cast<int32_t>(text.size())), !Decode(text).ok) << text;
    }
    // It reads no further than the decoder: L bytes, or up to the zero byte.
    EXPECT_FALSE(Base64DecodeRefuses("YWJj=", 4));
    EXPECT_TRUE(Base64DecodeRefuses("YWJj=", 5));
    EXPECT_FALSE(Base64DecodeRefuses("YWJj\0=", 6));
    EXPECT_FALSE(Base64DecodeRefuses("=", 0));
}

TEST(Base64Decode, ToleratesSkippedCharactersAndEachWayOfFinishing) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YW\r\nJj", "abc"},
        {"\r\nY\tWJ-j_\r\n", "abc"},
        {"Y-W_J\x80j\xFF", "abc"},
        {"\x80\x9F\xA0\xC3\xA9\xFEYWJj", "abc"},
        {"+/+/", "\xFB\xFF\xBF"},
        {" / /", "\xFB\xFF\xBF"},
        {"YQ==", "a"},
        {"YQ=", "a"},
        {"YQ", "a"},
        {"YR==", "a"},
        {"YWE=", "aa"},
        {"YWF=", "aa"},
        {"YWJjZA=xyz", "abcd"},
        {"YWJjZA==YWJj", "abcd"},
        {"YWJjZGU=\r\n", "abcde"},
        {"Y", ""},
        {"\r\n-_.,:;!\x80\xFF", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const Decoded d = Decode(c.text);
        EXPECT_TRUE(d.ok) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

TEST(Base64Decode, RefusesPadAtFirstOrSecondPositionOfAGroup) {
    for (const std::string text : {"=", "Y=", "YWJj=", "YWJjY=", "==", "\r\n=YWJj", "YWJj=YWJj"}) {
        EXPECT_FALSE(Decode(text).ok) << text;
    }
}

TEST(Base64Decode, ResultEndsWithZeroByteAfterTheBytes) {
    struct Case {
        std::string text;
        int32_t length;
    };
    for (const Case& c : {Case{"YWJj", 3}, Case{"\r\n-_", 0}, Case{"YWE=", 2}, Case{"YWJjZ", 3}}) {
        int32_t length = -1;
        Bytes out(Base64Decode(c.text.c_str(), static_cast<int32_t>(c.text.size()), &length));
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
        EXPECT_EQ(out.get()[length], 0) << c.text;
    }
}

TEST(Base64Decode, NullLengthPlaceIsAccepted) {
    Bytes out(Base64Decode("YWJj", 4, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out.get(), "abc", 4), 0);
}

TEST(Base64Decode, ReadsNoMoreThanLBytes) {
    // An unterminated text of exactly L bytes, and a longer text cut by L.
    const char unterminated[4] = {'Y', 'W', 'J', 'j'};
    int32_t length = -1;
    Bytes out(Base64Decode(unterminated, 4, &length));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), length), "abc");

    out.reset(Base64Decode("YWJjZGVm", 4, &length));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), length), "abc");

    length = -7;
    EXPECT_EQ(Base64Decode("YWJj", -1, &length), nullptr);
    EXPECT_EQ(length, -7);
}

TEST(Base64RoundTrip, CanonicalTextOfRandomDataDecodesToTheData) {
    std::mt19937 random(7);
    for (size_t n = 0; n < 200; ++n) {
        const std::string data = RandomBytes(random, n);
        const Decoded d = Decode(Encode(data));
        EXPECT_TRUE(d.ok) << n;
        EXPECT_EQ(d.bytes, data) << n;
    }
    const std::string large = RandomBytes(random, 65537);
    EXPECT_EQ(Decode(Encode(large)).bytes, large);
}

// --- Code paths -----------------------------------------------------------------------

[[maybe_unused]] bool SwitchedToPortable() {
    const char* value = std::getenv("VELMORA_CPU");
    return value != nullptr && std::strcmp(value, "portable") == 0;
}

// The vector code is the one in use wherever the build has it and the processor has the
// instructions (asked here independently of the product), unless VELMORA_CPU=portable
// forced the scalar code; the programs built with VELMORA_TEST_EXPECT_PORTABLE run under it.
TEST(Base64Path, VectorWhereTheProcessorHasItScalarUnderTheSwitch) {
#ifdef VELMORA_TEST_EXPECT_PORTABLE
    ASSERT_TRUE(SwitchedToPortable()) << "this program must run with VELMORA_CPU=portable";
#endif
    uint32_t expected = 0;
#if VELMORA_X86_EXTENSIONS
    __builtin_cpu_init();
    if (!SwitchedToPortable()) {
        if (__builtin_cpu_supports("ssse3")) expected |= velmora::cpu::kSsse3;
        if (__builtin_cpu_supports("avx2")) expected |= velmora::cpu::kAvx2;
    }
#endif
    const uint32_t inUse = velmora::cpu::Enabled() & (velmora::cpu::kSsse3 | velmora::cpu::kAvx2);
    std::cout << "Base64 path in use: "
              << ((inUse & velmora::cpu::kAvx2) ? "avx2" : (inUse & velmora::cpu::kSsse3) ? "ssse3" : "scalar")
              << std::endl;
    EXPECT_EQ(inUse, expected);
}

// A decoder's result as far as it is defined: null or the length and the bytes up to and
// with the zero byte after them, and the two bytes after a group ended by "=".
struct DecodeResult {
    bool ok;
    int32_t length;
    std::string defined;
    bool operator==(const DecodeResult& o) const {
        return ok == o.ok && length == o.length && defined == o.defined;
    }
};

DecodeResult DecodeAll(const std::string& text) {
    int32_t length = -7;
    const auto L = static_cast<int32_t>(text.size());
    Bytes out(Base64Decode(text.c_str(), L, &length));
    if (!out) return {false, length, ""};
    const size_t stop = text.find_first_of(std::string("=\0", 2));
    const size_t defined = static_cast<size_t>(length) + (stop != std::string::npos && text[stop] == '=' ? 2 : 1);
    return {true, length, std::string(reinterpret_cast<const char*>(out.get()), defined)};
}

// Texts for the decoder: canonical text of every length up to a few vector widths, and the
// same with each kind of byte the vector code must hand to the scalar rules placed at many
// positions (space, "=", line breaks, "-", bytes from 0x80, the zero byte), line breaks every
// 76 characters, and every byte value at each position of one 64-character text.
std::vector<std::string> DecoderTexts() {
    std::mt19937 random(11);
    std::vector<std::string> texts;
    for (size_t n = 0; n <= 120; ++n) texts.push_back(Encode(RandomBytes(random, n)));
    const std::string base = Encode(RandomBytes(random, 120)); // 160 characters
    for (const char c : std::string(" =\r\n-_.\x80\xff\x00", 11)) {
        for (size_t at = 0; at < 100; at += 3) {
            std::string t = base;
            t[at] = c;
            texts.push_back(t);
            t.insert(at + 40, 1, c);
            texts.push_back(t);
        }
    }
    std::string lines;
    const std::string long_text = Encode(RandomBytes(random, 3000));
    for (size_t at = 0; at < long_text.size(); at += 76) lines += long_text.substr(at, 76) + "\r\n";
    texts.push_back(lines);
    const std::string sixtyFour = base.substr(0, 64);
    for (int v = 1; v < 256; ++v) {
        for (size_t at : {0, 5, 15, 16, 31, 32, 47, 63}) {
            std::string t = sixtyFour;
            t[at] = static_cast<char>(v);
            texts.push_back(t);
        }
    }
    return texts;
}

// Every vector form the processor can run gives exactly the scalar code's results, encoding
// and decoding. With no vector form here, the scalar code is checked against itself, which
// the other tests of this file cover, so the test then asks only that none is in use.
TEST(Base64Path, EveryVectorFormGivesTheScalarResults) {
    using namespace velmora::cpu;
    const uint32_t before = Enabled();
    std::vector<std::pair<const char*, uint32_t>> forms;
    if (Detected() & kSsse3) forms.push_back({"ssse3", kSsse3});
    if ((Detected() & (kSsse3 | kAvx2)) == (kSsse3 | kAvx2)) forms.push_back({"avx2", kSsse3 | kAvx2});
    if (forms.empty()) {
        EXPECT_EQ(Enabled() & (kSsse3 | kAvx2), 0u);
        return;
    }
    std::mt19937 random(5);
    std::vector<std::string> data;
    for (size_t n = 0; n <= 100; ++n) data.push_back(RandomBytes(random, n));
    for (size_t n : {4095, 4096, 4097, 4098}) data.push_back(RandomBytes(random, n));
    const std::vector<std::string> texts = DecoderTexts();

    Restrict(0);
    std::vector<std::string> encoded;
    for (const std::string& d : data) encoded.push_back(Encode(d));
    std::vector<DecodeResult> decoded;
    for (const std::string& t : texts) decoded.push_back(DecodeAll(t));
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        Restrict(form.second);
        ASSERT_EQ(Enabled(), Detected() & form.second);
        for (size_t k = 0; k < data.size(); ++k)
            ASSERT_EQ(Encode(data[k]), encoded[k]) << data[k].size() << " bytes";
        for (size_t k = 0; k < texts.size(); ++k) {
            const DecodeResult r = DecodeAll(texts[k]);
            ASSERT_TRUE(r == decoded[k]) << "text " << k << ": " << texts[k].substr(0, 80);
        }
    }
    Restrict(before);
}

}  // namespace
