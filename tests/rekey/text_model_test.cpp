// The text model (rekey/TextModel.h): real texts of every kind are Text, made-up database values
// (passwords, tokens, keys) are never NotText, values made under another key are never Text, the
// score is the mixture that the measurements bound, the hard rules, the clear tail and the
// character cut by the end of the enciphered part are no evidence, and the model is a
// probability distribution (which is what bounds the rate at which random bytes are taken for
// text).
//
// The random tests print their seed; VELMORA_TEST_SEED=N runs them again with seed N.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cipher/BlockCipher.h"
#include "rekey/TextModel.h"
#include "text/CodePage.h"
#include "text/TextError.h"

namespace velmora::rekey {
namespace {

const uint32_t kCodePages[] = {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001};

uint64_t TestSeed() {
    static const uint64_t seed = [] {
        const char* fromEnvironment = std::getenv("VELMORA_TEST_SEED");
        return fromEnvironment ? std::strtoull(fromEnvironment, nullptr, 10) : std::random_device{}();
    }();
    return seed;
}

std::string InCodePage(uint32_t codePage, const std::string& utf8) {
    text::CodePageConverter converter(codePage);
    std::string bytes;
    converter.ToCodePage(utf8, bytes);
    return bytes;
}

// Texts that databases hold beside prose, all ASCII (so texts of every code page), each of 32
// bytes or more.
const char* const kEverydayTexts[] = {
    "anna.schmidt@example.com, b.jones42@mail.example.org",
    "Customer: Dr. Margaret O'Neill <m.oneill@hospital.example.ie>",
    "4111 1111 1111 1111  exp 09/27  cvc on file",
    "5500-0000-0000-0004; 3400 000000 00009",
    "DE89 3704 0044 0532 0130 00 / BIC COBADEFFXXX",
    "000123456789012345678901234567890",
    "-1234567.89;42;0.000316;6.02214076e23;-0.5",
    "2024-03-17T14:05:33.120Z .. 2024-12-31 23:59:59",
    "17.03.2024 14:05; 03/17/2024 2:05 PM; 20240317",
    "{\"id\": 4711, \"name\": \"Smith\", \"tags\": [\"vip\", \"eu\"], \"active\": true}",
    "{\"order\":{\"no\":\"A-2024-0042\",\"total\":199.90,\"currency\":\"EUR\"}}",
    "https://www.example.com/shop/item?id=12345&lang=en#reviews",
    "ftp://files.example.org/pub/releases/v2.4.1/archive.tar.gz",
    "221B Baker Street\r\nLondon NW1 6XE\r\nUnited Kingdom",
    "1600 Pennsylvania Avenue NW, Washington, DC 20500",
    "Smith                           ",
    "                          1234.50",
    "Mr. John Q. Public, Jr.; Ms. Jane Doe-Roe",
    "Phone: +1 (555) 123-4567 ext. 89, fax +1 555 765 4321",
    "192.168.100.254:8080, fe80::1ff:fe23:4567:890a",
    "C:\\Users\\jdoe\\Documents\\Invoices\\2024\\INV-00042.pdf",
    "3f2b8c1e-9d4a-4f6b-8e2a-7c5d9b1a0e3f",
    "SKU AB-12345-X, qty 3, unit price 19.99 USD",
    "Delivery note:\n- 2 boxes\n- 1 pallet\nSigned: K. Lee",
    "The quick brown fox jumps over the lazy dog.",
};

struct OwnText {
    uint32_t codePage;
    const char* utf8;
};

// Texts of each code page's own languages: names, addresses, messages, mixed with ASCII.
const OwnText kOwnTexts[] = {
    {874, "กรุงเทพมหานคร ถนนสุขุมวิท 55 แขวงคลองตันเหนือ"},
    {874, "สวัสดีครับ ยินดีต้อนรับสู่ระบบของเรา"},
    {874, "คุณสมชาย ใจดี โทร 081-234-5678 somchai@example.co.th"},
    {932, "東京都千代田区丸の内1-9-1 グラントウキョウ"},
    {932, "山田太郎様 ご注文番号: 2024-0317-001"},
    {932, "メールアドレス: taro.yamada@example.co.jp"},
    {932, "お問い合わせありがとうございます。担当者より折り返しご連絡いたします。"},
    {936, "北京市海淀区中关村大街27号 100080"},
    {936, "张伟先生，订单号：20240317001，请查收。"},
    {936, "会议纪要：项目进度正常，下周一上午十点开会。"},
    {949, "서울특별시 중구 세종대로 110 서울시청"},
    {949, "홍길동 고객님, 주문번호 2024-0317 배송 완료"},
    {949, "안녕하세요. 문의하신 내용에 대해 답변 드립니다."},
    {950, "臺北市信義區市府路1號 台北市政府"},
    {950, "陳大文先生，您的訂單已於2024年3月17日出貨。"},
    {1250, "Zażółć gęślą jaźń — Łódź, ul. Piotrkowska 104"},
    {1250, "Příliš žluťoučký kůň úpěl ďábelské ódy"},
    {1250, "Pan Grzegorz Brzęczyszczykiewicz, tel. +48 22 123 45 67"},
    {1250, "Budapest, Andrássy út 22, 1061 — Kovács Ödön"},
    {1251, "Москва, ул. Тверская, д. 7, кв. 15, 125009"},
    {1251, "ИВАНОВ ИВАН ИВАНОВИЧ, 12.04.1985"},
    {1251, "Київ, вул. Хрещатик 22; e-mail: info@example.ua"},
    {1251, "Здравствуйте! Ваш заказ №4711 отправлен сегодня."},
    {1252, "Jean-Baptiste Lefèvre, 12 rue de la Paix, 75002 Paris"},
    {1252, "Straße 15, 80331 München, Deutschland"},
    {1252, "MÜLLER-LÜDENSCHEIDT GMBH & CO. KG"},
    {1252, "Meeting notes: réunion à 14h, Besprechung um 15 Uhr"},
    {1252, "José Núñez — Calle de Alcalá 45, 28014 Madrid, España"},
    {1252, "Preis: 1.234,56 € (inkl. 19 % MwSt.) – Größe XL"},
    {1253, "Αθήνα, Οδός Ερμού 25, 10563 — τηλ. 210 1234567"},
    {1253, "ΓΕΩΡΓΙΟΣ ΠΑΠΑΔΟΠΟΥΛΟΣ, ΑΘΗΝΑ 10563"},
    {1254, "İstanbul, Bağdat Caddesi No: 45, Kadıköy 34710"},
    {1254, "Şükrü Öztürk — müşteri numarası 12345"},
    {1255, "תל אביב, רחוב דיזנגוף 50, דירה 3"},
    {1255, "שלום עולם, זוהי בדיקה של טקסט בעברית"},
    {1256, "القاهرة، شارع التحرير 25، الطابق الثالث"},
    {1256, "مرحبا بالعالم، هذا نص تجريبي باللغة العربية"},
    {1257, "Vilnius, Gedimino pr. 9, LT-01103, Lietuva"},
    {1257, "Rīga, Brīvības iela 55 — Jānis Bērziņš"},
    // 1258 writes Vietnamese with base letters and combining tone marks.
    {1258, "Tha\u0300nh ph\u00f4\u0301 H\u00f4\u0300 Chi\u0301 Minh, Vi\u00ea\u0323t Nam"},
    {1258, "Nguy\u00ea\u0303n V\u0103n An, s\u00f4\u0301 \u0111i\u00ea\u0323n thoa\u0323i 0912 345 678"},
    {65001, "Zürich — 東京 — Москва: meeting at 10:00"},
    {65001, "José Müller <jose.mueller@example.com>, Αθήνα"},
    {65001, "{\"city\":\"北京\",\"population\":21540000,\"ok\":true}"},
    {65001, "Hà Nội, Việt Nam — Thành phố Hồ Chí Minh"},
};

TEST(TextModel, EverydayTextsAreTextInEveryCodePage) {
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        for (const char* text : kEverydayTexts) {
            ASSERT_GE(std::string(text).size(), 32u) << text;
            EXPECT_EQ(model.Judge(text), TextVerdict::Text)
                << "code page " << codePage << ": \"" << text << "\" scores " << model.Score(text);
        }
    }
}

TEST(TextModel, TextsOfEachCodePageAreText) {
    for (const OwnText& own : kOwnTexts) {
        const TextModel model(own.codePage);
        const std::string bytes = InCodePage(own.codePage, own.utf8);
        ASSERT_GE(bytes.size(), 32u) << own.utf8;
        EXPECT_EQ(model.Judge(bytes), TextVerdict::Text)
            << "code page " << own.codePage << ": \"" << own.utf8 << "\" scores " << model.Score(bytes);
    }
}

// Values that databases hold and that are like no language: passwords, tokens, digests, keys,
// codes, mixed with the code page's letters, and the readings of names in half-width katakana.
// The trained model alone takes many of them for bytes made under another key; with the made-up
// strings' model and the readings' one they must never be NotText. Code page 0 stands for every
// code page (the value is ASCII), kHalfWidth for 932 and 65001, which both hold half-width katakana.
struct MadeUpValue {
    uint32_t codePage;
    const char* utf8;
};

constexpr uint32_t kHalfWidth = 1;

const MadeUpValue kMadeUpValues[] = {
    // Passwords of printable ASCII.
    {0, "xK9#mQ2$vL7!pR4&"},
    {0, "j8F!s@2LqZ^w0oP#e5Rt*Y1u&I9oK3mN"},
    {0, "}3v]Q`a~7|Xk=e;C"},
    {0, "P@ss w0rd! w1th sp@ces"},
    {0, "q/8G\\Zr>y<Hc-1_+bM(2)f%U{t}"},
    {0, "7vR!q2Lz#9Xk$e4Wm&8Jt*1Pb^6Nc@3Yh(5Gs)0Df_Qa+Ku=Io{Ly}Tw|Ee~Rr<>"},
    // Tokens, digests, identifiers, keys.
    {0, "aZ3kQ9vX2mL8pR7tW4yB6nC1"},
    {0, "7GJ2KQ4M8P0R5T1V3X6Z9B"},
    {0, "d41d8cd98f00b204e9800998ecf8427e"},
    {0, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {0, "0x7f3a9c2e4b1d8f6a"},
    {0, "550e8400-e29b-41d4-a716-446655440000"},
    {0, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {0, "AKIAIOSFODNN7EXAMPLE"},
    {0, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
    {0, "sk_test_4eC39HqLyjWDarjtT1zdp7dc"},
    {0, "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
    {0, "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
    {0, "YWxhZGRpbjpvcGVuc2VzYW1l"},
    {0, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
    {0, "$2b$12$KIXQJrL1x3Vd9m5s8Zb0CeJt8Qy2mWnVh4sR7pT1uE6oA3dF9gH2K"},
    {0, "AB12-CD34-EF56-GH78-IJ90"},
    {0, "+/9Qz==x+/QwE=rT+/yU=="},
    // Mixes with the code page's letters.
    {1252, "Müller#2024!Straße"},
    {1252, "café_Crème-92!Öl$"},
    {1252, "Ñandú$Piñata#2023x"},
    {1252, "Größe:XL/Länge=42ü;Ø7"},
    {1252, "Åsa!Bjørk_Æble#1984"},
    {1252, "K7#é9!mZ@2xQ&vLü"},
    {1250, "Łódź#2024!Żółw_9k"},
    {1250, "Příliš7$žluťoučký"},
    {1250, "Győr_Ödön&Ár32!x"},
    {1250, "Zx9#ś!mQ@2vŁ&pR4"},
    {1251, "Пароль#2024!qwerty"},
    {1251, "Zx9!Щит_Ёж@42ъь#7"},
    {1251, "Москва2024_pass!"},
    {1251, "Q7#ж9!mZ@2xЁ&vLk"},
    {932, "パスワード#2024!abc"},
    {932, "東京Pass_42!テスト"},
    {932, "ユーザー_kX9#m2Q"},
    {65001, "Ünïcödé-P@ss_42!€"},
    {65001, "Пароль#2024!qwerty"},
    {65001, "パスワード#2024!abc"},
    // Readings of names, companies and addresses in half-width katakana, as Japanese tables keep
    // them beside the names: with digits, spaces, marks, ASCII and full-width text.
    {kHalfWidth, "ｶﾌﾞｼｷｶﾞｲｼｬ ﾔﾏﾀﾞｼｮｳｼﾞ"},
    {kHalfWidth, "ｽｽﾞｷ ｲﾁﾛｳ ﾄｳｷｮｳﾄ ｼﾌﾞﾔｸ"},
    {kHalfWidth, "ﾀﾅｶ ﾊﾅｺ 03-1234-5678"},
    {kHalfWidth, "ﾔﾏﾓﾄｼｮｳｼﾞ(ｶ)ｿｳﾑﾌﾞ"},
    {kHalfWidth, "ｵｵｻｶﾌ ｵｵｻｶｼ ｷﾀｸ ｳﾒﾀﾞ 1-2-3"},
    {kHalfWidth, "(ｶ)ﾆﾎﾝﾃﾞﾝｷ ｴｲｷﾞｮｳﾌﾞ ﾀﾞｲｲﾁｶ"},
    {kHalfWidth, "ｶ)ﾐﾂﾋﾞｼｼｮｳｼﾞ ﾏﾙﾉｳﾁｼﾃﾝ"},
    {kHalfWidth, "ｾﾞﾝｷﾞﾝｺｰﾄﾞ 0001 ｼﾃﾝ 001 ﾌﾂｳ 1234567"},
    {kHalfWidth, "ﾄｳｷｮｳﾄ ﾁﾖﾀﾞｸ ﾏﾙﾉｳﾁ 1-9-1 ｸﾞﾗﾝﾄｳｷｮｳ ﾉｰｽﾀﾜｰ 10F"},
    {kHalfWidth, "ﾜﾀﾅﾍﾞ ﾐｻｷ ｻﾏ ｺﾞﾁｭｳﾓﾝﾊﾞﾝｺﾞｳ 2024-0317"},
    {kHalfWidth, "ｻﾄｳ ｹﾝｲﾁ,ｻﾄｳ ﾐﾕｷ,ｻﾄｳ ﾊﾙﾄ"},
    {kHalfWidth, "ﾊﾟｰｸﾊｲﾂ 203ｺﾞｳｼﾂ ﾀｶﾊｼ"},
    {kHalfWidth, "｢ﾔﾏﾀﾞ｣ｻﾏ､ｺﾞﾁｭｳﾓﾝｱﾘｶﾞﾄｳｺﾞｻﾞｲﾏｽ｡"},
    {kHalfWidth, "ｲﾄｳ ｹﾝﾀ            "},
    {kHalfWidth, "ﾄｳｷｮｳﾄ ｼﾌﾞﾔｸ\r\nｼﾞﾝﾅﾝ 1-2-3"},
    {kHalfWidth, "ﾔﾏﾀﾞ ﾀﾛｳ <taro.yamada@example.co.jp>"},
    {kHalfWidth, "ﾔﾏﾀﾞ ﾀﾛｳ TEL:090-1234-5678 FAX:03-1234-5679"},
    {kHalfWidth, "ABCｼｮｳｼﾞ ｶﾌﾞｼｷｶﾞｲｼｬ"},
    {kHalfWidth, "山田太郎 ﾔﾏﾀﾞ ﾀﾛｳ"},
    {kHalfWidth, "鈴木一郎（ｽｽﾞｷ ｲﾁﾛｳ）"},
    {kHalfWidth, "株式会社山田商事 ｶﾌﾞｼｷｶﾞｲｼｬﾔﾏﾀﾞｼｮｳｼﾞ"},
    {kHalfWidth, "東京都渋谷区神南1-2-3 ｼﾌﾞﾔﾋﾞﾙ5F"},
};

TEST(TextModel, MadeUpDatabaseValuesAreNeverNotText) {
    for (const MadeUpValue& made : kMadeUpValues) {
        for (const uint32_t codePage : kCodePages) {
            const bool halfWidth = made.codePage == kHalfWidth && (codePage == 932 || codePage == 65001);
            if (made.codePage != 0 && made.codePage != codePage && !halfWidth) continue;
            const TextModel model(codePage);
            const std::string bytes = InCodePage(codePage, made.utf8);
            ASSERT_GE(bytes.size(), 16u) << made.utf8;
            EXPECT_NE(model.Judge(bytes), TextVerdict::NotText)
                << "code page " << codePage << ": \"" << made.utf8 << "\" scores " << model.Score(bytes);
        }
    }
}

// A value of printable ASCII alone scores at least its made-up strings' score plus log2(0.25):
// 1.39 bits a byte of the enciphered part, less 2 bits (2.05 in 932, where the readings' model
// has a share); so at least 20.1 bits at 16 bytes (more than every NotText threshold) and 42.3 at
// 32 (Text), in every code page, whatever the trained model makes of it.
TEST(TextModel, PrintableAsciiValuesAreNeverNotTextAndTextFrom32Bytes) {
    const uint64_t seed = TestSeed();
    std::printf("seed %llu (VELMORA_TEST_SEED=%llu repeats it)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    const std::string alphabets[] = {
        [] {
            std::string all;
            for (char c = 0x20; c < 0x7F; ++c) all += c;
            return all;
        }(),
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "0123456789abcdef",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
        "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
    };
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        std::mt19937_64 rng(seed + codePage);
        std::string value;
        for (int i = 0; i < 20000; ++i) {
            const std::string& alphabet = alphabets[rng() % std::size(alphabets)];
            value.resize(16 + rng() % 113);
            for (char& c : value) c = alphabet[rng() % alphabet.size()];
            const TextVerdict verdict = model.Judge(value);
            if (value.size() >= 32) {
                ASSERT_EQ(verdict, TextVerdict::Text)
                    << "code page " << codePage << ": \"" << value << "\" scores " << model.Score(value);
            } else {
                ASSERT_NE(verdict, TextVerdict::NotText)
                    << "code page " << codePage << ": \"" << value << "\" scores " << model.Score(value);
            }
        }
    }
}

// The code page's own texts and the everyday ones, in the code page's bytes.
std::vector<std::string> TextsOf(uint32_t codePage) {
    std::vector<std::string> texts;
    for (const OwnText& own : kOwnTexts) {
        if (own.codePage == codePage) texts.push_back(InCodePage(codePage, own.utf8));
    }
    for (const char* text : kEverydayTexts) texts.push_back(text);
    return texts;
}

// A text of `size` bytes: texts joined and cut (a cut character only matters in the clear tail,
// and there it is no evidence).
void TextOfSize(const std::vector<std::string>& texts, size_t size, std::mt19937_64& rng, std::string& out) {
    out.clear();
    while (out.size() < size) out += texts[rng() % texts.size()] + " ";
    out.resize(size);
}

TEST(TextModel, ValuesMadeUnderAnotherKeyAreNeverText) {
    const uint64_t seed = TestSeed();
    std::printf("seed %llu (VELMORA_TEST_SEED=%llu repeats it)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    constexpr int kTries = 300000;
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        std::mt19937_64 rng(seed + codePage);
        CBlockCipher enciphering, deciphering;
        unsigned char keyA[16], keyB[16];
        int notText = 0;
        std::string value;
        const std::vector<std::string> texts = TextsOf(codePage);
        for (int i = 0; i < kTries; ++i) {
            if (i % 100 == 0) {  // new keys now and then: the key expansion costs more than a value
                for (int k = 0; k < 16; ++k)
                    keyA[k] = static_cast<unsigned char>(rng()), keyB[k] = static_cast<unsigned char>(rng());
                enciphering.ExpandKey(keyB, 16, 16);
                deciphering.ExpandKey(keyA, 16, 16);
            }
            TextOfSize(texts, 32 + rng() % 97, rng, value);
            unsigned char* bytes = reinterpret_cast<unsigned char*>(value.data());
            enciphering.EncipherBuffer(bytes, bytes, static_cast<int32_t>(value.size()));
            deciphering.DecipherBuffer(bytes, bytes, static_cast<int32_t>(value.size()));
            const TextVerdict verdict = model.Judge(value);
            ASSERT_NE(verdict, TextVerdict::Text)
                << "code page " << codePage << ", try " << i << ", score " << model.Score(value);
            notText += verdict == TextVerdict::NotText;
        }
        // Undecided is rare too (docs/rekey.md): at most one in a thousand at 32 bytes and more.
        EXPECT_GE(notText, kTries - kTries / 1000) << "code page " << codePage;
    }
}

TEST(TextModel, HardRulesMakeNotText) {
    const std::string text = "The quick brown fox jumps over the lazy dog, twice.";
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        ASSERT_EQ(model.Judge(text), TextVerdict::Text) << codePage;
        for (const size_t at : {size_t{0}, size_t{20}, text.size() - 1}) {  // enciphered part, clear tail
            std::string withZero = text;
            withZero[at] = '\0';
            EXPECT_EQ(model.Judge(withZero), TextVerdict::NotText) << codePage << " at " << at;
            EXPECT_EQ(model.Score(withZero), -INFINITY);
        }
    }
    // A lone lead byte at the end, a lead byte followed by a byte that makes no character.
    const std::pair<uint32_t, std::string> broken[] = {
        {932, text + "\x82"},
        {932, text + "\x81\x20"},
        {936, text.substr(0, 20) + "\x81\x7F" + text},
        {949, text + "\xB0"},
        {950, "\xA4\x01" + text},
        {65001, text + "\xC3"},
        {65001, text + "\xC0\x80"},
        {65001, "\xED\xA0\x80" + text},
        {65001, text.substr(0, 20) + "\x80" + text},
        {65001, "\xF4\x90\x80\x80" + text},
    };
    for (const auto& [codePage, bytes] : broken) {
        EXPECT_EQ(TextModel(codePage).Judge(bytes), TextVerdict::NotText) << codePage;
    }
}

TEST(TextModel, ControlCharactersCostButDoNotForbid) {
    const std::string text =
        "Dear customer, your order 4711 has been shipped today and will arrive within three days. Kind regards";
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        std::string withControl = text;
        withControl[40] = '\x1B';
        EXPECT_LT(model.Score(withControl), model.Score(text) - 15) << codePage;
        EXPECT_EQ(model.Judge(withControl), TextVerdict::Text) << codePage;
        std::string manyControls = text.substr(0, 32);
        for (size_t at = 3; at < 32; at += 6) manyControls[at] = '\x01';
        EXPECT_EQ(model.Judge(manyControls), TextVerdict::NotText) << codePage;
    }
}

TEST(TextModel, TheClearTailIsNoEvidence) {
    const TextModel model(1252);
    // Sixteen bytes of symbols and high bytes, then fifteen bytes of good text in the clear.
    const std::string block = "\x8E\xA7~\x9C\xBE|^\x80\x97\xB6`\xAC\x8C\xD7\xF7\x83";
    ASSERT_EQ(block.size(), 16u);
    ASSERT_GT(model.Score(block), -INFINITY);
    const std::string withText = block + "and good words.";
    const std::string withOther = block + "}{\x86\x87\xA4\xA6\x91\xA8\x98\x95\x8B\xB8\xB4\xAF\xBF";
    EXPECT_EQ(model.Score(withText), model.Score(block));
    EXPECT_EQ(model.Score(withOther), model.Score(block));
    EXPECT_EQ(model.Judge(withText), TextVerdict::NotText);
    // Fewer than 16 bytes: nothing was enciphered, nothing is evidence.
    EXPECT_EQ(model.Score("fifteen bytes.."), 0.0);
    EXPECT_EQ(model.Judge("fifteen bytes.."), TextVerdict::Undecided);
    EXPECT_EQ(model.Judge(std::string("fifteen\0bytes..", 15)), TextVerdict::NotText);
}

bool IsTextOf(text::CodePageConverter& converter, const std::string& bytes) {
    std::string utf8, back;
    char32_t refused = 0;
    converter.FromCodePage(bytes, utf8);
    return converter.TryToCodePage(utf8, back, refused) && back == bytes;
}

TEST(TextModel, ACharacterCutByTheEndOfTheEncipheredPartIsNoEvidence) {
    // Fifteen ASCII bytes, then pairs, the first of which has its trail byte in the clear; under
    // 32 bytes in all, so that only the first 16 bytes were enciphered.
    const std::pair<uint32_t, const char*> cases[] = {
        {932, "日本語のテキスト"}, {936, "中文文本测试"}, {949, "한국어 텍스트"}, {950, "中文文字測試"}};
    const std::string ascii = "Order 4711 at: ";
    for (const auto& [codePage, pairsUtf8] : cases) {
        const TextModel model(codePage);
        text::CodePageConverter converter(codePage);
        const std::string value = ascii + InCodePage(codePage, pairsUtf8);
        ASSERT_LT(value.size(), 32u);
        ASSERT_NE(model.Judge(value), TextVerdict::NotText) << codePage;
        // The same lead byte with another trail byte, then other text: the same score.
        std::string changed;
        for (int trail = 0x40; trail < 0xFF && changed.empty(); ++trail) {
            std::string candidate = value.substr(0, 16) + static_cast<char>(trail);
            candidate.resize(value.size(), '#');
            if (static_cast<unsigned char>(value[16]) != trail && IsTextOf(converter, candidate)) changed = candidate;
        }
        ASSERT_FALSE(changed.empty()) << codePage;
        EXPECT_EQ(model.Score(changed), model.Score(value)) << codePage;
        // Cut after the lead byte at the end of the whole value: a lone lead byte.
        EXPECT_EQ(model.Judge(value.substr(0, 16)), TextVerdict::NotText) << codePage;
    }
    // UTF-8: a character of three bytes from byte 14 to 16, the euro sign (a symbol); with another
    // last byte, U+2090 (a letter).
    const TextModel utf8(65001);
    const std::string value = "Invoice 2024: \xE2\x82\xAC 129.00 paid";
    const std::string changed = "Invoice 2024: \xE2\x82\x90########[]{}";
    ASSERT_EQ(value.size(), changed.size());
    EXPECT_EQ(utf8.Score(changed), utf8.Score(value));
    EXPECT_NE(utf8.Judge(value), TextVerdict::NotText);
}

// The score is the mixture of two models (three in 932), each a probability distribution over
// characters: summed over every character that may follow a context, 2^(score - 8 * bytes) is the
// trained model's probability of the character, and these add up to at most 1 in every context;
// the made-up strings' model gives every character a probability that does not depend on what
// came before, and these add up to 1; the readings' model's add up to 1 after every group. With
// shares that add up to 1, the mixture is a distribution over byte strings too. That is what
// bounds the chance of random bytes scoring s bits or more by 2^-s.
TEST(TextModel, IsAProbabilityDistribution) {
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        for (size_t context = 0; context < kTextContextCount; ++context) {
            double total = 0;
            for (size_t c = 0; c < kTextClassCount; ++c) {
                for (size_t bytes = 1; bytes <= 4; ++bytes) {
                    const uint64_t members = model.ClassMembers(static_cast<TextClass>(c), bytes);
                    if (members == 0) continue;
                    const double score = model.CharacterScore(context, static_cast<TextClass>(c), bytes);
                    total += static_cast<double>(members) * std::exp2(score - 8.0 * static_cast<double>(bytes));
                }
            }
            EXPECT_LE(total, 1.0 + 1e-9) << "code page " << codePage << ", context " << context;
            EXPECT_GT(total, 0.99) << "code page " << codePage << ", context " << context;
        }
        // Printable ASCII is 95 characters of one byte in every code page, none of them a control.
        double madeUp = 0;
        for (size_t c = 0; c < kTextClassCount; ++c) {
            const TextClass textClass = static_cast<TextClass>(c);
            for (size_t bytes = 1; bytes <= 4; ++bytes) {
                const double members = static_cast<double>(model.ClassMembers(textClass, bytes));
                const double other = model.MadeUpCharacterScore(textClass, false, bytes);
                if (members == 0 || other == -INFINITY) continue;
                madeUp += members * std::exp2(other - 8.0 * static_cast<double>(bytes));
            }
        }
        // The loop counted them as other characters: count them as what they are.
        const double ascii = model.MadeUpCharacterScore(TextClass::Lower, true, 1);
        const double asOther = model.MadeUpCharacterScore(TextClass::Lower, false, 1);
        madeUp += 95 * (std::exp2(ascii - 8.0) - std::exp2(asOther - 8.0));
        EXPECT_NEAR(madeUp, 1.0, 1e-9) << "code page " << codePage;
        EXPECT_EQ(model.MadeUpCharacterScore(TextClass::Control, false, 1), -INFINITY) << codePage;
        double readings = 0;  // the readings' share: none where the code page has no such model
        if (model.HasReadings()) {
            for (size_t previous = 0; previous <= kReadingGroupCount; ++previous) {
                double total = 0;
                for (size_t g = 0; g < kReadingGroupCount; ++g) {
                    for (size_t bytes = 1; bytes <= 2; ++bytes) {
                        const ReadingGroup group = static_cast<ReadingGroup>(g);
                        const double members = static_cast<double>(model.ReadingMembers(group, bytes));
                        if (members == 0) continue;
                        const double score = model.ReadingCharacterScore(previous, group, bytes);
                        total += members * std::exp2(score - 8.0 * static_cast<double>(bytes));
                    }
                }
                EXPECT_NEAR(total, 1.0, 1e-9) << "code page " << codePage << ", after group " << previous;
            }
            // Every character but the controls is in one group.
            uint64_t grouped = 0, characters = 0;
            for (size_t g = 0; g < kReadingGroupCount; ++g)
                grouped += model.ReadingMembers(static_cast<ReadingGroup>(g), 1) +
                           model.ReadingMembers(static_cast<ReadingGroup>(g), 2);
            for (size_t c = 0; c < kTextClassCount; ++c) {
                if (static_cast<TextClass>(c) == TextClass::Control) continue;
                for (size_t bytes = 1; bytes <= 4; ++bytes)
                    characters += model.ClassMembers(static_cast<TextClass>(c), bytes);
            }
            EXPECT_EQ(grouped, characters) << codePage;
            EXPECT_EQ(model.ReadingMembers(ReadingGroup::Kana, 1), 63u) << codePage;
            readings = std::exp2(model.ReadingShareBits());
        } else {
            EXPECT_EQ(model.ReadingShareBits(), -INFINITY) << codePage;
        }
        EXPECT_EQ(model.HasReadings(), codePage == 932) << codePage;
        EXPECT_NEAR(std::exp2(model.TrainedShareBits()) + std::exp2(model.MadeUpShareBits()) + readings, 1.0, 1e-12)
            << codePage;
        EXPECT_GE(model.textAtBits(), 21.0) << codePage;
        EXPECT_LT(model.notTextBelowBits(), model.textAtBits()) << codePage;
    }
}

// The class of an ASCII character, as TextClass describes them.
TextClass AsciiClass(char c) {
    if (c == '\t' || c == '\n' || c == '\r') return TextClass::LineBreak;
    if (c == ' ') return TextClass::Space;
    if (c >= '0' && c <= '9') return TextClass::Digit;
    if (c >= 'a' && c <= 'z') return TextClass::Lower;
    if (c >= 'A' && c <= 'Z') return TextClass::Upper;
    if (std::string("!\"'(),-./:;?").find(c) != std::string::npos) return TextClass::Punctuation;
    if (c > 0x20 && c < 0x7F) return TextClass::Symbol;
    return TextClass::Control;
}

// The class of a half-width katakana of 932 (one byte, A1-DF): U+FF61-U+FF65 are punctuation, the
// others letters, of the code page's band that holds them or of Letter4.
TextClass HalfWidthClass(unsigned char byte) {
    const char32_t character = 0xFF61 + (byte - 0xA1);
    if (character <= 0xFF65) return TextClass::OtherPunctuation;
    for (size_t t = 0; t < kTextModelTableCount; ++t) {
        if (kTextModelTables[t].codePage != 932) continue;
        for (size_t b = 0; b < kLetterBandCount; ++b) {
            const LetterBand& band = kTextModelTables[t].bands[b];
            if (std::find(band.letters, band.letters + band.count, character) != band.letters + band.count)
                return static_cast<TextClass>(static_cast<size_t>(TextClass::Letter1) + b);
        }
    }
    return TextClass::Letter4;
}

// The readings' group of a character of one byte, as ReadingGroup describes them; Wide stands
// for a control too, which is no member of any group.
ReadingGroup ReadingGroupOf(unsigned char byte) {
    if (byte >= 0xA1 && byte <= 0xDF) return ReadingGroup::Kana;
    if (byte == ' ') return ReadingGroup::Space;
    if (byte >= '0' && byte <= '9') return ReadingGroup::Digit;
    if (std::string("-().,/").find(static_cast<char>(byte)) != std::string::npos) return ReadingGroup::Mark;
    return byte < 0x80 ? ReadingGroup::Ascii : ReadingGroup::Wide;
}

// What Score computes is the mixture of the models' sums that the measurements of
// bench/text_model bound (they read the same character scores): log2(0.75 * 2^S1 + 0.25 * 2^S2)
// over the enciphered part, and in 932 log2(31/32 * (0.75 * 2^S1 + 0.25 * 2^S2) + 1/32 * 2^S3).
// A control makes S2 and S3 minus infinity and leaves S1 alone.
TEST(TextModel, TheScoreIsTheMixtureOfTheModels) {
    const std::string values[] = {
        "The quick brown fox jumps over the lazy dog, twice.",
        "xK9#mQ2$vL7!pR4&",
        "d41d8cd98f00b204e9800998ecf8427e and a clear tail",
        "Dear customer,\tyour order\x1B 4711 has been shipped.",
        "}{][|\\^~`@#$%&*+<=>_ 0000 ~~~~ ----",
    };
    // Half-width katakana with ASCII, in 932's bytes.
    const std::string readings[] = {
        InCodePage(932, "ｶﾌﾞｼｷｶﾞｲｼｬ ﾔﾏﾀﾞｼｮｳｼﾞ"),
        InCodePage(932, "ﾀﾅｶ ﾊﾅｺ 03-1234-5678"),
        InCodePage(932, "｢ﾔﾏﾀﾞ｣ｻﾏ､ｺﾞﾁｭｳﾓﾝｱﾘｶﾞﾄｳｺﾞｻﾞｲﾏｽ｡"),
        InCodePage(932, "ﾔﾏﾀﾞ ﾀﾛｳ <taro@example.jp>\tTEL:090-1234-5678"),
        InCodePage(932, "ﾔﾏﾀﾞ ﾀﾛｳ\x1B <taro@example.jp>"),
    };
    for (const uint32_t codePage : kCodePages) {
        const TextModel model(codePage);
        const double rest = codePage == 932 ? 31.0 / 32 : 1.0;
        EXPECT_DOUBLE_EQ(std::exp2(model.TrainedShareBits()), 0.75 * rest) << codePage;
        EXPECT_DOUBLE_EQ(std::exp2(model.MadeUpShareBits()), 0.25 * rest) << codePage;
        if (model.HasReadings()) {
            EXPECT_DOUBLE_EQ(std::exp2(model.ReadingShareBits()), 1.0 / 32) << codePage;
        }
        std::vector<std::string> cases(std::begin(values), std::end(values));
        if (codePage == 932) cases.insert(cases.end(), std::begin(readings), std::end(readings));
        for (const std::string& value : cases) {
            double trained = 0, madeUp = 0, reading = 0;
            size_t context = TextModel::kStart, group = TextModel::kReadingStart;
            for (size_t at = 0; at < value.size() / 16 * 16; ++at) {
                const unsigned char byte = static_cast<unsigned char>(value[at]);
                const TextClass textClass = byte < 0x80 ? AsciiClass(value[at]) : HalfWidthClass(byte);
                trained += model.CharacterScore(context, textClass, 1);
                madeUp += model.MadeUpCharacterScore(textClass, byte >= 0x20 && byte < 0x7F, 1);
                context = TextModel::NextContext(context, textClass);
                const ReadingGroup next = ReadingGroupOf(byte);
                if (textClass == TextClass::Control) {
                    reading = -INFINITY;
                } else {
                    reading += model.ReadingCharacterScore(group, next, 1);
                    group = static_cast<size_t>(next);
                }
            }
            double expected = std::exp2(trained + model.TrainedShareBits());
            if (madeUp != -INFINITY) expected += std::exp2(madeUp + model.MadeUpShareBits());
            if (model.HasReadings() && reading != -INFINITY) expected += std::exp2(reading + model.ReadingShareBits());
            EXPECT_NEAR(model.Score(value), std::log2(expected), 1e-9)
                << "code page " << codePage << ": \"" << value << "\"";
        }
    }
}

TEST(TextModel, RefusesOtherCodePages) {
    EXPECT_THROW(TextModel(437), text::TextError);
    EXPECT_THROW(TextModel(1200), text::TextError);
}

}  // namespace
}  // namespace velmora::rekey
