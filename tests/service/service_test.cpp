// The text service on bytes: shared vectors (AES-128 ECB made by an independent oracle),
// the ciphertext form, round trips, the 4096-byte limits and the decoder's tolerance.
#include "service/TextCipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/Base64.h"

namespace {

using velmora::service::DecryptText;
using velmora::service::EncryptText;
using velmora::keys::ServiceKey;
using velmora::service::TextServiceError;
using velmora::service::TextServiceFault;

std::string FromHex(const std::string& hex) {
    if (hex == "-") return {};
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

ServiceKey KeyOf(const std::string& setting) {
    EXPECT_GE(setting.size(), 16u);
    ServiceKey key{};
    std::memcpy(key.bytes, setting.data(), 16);
    return key;
}

struct Vector {
    std::string cls;
    ServiceKey key;
    std::string text;
    std::string cipherText;
};

std::vector<Vector> ReadVectors() {
    std::ifstream file(VELMORA_TEST_DATA_DIR "/service/vectors.txt");
    EXPECT_TRUE(file) << "missing service/vectors.txt";
    std::vector<Vector> vectors;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string cls, key, text, cipherText;
        fields >> cls >> key >> text >> cipherText;
        vectors.push_back({cls, KeyOf(FromHex(key)), FromHex(text), cipherText == "-" ? "" : cipherText});
    }
    EXPECT_GE(vectors.size(), 20u);
    return vectors;
}

std::string Base64Of(const std::string& bytes) {
    char* text = Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()), nullptr);
    std::string result(text);
    std::free(text);
    return result;
}

std::string BytesOf(const std::string& base64) {
    int32_t n = 0;
    unsigned char* bytes = Base64Decode(base64.c_str(), static_cast<int32_t>(base64.size()), &n);
    EXPECT_NE(bytes, nullptr);
    std::string result(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
    std::free(bytes);
    return result;
}

std::string RandomText(std::mt19937& random, size_t n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(1 + random() % 255);  // no zero byte
    return text;
}

ServiceKey RandomKey(std::mt19937& random) {
    ServiceKey key{};
    for (unsigned char& b : key.bytes) b = static_cast<unsigned char>(random());
    return key;
}

// A generator for the randomised tests, seeded from VELMORA_TEST_SEED or at random; the seed
// is printed, so that a failure seen once can be run again.
std::mt19937 SeededRandom() {
    const char* given = std::getenv("VELMORA_TEST_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("seed %u (VELMORA_TEST_SEED=%u repeats it)\n", seed, seed);
    return std::mt19937(seed);
}

TextServiceFault FaultOf(void (*call)()) {
    try {
        call();
    } catch (const TextServiceError& e) {
        return e.fault();
    }
    ADD_FAILURE() << "no TextServiceError";
    return TextServiceFault::TextTooLong;
}

TEST(TextServiceVectors, EncryptGivesTheOraclesCiphertextAndDecryptTheText) {
    for (const Vector& v : ReadVectors()) {
        EXPECT_EQ(EncryptText(v.key, v.text), v.cipherText) << v.cls << " " << v.cipherText;
        EXPECT_EQ(DecryptText(v.key, v.cipherText), std::string(v.text.c_str())) << v.cipherText;
    }
}

TEST(TextService, ShortTextIsOnlyEncodedUnderAnyKey) {
    std::mt19937 random(1);
    for (int i = 0; i < 4; ++i) {
        const ServiceKey key = RandomKey(random);
        EXPECT_EQ(EncryptText(key, "abc"), "YWJj");
        EXPECT_EQ(DecryptText(key, "YWJj"), "abc");
        EXPECT_EQ(EncryptText(key, "fifteen bytes!!"), Base64Of("fifteen bytes!!"));
    }
}

TEST(TextService, CiphertextFormHasBase64LengthAndClearTail) {
    std::mt19937 random(2);
    const ServiceKey key = RandomKey(random);
    for (size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, 47u, 100u, 1001u, 4095u, 4096u}) {
        const std::string text = RandomText(random, n);
        const std::string cipherText = EncryptText(key, text);
        EXPECT_EQ(cipherText.size(), 4 * ((n + 2) / 3)) << n;
        EXPECT_EQ(cipherText.find_first_of("\r\n"), std::string::npos) << n;
        const std::string c = BytesOf(cipherText);
        ASSERT_EQ(c.size(), n);
        const size_t whole = n - n % 16;
        EXPECT_EQ(c.substr(whole), text.substr(whole)) << "tail of " << n << " bytes in the clear";
        for (size_t block = 0; block < whole; block += 16)
            EXPECT_NE(c.substr(block, 16), text.substr(block, 16)) << "block at " << block << " of " << n;
    }
}

TEST(TextService, SixteenByteTextGivesTwentyFourCharactersEndingInPads) {
    std::mt19937 random(3);
    const std::string cipherText = EncryptText(RandomKey(random), "0123456789abcdef");
    EXPECT_EQ(cipherText.size(), 24u);
    EXPECT_EQ(cipherText.substr(22), "==");
}

TEST(TextService, TextsUpToTheBufferComeBackUnchanged) {
    std::mt19937 random(4);
    const ServiceKey key = RandomKey(random);
    for (size_t n : {0u, 1u, 5u, 16u, 17u, 64u, 255u, 1000u, 4000u, 4095u}) {
        const std::string text = RandomText(random, n);
        EXPECT_EQ(DecryptText(key, EncryptText(key, text)), text) << n;
    }
}

TEST(TextService, ZeroByteInDecipheredDataEndsTheText) {
    std::mt19937 random(5);
    const ServiceKey key = RandomKey(random);
    for (size_t zeroAt : {0u, 3u, 15u, 16u, 20u, 40u}) {
        std::string text = RandomText(random, 41);
        text[zeroAt] = '\0';
        EXPECT_EQ(DecryptText(key, EncryptText(key, text)), text.substr(0, zeroAt)) << zeroAt;
    }
}

TEST(TextService, ForeignKeyGivesOtherTextButTheClearTail) {
    std::mt19937 random(6);
    const ServiceKey mine = RandomKey(random);
    const ServiceKey other = RandomKey(random);
    const std::string text = "A text of forty-one bytes, and a tail!!!!";
    ASSERT_EQ(text.size(), 41u);
    const std::string result = DecryptText(other, EncryptText(mine, text));
    ASSERT_EQ(result.size(), text.size()) << "deciphered bytes hold a zero byte; pick other keys";
    EXPECT_NE(result.substr(0, 32), text.substr(0, 32));
    EXPECT_EQ(result.substr(32), text.substr(32));
}

TEST(TextService, KeyCheckValueIsTheStartOfTheEncipheredZeroBlock) {
    // AES-128 of the zero block under the zero key is 66e94bd4ef8a2c3b884cfa59ca342b2e.
    EXPECT_EQ(velmora::service::KeyCheckValue(ServiceKey{}), "66e94b");
    std::mt19937 random(7);
    const ServiceKey key = RandomKey(random);
    int32_t length = 0;
    const std::string cipherText = EncryptText(key, std::string(16, '\0'));
    unsigned char* block = Base64Decode(cipherText.c_str(), static_cast<int32_t>(cipherText.size()), &length);
    ASSERT_EQ(length, 16);
    char hex[7];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", block[0], block[1], block[2]);
    std::free(block);
    EXPECT_EQ(velmora::service::KeyCheckValue(key), hex);
    EXPECT_NE(velmora::service::KeyCheckValue(RandomKey(random)), hex);
}

TEST(TextService, DecryptSkipsLineBreaksAndReadsSpaceAsPlus) {
    std::mt19937 random(7);
    const ServiceKey key = RandomKey(random);
    std::string text, cipherText;
    do {  // a ciphertext with a "+" in it, to replace by a space
        text = RandomText(random, 200);
        cipherText = EncryptText(key, text);
    } while (cipherText.find('+') == std::string::npos);

    std::string broken;
    for (size_t i = 0; i < cipherText.size(); i += 64) broken += cipherText.substr(i, 64) + "\r\n";
    std::string spaced = cipherText;
    for (char& c : spaced)
        if (c == '+') c = ' ';
    for (const std::string& variant : {broken, spaced, "\t" + cipherText + "\n"})
        EXPECT_EQ(DecryptText(key, variant), text);
}

TEST(TextService, DecryptOfRefusedOrEmptyCiphertextIsEmpty) {
    const ServiceKey key{};
    for (const char* refused : {"", "=", "Y=", "YWJj=", "=YWJj", "\r\n"}) EXPECT_EQ(DecryptText(key, refused), "") << refused;
}

TEST(TextServiceLimits, TextOverTheBufferIsRefused) {
    EXPECT_EQ(FaultOf([] { EncryptText(ServiceKey{}, std::string(4097, 'x')); }), TextServiceFault::TextTooLong);
    EXPECT_EQ(FaultOf([] { EncryptText(ServiceKey{}, std::string(100000, 'x')); }), TextServiceFault::TextTooLong);
}

TEST(TextServiceLimits, CiphertextDecodingOverTheBufferIsRefused) {
    EXPECT_EQ(FaultOf([] { DecryptText(ServiceKey{}, Base64Of(std::string(4097, 'x'))); }),
              TextServiceFault::CipherTextTooLong);
    // 4098 characters decode to 4097 bytes without padding; 4096 bytes are still accepted.
    EXPECT_EQ(FaultOf([] { DecryptText(ServiceKey{}, std::string(5463, 'A')); }), TextServiceFault::CipherTextTooLong);
    EXPECT_NO_THROW(DecryptText(ServiceKey{}, std::string(5462, 'A')));
}

TEST(TextServiceLimits, DecodedBufferWithoutZeroByteGivesAllOfIt) {
    // Ciphertext whose 4096 deciphered bytes hold no zero: all of them come back.
    std::mt19937 random(8);
    const ServiceKey key = RandomKey(random);
    const std::string text = RandomText(random, 4096);
    const std::string result = DecryptText(key, EncryptText(key, text));
    EXPECT_EQ(result.size(), 4096u);
    EXPECT_EQ(result, text);
}

}  // namespace

// The schedule made once gives what EncryptText and DecryptText give: every length, texts with
// zero bytes, ciphertexts with outside characters, and the same refusals.
TEST(TextServiceExpandedKey, EncryptsAndDecryptsAsTheTextFunctionsDo) {
    std::mt19937 rng = SeededRandom();
    const ServiceKey key = RandomKey(rng);
    velmora::service::ExpandedKey expanded(key);
    std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 100, 4080, 4095, 4096};
    for (int i = 0; i < 100; ++i) lengths.push_back(rng() % 4097);
    for (const size_t n : lengths) {
        std::string text(n, '\0');
        for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256);
        SCOPED_TRACE("n " + std::to_string(n));
        const std::string cipherText = velmora::service::EncryptText(key, text);
        ASSERT_EQ(expanded.Encrypt(text), cipherText);
        ASSERT_EQ(expanded.Decrypt(cipherText), velmora::service::DecryptText(key, cipherText));
        // Outside characters count towards the decoder's length, so near 4096 bytes both refuse.
        const std::string spaced = " " + cipherText.substr(0, cipherText.size() / 2) + "\r\n" +
                                   cipherText.substr(cipherText.size() / 2);
        auto outcome = [](auto decrypt) {
            try {
                return decrypt();
            } catch (const velmora::service::TextServiceError&) {
                return std::string("(refused)");
            }
        };
        ASSERT_EQ(outcome([&] { return expanded.Decrypt(spaced); }),
                  outcome([&] { return velmora::service::DecryptText(key, spaced); }));
    }
    EXPECT_THROW(expanded.Encrypt(std::string(4097, 'a')), velmora::service::TextServiceError);
    const std::string tooLong = velmora::service::EncryptText(key, std::string(4095, 'a')) + "AAAA";  // 4098 bytes
    EXPECT_THROW(velmora::service::DecryptText(key, tooLong), velmora::service::TextServiceError);
    EXPECT_THROW(expanded.Decrypt(tooLong), velmora::service::TextServiceError);
    EXPECT_EQ(expanded.Decrypt("AA=A"), velmora::service::DecryptText(key, "AA=A"));
}

// The command's key expanded once gives what the component's per-call deciphering gives, at
// every length and wherever a zero byte falls, and writes nothing after the m bytes.
TEST(TextServiceExpandedKey, DeciphersAsDecipherToTextDoes) {
    std::mt19937 rng = SeededRandom();
    const ServiceKey key = RandomKey(rng);
    velmora::service::ExpandedKey expanded(key);
    std::vector<int32_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 100, 4080, 4095, 4096};
    for (int i = 0; i < 200; ++i) lengths.push_back(static_cast<int32_t>(rng() % 4097));
    for (const int32_t m : lengths) {
        for (int zeros = 0; zeros < 3; ++zeros) {
            std::vector<unsigned char> bytes(static_cast<size_t>(m) + 1);
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng() % 255 + 1);
            // Deciphered zero bytes: a plain zero enciphered in place where the block is whole.
            unsigned char plain[velmora::service::kWorkingBufferSize];
            std::memcpy(plain, bytes.data(), static_cast<size_t>(m));
            for (int z = 0; z < zeros && m > 0; ++z) plain[rng() % m] = 0;
            CBlockCipher cipher;
            cipher.ExpandKey(key.bytes, 16, 16);
            cipher.EncipherBuffer(plain, bytes.data(), m);
            SCOPED_TRACE("m " + std::to_string(m) + ", zeros " + std::to_string(zeros));
            unsigned char want[velmora::service::kWorkingBufferSize], got[velmora::service::kWorkingBufferSize];
            int32_t wantLength = -1, gotLength = -1;
            velmora::service::DecipherToText(key, bytes.data(), m, want, &wantLength);
            std::memset(got, 0xA5, sizeof got);
            expanded.Decipher(bytes.data(), m, got, &gotLength);
            ASSERT_EQ(gotLength, wantLength);
            ASSERT_EQ(std::memcmp(got, want, static_cast<size_t>(gotLength)), 0);
            for (size_t i = static_cast<size_t>(m); i < sizeof got; ++i) ASSERT_EQ(got[i], 0xA5) << "byte " << i;
        }
    }
}
