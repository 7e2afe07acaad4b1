#include "rekey/TextModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "text/CodePage.h"
#include "text/TextError.h"
#include "text/Utf8.h"

namespace velmora::rekey {

namespace {

constexpr uint32_t kUtf8 = 65001;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr size_t kControl = static_cast<size_t>(TextClass::Control);
constexpr size_t kLetter4 = static_cast<size_t>(TextClass::Letter4);
constexpr size_t kLineBreak = static_cast<size_t>(TextClass::LineBreak);

// The second model of the mixture: strings of characters drawn one by one, each a printable
// ASCII character with probability kAsciiShare (all 95 alike), else any other character but a
// control (all alike). It is what passwords, tokens and other made-up strings look like, which
// the trained model finds unlike text; the trained model keeps kTrainedShare of the mixture.
constexpr double kTrainedShare = 0.75;
constexpr double kAsciiShare = 0.97;

// The third model, in 932: the readings of names, companies and addresses that Japanese tables
// keep in half-width katakana (ReadingGroup). A character stays in the group of the one before
// it with the group's kReadingStay (a name is a run of kana, a telephone number one of digits),
// else it is of another group by kReadingEntry (of the groups but the one left; for the first
// character, of all). The shares of ASCII and full-width text are small, and so is the model's
// own share, because random bytes are a half-width katakana a quarter of the time: what keeps
// them from this model is that they leave a run at nearly every byte, and every change of group
// but to a kana or a space costs them more than a kana gains. The shares were chosen on made-up
// readings of the training half of the corpora (bench/text_model/corpus.py --training); those of
// the held-out half score 10 bits or more above 932's NotText threshold, and a wrong key's values
// of one block are not NotText a tenth more often than with the two other models alone.
constexpr uint32_t kReadingCodePage = 932;
constexpr double kReadingShare = 1.0 / 32;
constexpr double kReadingEntry[kReadingGroupCount] = {0.75, 0.12, 0.10, 0.026, 0.002, 0.002};
constexpr double kReadingStay[kReadingGroupCount] = {0.9, 0.3, 0.8, 0.1, 0.8, 0.8};
constexpr uint8_t kFirstHalfWidthKana = 0xA1, kLastHalfWidthKana = 0xDF;

// log2(a + b) of log2(a) and log2(b), either of them minus infinity.
double AddLogs(double a, double b) {
    if (a == kMinusInfinity) return b;
    if (b == kMinusInfinity) return a;
    const double high = std::max(a, b);
    return high + std::log2(std::exp2(a - high) + std::exp2(b - high));
}

bool IsPrintableAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

static_assert(static_cast<size_t>(TextClass::Letter4) + 1 == kTextClassCount, "the generated tables' classes");

const TextModelTable* FindTable(uint32_t codePage) {
    for (size_t i = 0; i < kTextModelTableCount; ++i) {
        if (kTextModelTables[i].codePage == codePage) return &kTextModelTables[i];
    }
    return nullptr;
}

// The class of a character by its general category (letters: Letter4).
uint8_t CategoryClass(char32_t character) {
    const UnicodeClassRange* end = kUnicodeClassRanges + kUnicodeClassRangeCount;
    const UnicodeClassRange* next =
        std::upper_bound(kUnicodeClassRanges, end, character,
                         [](char32_t c, const UnicodeClassRange& range) { return c < range.first; });
    return next[-1].textClass;  // the first range starts at U+0000
}

// The class of a character: its letter band, or its class by category.
uint8_t CharacterClass(const LetterBand* bands, char32_t character) {
    const uint8_t byCategory = CategoryClass(character);
    if (byCategory != kLetter4) return byCategory;
    for (size_t b = 0; b < kLetterBandCount; ++b) {
        const char32_t* end = bands[b].letters + bands[b].count;
        if (std::binary_search(bands[b].letters, end, character)) {
            return static_cast<uint8_t>(static_cast<size_t>(TextClass::Letter1) + b);
        }
    }
    return byCategory;
}

// The one character that `bytes` read as and that reads back as the same bytes, or none.
bool ReadExactly(text::CodePageConverter& converter, std::string_view bytes, std::string& utf8, std::string& back,
                 char32_t& character) {
    converter.FromCodePage(bytes, utf8);
    const size_t size = text::DecodeUtf8(utf8, 0, character);
    if (size == 0 || size != utf8.size()) return false;
    char32_t refused = 0;
    return converter.TryToCodePage(utf8, back, refused) && back == bytes;
}

size_t Utf8Length(char32_t character) {
    return character < 0x80 ? 1 : character < 0x800 ? 2 : character < 0x10000 ? 3 : 4;
}

}  // namespace

TextModel::TextModel(uint32_t codePage) : m_codePage(codePage) {
    const TextModelTable* table = FindTable(codePage);
    if (!text::IsAnsiCodePage(codePage) || table == nullptr) {
        throw text::TextError("code page " + std::to_string(codePage) + " has no text model");
    }
    m_textAt = table->textAtBits;
    m_notTextBelow = table->notTextBelowBits;
    m_bands = table->bands;
    m_utf8 = codePage == kUtf8;
    m_doubleByte = text::IsDoubleByteCodePage(codePage);

    if (m_utf8) {
        CountUtf8Members();
    } else {
        text::CodePageConverter converter(codePage);
        std::string utf8, back, bytes;
        char32_t character = 0;
        m_singles.fill(kInvalid);
        if (m_doubleByte) m_wide.assign(65536, kInvalid);
        for (unsigned lead = 1; lead < 256; ++lead) {
            bytes.assign(1, static_cast<char>(lead));
            if (ReadExactly(converter, bytes, utf8, back, character)) {
                m_singles[lead] = CharacterClass(m_bands, character);
                ++m_members[m_singles[lead]][0];
                continue;
            }
            if (!m_doubleByte) continue;
            bool isLead = false;
            for (unsigned trail = 1; trail < 256; ++trail) {
                bytes.assign({static_cast<char>(lead), static_cast<char>(trail)});
                converter.FromCodePage(bytes, utf8);
                // A lead byte makes one character of the pair, valid or not.
                if (text::DecodeUtf8(utf8, 0, character) == utf8.size()) isLead = true;
                if (ReadExactly(converter, bytes, utf8, back, character)) {
                    const uint8_t textClass = CharacterClass(m_bands, character);
                    m_wide[lead * 256 + trail] = textClass;
                    ++m_members[textClass][1];
                }
            }
            if (isLead) {
                m_singles[lead] = kLead;
                ++m_leadBytes;
            }
        }
    }

    // P(c | p): the trained transitions over the classes that the code page has (but Control),
    // mixed with the floor (spread by the classes' sizes) and with the control probability.
    uint64_t counts[kTextClassCount] = {};
    uint64_t floorTotal = 0;
    for (size_t c = 0; c < kTextClassCount; ++c) {
        for (size_t b = 0; b < 4; ++b) counts[c] += m_members[c][b];
        if (c != kControl) floorTotal += counts[c];
    }
    const double trainedWeight = 1.0 - kTextModelFloorWeight - kTextModelControlProbability;
    for (size_t p = 0; p < kTextContextCount; ++p) {
        double present = 0;
        for (size_t c = 0; c < kTextClassCount; ++c) {
            if (c != kControl && counts[c] != 0) present += table->transitions[p][c];
        }
        for (size_t c = 0; c < kTextClassCount; ++c) {
            if (counts[c] == 0) {
                m_score[p][c] = kMinusInfinity;  // never looked up: no character has the class
                continue;
            }
            const double probability =
                c == kControl
                    ? kTextModelControlProbability
                    : trainedWeight * static_cast<double>(table->transitions[p][c]) / present +
                          kTextModelFloorWeight * static_cast<double>(counts[c]) / static_cast<double>(floorTotal);
            m_score[p][c] = std::log2(probability) - std::log2(static_cast<double>(counts[c]));
        }
    }
    m_readings = codePage == kReadingCodePage;
    if (m_readings) SetUpReadings();
    SetUpMixture();
    if (!m_utf8 && !m_doubleByte) SetUpSingleByteSteps();
}

void TextModel::SetUpSingleByteSteps() {
    for (size_t context = 0; context < kTextContextCount; ++context)
        for (size_t textClass = 0; textClass < kTextClassCount; ++textClass)
            m_step[context][textClass] = CharacterScore(context, static_cast<TextClass>(textClass), 1);
    for (unsigned b = 0; b < 256; ++b) {
        const uint8_t textClass = m_singles[b];
        m_byteString[b] = textClass < kTextClassCount ? StringScore(textClass, static_cast<unsigned char>(b), 1) : 0.0;
    }
}

void TextModel::SetUpMixture() {
    uint64_t others = 0;  // the characters but the controls and printable ASCII
    for (size_t c = 0; c < kTextClassCount; ++c)
        if (c != kControl)
            for (size_t b = 0; b < 4; ++b) others += m_members[c][b];
    others -= 95;
    m_asciiScore = std::log2(kAsciiShare / 95.0);
    m_otherScore = std::log2((1.0 - kAsciiShare) / static_cast<double>(others));
    // The readings' model takes its share from both others, which keep theirs to each other.
    const double rest = m_readings ? 1.0 - kReadingShare : 1.0;
    m_trainedWeight = std::log2(kTrainedShare * rest);
    m_stringWeight = std::log2((1.0 - kTrainedShare) * rest);
}

void TextModel::SetUpReadings() {
    m_readingGroups.fill(kInvalid);
    for (unsigned b = 1; b < 256; ++b) {
        const uint8_t textClass = m_singles[b];
        if (textClass == kInvalid || textClass == kLead || textClass == kControl) continue;
        ReadingGroup group = ReadingGroup::Wide;
        if (b >= kFirstHalfWidthKana && b <= kLastHalfWidthKana)
            group = ReadingGroup::Kana;
        else if (b == ' ')
            group = ReadingGroup::Space;
        else if (b >= '0' && b <= '9')
            group = ReadingGroup::Digit;
        else if (b == '-' || b == '(' || b == ')' || b == '.' || b == ',' || b == '/')
            group = ReadingGroup::Mark;
        else if (b < 0x80)
            group = ReadingGroup::Ascii;
        m_readingGroups[b] = static_cast<uint8_t>(group);
        ++m_readingMembers[static_cast<size_t>(group)][0];
    }
    for (const uint8_t textClass : m_wide) {
        if (textClass != kInvalid && textClass != kControl)
            ++m_readingMembers[static_cast<size_t>(ReadingGroup::Wide)][1];
    }
    for (size_t previous = 0; previous <= kReadingGroupCount; ++previous) {
        for (size_t next = 0; next < kReadingGroupCount; ++next) {
            double probability = kReadingEntry[next];
            if (previous != kReadingStart) {
                probability = next == previous ? kReadingStay[previous]
                                               : (1.0 - kReadingStay[previous]) * kReadingEntry[next] /
                                                     (1.0 - kReadingEntry[previous]);
            }
            const uint64_t members = m_readingMembers[next][0] + m_readingMembers[next][1];
            m_readingScore[previous][next] =
                members == 0 ? kMinusInfinity : std::log2(probability) - std::log2(static_cast<double>(members));
        }
    }
    m_readingWeight = std::log2(kReadingShare);
}

double TextModel::Mix(double trained, double string) const {
    return AddLogs(trained + m_trainedWeight, string + m_stringWeight);
}

double TextModel::Mix(double trained, double string, double reading) const {
    return AddLogs(Mix(trained, string), reading + m_readingWeight);
}

// The public MadeUpCharacterScore is what the measurements and tests read: the one rule for both.
double TextModel::StringScore(size_t textClass, unsigned char first, size_t size) const {
    return MadeUpCharacterScore(static_cast<TextClass>(textClass), IsPrintableAscii(first), size);
}

void TextModel::CountUtf8Members() {
    m_wide.assign(65536, kInvalid);
    for (unsigned b = 0; b < 0x80; ++b) m_singles[b] = b == 0 ? kInvalid : CategoryClass(b);
    for (unsigned b = 0x80; b < 0x100; ++b) m_singles[b] = kLead;  // a multi-byte character's first byte, or invalid
    m_leadBytes = 0xF4 - 0xC2 + 1;                                 // C2-F4 begin a valid sequence
    for (char32_t c = 1; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // no character of UTF-8
        const uint8_t textClass = CharacterClass(m_bands, c);
        if (c < 0x10000) m_wide[c] = textClass;
        ++m_members[textClass][Utf8Length(c) - 1];
    }
}

double TextModel::Score(std::string_view deciphered) const {
    if (m_utf8) return ScoreUtf8(deciphered);
    return m_doubleByte ? ScoreDoubleByte(deciphered) : ScoreSingleByte(deciphered);
}

TextVerdict TextModel::Judge(std::string_view deciphered) const {
    const double score = Score(deciphered);
    if (score == kMinusInfinity) return TextVerdict::NotText;
    if (deciphered.size() < 16) return TextVerdict::Undecided;
    if (score >= m_textAt) return TextVerdict::Text;
    return score < m_notTextBelow ? TextVerdict::NotText : TextVerdict::Undecided;
}

double TextModel::ScoreSingleByte(std::string_view text) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size(), enciphered = size / 16 * 16;
    // The part in the clear counts only by its bytes being characters.
    for (size_t at = enciphered; at < size; ++at)
        if (m_singles[bytes[at]] == kInvalid) return kMinusInfinity;
    double score = 0, string = 0;
    size_t context = kStart;
    size_t previous = kTextHistoryCount - 1;  // the class of the last character counted, or the start
    for (size_t at = 0; at < enciphered; ++at) {
        const uint8_t textClass = m_singles[bytes[at]];
        if (textClass == kInvalid) return kMinusInfinity;
        score += m_step[context][textClass];
        string += m_byteString[bytes[at]];
        context = previous * kTextHistoryCount + textClass;
        previous = textClass;
    }
    return enciphered == 0 ? 0.0 : Mix(score, string);  // no evidence: both models agree
}

double TextModel::ScoreDoubleByte(std::string_view bytes) const {
    const size_t enciphered = bytes.size() / 16 * 16;
    double score = 0, string = 0, reading = 0;
    size_t context = kStart;
    size_t previous = kTextHistoryCount - 1;  // the class of the last character counted, or the start
    size_t group = kReadingStart;             // the readings' group of the last character counted
    for (size_t at = 0; at < bytes.size();) {
        uint8_t textClass = m_singles[static_cast<unsigned char>(bytes[at])];
        size_t size = 1;
        if (textClass == kLead) {
            if (at + 1 == bytes.size()) return kMinusInfinity;  // a lone lead byte
            textClass =
                m_wide[static_cast<unsigned char>(bytes[at]) * 256u + static_cast<unsigned char>(bytes[at + 1])];
            size = 2;
        }
        if (textClass == kInvalid) return kMinusInfinity;
        // A pair cut by the end of the enciphered part (its trail byte was in the clear) and
        // everything after that end is no evidence.
        if (at + size <= enciphered) {
            score += m_score[context][textClass] + 8.0 * static_cast<double>(size);
            string += StringScore(textClass, static_cast<unsigned char>(bytes[at]), size);
            context = previous * kTextHistoryCount + textClass;
            previous = textClass;
            if (m_readings) {
                const uint8_t next = size == 1                ? m_readingGroups[static_cast<unsigned char>(bytes[at])]
                                     : textClass == kControl ? kInvalid
                                                             : static_cast<uint8_t>(ReadingGroup::Wide);
                if (next == kInvalid) {
                    reading = kMinusInfinity;  // a control: and so it stays
                } else {
                    reading += m_readingScore[group][next] + 8.0 * static_cast<double>(size);
                    group = next;
                }
            }
        }
        at += size;
    }
    if (enciphered == 0) return 0.0;  // no evidence: all models agree
    return m_readings ? Mix(score, string, reading) : Mix(score, string);
}

double TextModel::ScoreUtf8(std::string_view bytes) const {
    const size_t enciphered = bytes.size() / 16 * 16;
    double score = 0, string = 0;
    size_t context = kStart;
    size_t previous = kTextHistoryCount - 1;  // the class of the last character counted, or the start
    for (size_t at = 0; at < bytes.size();) {
        uint8_t textClass = m_singles[static_cast<unsigned char>(bytes[at])];
        size_t size = 1;
        if (textClass == kLead) {
            char32_t character = 0;
            size = text::DecodeUtf8(bytes, at, character);
            if (size == 0) return kMinusInfinity;
            textClass = character < 0x10000 ? m_wide[character] : CharacterClass(m_bands, character);
        }
        if (textClass == kInvalid) return kMinusInfinity;
        if (at + size <= enciphered) {
            score += m_score[context][textClass] + 8.0 * static_cast<double>(size);
            string += StringScore(textClass, static_cast<unsigned char>(bytes[at]), size);
            context = previous * kTextHistoryCount + textClass;
            previous = textClass;
        }
        at += size;
    }
    return enciphered == 0 ? 0.0 : Mix(score, string);  // no evidence: both models agree
}

}  // namespace velmora::rekey
