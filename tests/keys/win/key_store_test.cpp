// The key store: DPAPI-protected CipherKey setting in the 64-bit registry view, kept for
// the process after the first good read, and its refusals. All but the last test run in
// a private HKLM (KeySettingSandbox), so they may delete and corrupt the setting freely.
#include "keys/win/KeyStore.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/win/key_setting.h"

namespace {

using velmora::keys::CheckCipherKeySetting;
using velmora::keys::ForgetServiceKey;
using velmora::keys::GetServiceKey;
using velmora::keys::ServiceKey;
using velmora::keys::WriteCipherKeySetting;
using velmora::test::KeySettingSandbox;
using velmora::test::ProtectForTest;

HRESULT Write(const std::string& setting) {
    return WriteCipherKeySetting(reinterpret_cast<const unsigned char*>(setting.data()), setting.size());
}

// The length is given as 16, so a key that holds a zero byte is compared whole instead of being
// cut at the NUL.
std::string KeyText(const ServiceKey& key) { return std::string(reinterpret_cast<const char*>(key.bytes), 16); }

// The step of 7 shares no factor with 26, so each run of 26 letters has no repeats, and i / 26
// shifts the next run by one. The text starts A, H, O, V, C; offset 1 starts with H, and offset
// 100 with B, since (700 + 3) % 26 is 1. Pieces cut at 0, 1 and 100 therefore give different keys,
// and a stale key shows up in a comparison.
const std::string kLetters256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>('A' + (i * 7 + i / 26) % 26));
    return s;
}();

// GoogleTest builds a new fixture, and so a new sandbox, for each test. Some tests read before any
// call of ForgetServiceKey and expect NTE_NO_KEY, so a test must start with no key kept from the
// one before.
class KeyStore : public ::testing::Test {
protected:
    KeySettingSandbox sandbox;
};

TEST_F(KeyStore, WrittenSettingGivesItsFirstSixteenBytesAndIsNotStoredInTheClear) {
    // The second setting has exactly the smallest accepted length. The third has a NUL as its
    // third byte, which the explicit length 16 keeps, and "tail" must not reach the key. As its
    // first bytes differ from the earlier ones, it also fails if a key from the previous round is
    // still kept.
    for (const std::string& setting : {kLetters256, kLetters256.substr(0, 16), std::string("\x01\xFF\x00\x80zyxwvutsrqpon", 16) + "tail"}) {
        ASSERT_EQ(Write(setting), S_OK);
        ServiceKey key{};
        ASSERT_EQ(GetServiceKey(key), S_OK);
        EXPECT_EQ(KeyText(key), setting.substr(0, 16));
        EXPECT_EQ(CheckCipherKeySetting(), S_OK);
        const std::vector<BYTE> stored = sandbox.ReadRawValue();
        // A search in an empty value finds nothing, so without this the check for clear text would
        // pass with no value stored.
        ASSERT_FALSE(stored.empty());
        const std::string first = setting.substr(0, 16);
        EXPECT_EQ(std::search(stored.begin(), stored.end(), first.begin(), first.end()), stored.end());
    }
}

TEST_F(KeyStore, MissingSettingIsNoKey) {
    ServiceKey key{};
    EXPECT_EQ(GetServiceKey(key), NTE_NO_KEY);
    EXPECT_EQ(CheckCipherKeySetting(), NTE_NO_KEY);
    ASSERT_EQ(Write(kLetters256), S_OK);
    sandbox.DeleteValue();  // the key remains, the value is gone
    ForgetServiceKey();
    EXPECT_EQ(GetServiceKey(key), NTE_NO_KEY);
    EXPECT_EQ(CheckCipherKeySetting(), NTE_NO_KEY);
}

TEST_F(KeyStore, WriteRefusesSettingsShorterThanSixteenBytes) {
    // Lengths 0, 1 and 15: the last is one byte below the limit.
    for (const std::string& setting : {std::string(), std::string("A"), kLetters256.substr(0, 15)}) {
        EXPECT_EQ(Write(setting), NTE_BAD_KEY) << setting.size();
        EXPECT_TRUE(sandbox.ReadRawValue().empty()) << "nothing written";
    }
}

TEST_F(KeyStore, UnusableStoredSettingsAreBadKeys) {
    std::vector<BYTE> corrupted = ProtectForTest(kLetters256);
    // An XOR with a nonzero number changes the byte whatever it was, so the blob is sure to differ
    // from the one DPAPI made.
    corrupted[corrupted.size() / 2] ^= 0x5A;
    std::vector<BYTE> truncated = ProtectForTest(kLetters256);
    truncated.resize(truncated.size() - 8);
    const std::vector<BYTE> clearLetters(kLetters256.begin(), kLetters256.end());
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
    };
    // The first two blobs unprotect well but hold too few bytes; the next three are not intact
    // DPAPI blobs. An empty value is a bad key, unlike an absent one, which is NTE_NO_KEY. The
    // last case holds the UTF-16 text "AB" with its terminator.
    const Case cases[] = {
        {"protected 15 bytes", REG_BINARY, ProtectForTest(kLetters256.substr(0, 15))},
        {"protected nothing", REG_BINARY, ProtectForTest("")},
        {"corrupted blob", REG_BINARY, corrupted},
        {"truncated blob", REG_BINARY, truncated},
        {"setting in the clear", REG_BINARY, clearLetters},
        {"empty value", REG_BINARY, {}},
        {"not binary", REG_SZ, {'A', 0, 'B', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        sandbox.WriteRawValue(c.type, c.data);
        ForgetServiceKey();
        ServiceKey key{};
        EXPECT_EQ(GetServiceKey(key), NTE_BAD_KEY) << c.what;
        EXPECT_EQ(CheckCipherKeySetting(), NTE_BAD_KEY) << c.what;
    }
}

TEST_F(KeyStore, KeyIsKeptUntilForgotten) {
    ASSERT_EQ(Write(kLetters256), S_OK);
    ServiceKey key{};
    ASSERT_EQ(GetServiceKey(key), S_OK);
    sandbox.DeleteValue();
    ServiceKey kept{};
    EXPECT_EQ(GetServiceKey(kept), S_OK) << "read once, then kept";
    EXPECT_EQ(KeyText(kept), KeyText(key));
    EXPECT_EQ(CheckCipherKeySetting(), NTE_NO_KEY) << "the check reads the setting itself";
    ForgetServiceKey();
    EXPECT_EQ(GetServiceKey(kept), NTE_NO_KEY);
}

TEST_F(KeyStore, FailedReadIsNotRemembered) {
    ServiceKey key{};
    EXPECT_EQ(GetServiceKey(key), NTE_NO_KEY);
    // Written behind the key store's back: only a fresh read can see it.
    sandbox.WriteRawValue(REG_BINARY, ProtectForTest(kLetters256));
    ASSERT_EQ(GetServiceKey(key), S_OK);
    EXPECT_EQ(KeyText(key), kLetters256.substr(0, 16));

    sandbox.WriteRawValue(REG_BINARY, ProtectForTest("short"));
    ForgetServiceKey();
    EXPECT_EQ(GetServiceKey(key), NTE_BAD_KEY);
    // The key store is not told to forget here: the failure just above must not be kept either.
    // The setting starts one letter later, so the key of the first read cannot pass for this one.
    sandbox.WriteRawValue(REG_BINARY, ProtectForTest(kLetters256.substr(1)));
    ASSERT_EQ(GetServiceKey(key), S_OK);
    EXPECT_EQ(KeyText(key), kLetters256.substr(1, 16));
}

TEST_F(KeyStore, WritingReplacesTheKeptKey) {
    ASSERT_EQ(Write(kLetters256), S_OK);
    ServiceKey key{};
    ASSERT_EQ(GetServiceKey(key), S_OK);
    // No ForgetServiceKey follows, so the write itself has to make the next read give the new key.
    ASSERT_EQ(Write(kLetters256.substr(100)), S_OK);
    ASSERT_EQ(GetServiceKey(key), S_OK);
    EXPECT_EQ(KeyText(key), kLetters256.substr(100, 16));
}

TEST_F(KeyStore, ConcurrentFirstReadsAllGetTheKey) {
    // Stored directly and not through Write, so that the threads' own calls are the first to meet
    // this setting.
    sandbox.WriteRawValue(REG_BINARY, ProtectForTest(kLetters256));
    std::vector<HRESULT> results(8, E_FAIL);
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // Both vectors have their full size before the threads start and each thread writes only
        // its own element, so no lock is needed. The index is captured by value because the loop
        // goes on changing it.
        threads.emplace_back([&, t] {
            ServiceKey key{};
            results[t] = GetServiceKey(key);
            keys[t] = KeyText(key);
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < results.size(); ++t) {
        EXPECT_EQ(results[t], S_OK);
        EXPECT_EQ(keys[t], kLetters256.substr(0, 16));
    }
}

// The real setting of this build's Wine prefix, in the 64-bit view that both builds share.
TEST(KeyStoreMachineSetting, TestKeyIsWrittenInTheSixtyFourBitView) {
    ASSERT_EQ(velmora::test::InstallTestCipherKey(), S_OK);
    HKEY key = nullptr;
    // Without KEY_WOW64_64KEY a 32-bit build would be redirected to the 32-bit view and look at
    // another key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostra\\Velmora", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"CipherKey", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    RegCloseKey(key);
    // A key kept from an earlier test in this process would otherwise answer in place of the
    // machine's setting.
    ForgetServiceKey();
    ServiceKey serviceKey{};
    ASSERT_EQ(GetServiceKey(serviceKey), S_OK);
    EXPECT_EQ(KeyText(serviceKey), velmora::test::TestCipherKeySetting().substr(0, 16));
}

}  // namespace
