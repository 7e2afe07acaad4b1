// What a stored value is taken for before any key is tried: only the plain Base64 form is a
// ciphertext; every other form is "not a ciphertext", whatever the tolerant decoder of the
// component would make of it.
#include <gtest/gtest.h>

#include <string>

#include "rekey/StoredValue.h"
#include "rekey/TextModel.h"
#include "service/TextCipher.h"

namespace {

using velmora::rekey::StoredValueReader;
using velmora::rekey::ValueClass;

TEST(StoredValueForm, OnlyThePlainFormIsReadAsACiphertext) {
    velmora::keys::ServiceKey key{};
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<unsigned char>(i * 17 + 3);
    const std::string text = "Delivered to the customer at Zurich, 12 boxes";
    const std::string cipherText = velmora::service::EncryptText(key, text);
    ASSERT_EQ(cipherText.size() % 4, 0u);
    const velmora::rekey::TextModel model(1252);
    StoredValueReader reader(key, model);

    std::string spaced = cipherText, dashed = cipherText, high = cipherText, underscored = cipherText;
    spaced[5] = ' ';
    dashed[5] = '-';
    high[5] = '\xC3';
    underscored[5] = '_';
    const struct {
        const char* name;
        std::string value;
        ValueClass expected;
    } cases[] = {
        {"the ciphertext", cipherText, ValueClass::Plausible},
        {"empty", "", ValueClass::Short},
        {"three bytes", "YWJj", ValueClass::Short},
        {"one pad", "YWI=", ValueClass::Short},
        {"two pads", "YWJjZA==", ValueClass::Short},
        {"three pads", "Y===", ValueClass::NotCipherText},
        {"no pads where they belong", "YWJjZA", ValueClass::NotCipherText},
        {"a pad first", "=abc", ValueClass::NotCipherText},
        {"a pad inside", "YW=j", ValueClass::NotCipherText},
        {"a space", "YW J", ValueClass::NotCipherText},
        {"a line break", "YW\nJ", ValueClass::NotCipherText},
        {"a NUL", std::string("YW\0J", 4), ValueClass::NotCipherText},
        {"punctuation", "YWJ!", ValueClass::NotCipherText},
        {"a space inside the ciphertext", spaced, ValueClass::NotCipherText},
        {"URL-safe letters", dashed, ValueClass::NotCipherText},
        {"URL-safe underscore", underscored, ValueClass::NotCipherText},
        {"a byte above 0x7F", high, ValueClass::NotCipherText},
        {"padded with a blank", cipherText.substr(0, cipherText.size() - 4) + "    ", ValueClass::NotCipherText},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(static_cast<int>(reader.Read(c.value, out)), static_cast<int>(c.expected)) << c.name;
    }
    std::string out;
    ASSERT_EQ(reader.Read(cipherText, out), ValueClass::Plausible);
    EXPECT_EQ(out, text);
}

}  // namespace
