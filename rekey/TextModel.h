// Whether deciphered bytes are a text of a code page or random bytes: the test that tells a
// value deciphered under its own key from one made under another key (or damaged).
//
// A value of M >= 16 bytes deciphers to M bytes of which the first 16*floor(M/16) were
// enciphered: under a wrong key they are uniformly random bytes. The last M mod 16 bytes were
// never enciphered and are text under any key, so they are no evidence.
//
// The test has two parts.
//   Hard rules, over all M bytes: a zero byte, or bytes that are no character of the code page
//   or that do not read back as the same bytes (a lone lead byte, a pair that is no character,
//   invalid UTF-8 in 65001), make NotText: Encrypt can never make them.
//   A score, over the characters whose bytes all lie in the enciphered part: the log-likelihood
//   ratio, in bits, of a model of text against uniformly random bytes. The model is a mixture
//   of two. The trained one gives each character a class (TextClass) and each class a
//   probability after the classes of the two characters before it (a class trigram), trained
//   per code page; within its class every character is equally likely. A random byte sequence
//   of n bytes has probability 2^-8n, so a character of b bytes and class c in context p scores
//   log2 P(c | p) - log2 N(c) + 8b, N(c) being the number of characters of the class; S1 is
//   the sum. The made-up strings' one (passwords, tokens, codes, which the trained one finds
//   unlike text) draws each character alone: printable ASCII with probability 0.97, the 95
//   alike, else any other character but a control, all alike; S2 is its sum likewise. The
//   score is log2(0.75 * 2^S1 + 0.25 * 2^S2).
//   In 932 a third model has a share of 1/32: the readings of names, companies and addresses
//   that Japanese tables keep in half-width katakana (single bytes A1-DF), which both other
//   models find unlike text. It draws each character's ReadingGroup after the previous
//   character's (runs of kana, digits, ASCII or full-width text, with spaces and marks between
//   them), every character of a group alike; S3 is its log-ratio, and the score
//   log2(31/32 * (0.75 * 2^S1 + 0.25 * 2^S2) + 1/32 * 2^S3). Random bytes fall on a half-width
//   katakana a quarter of the time but seldom stay in one group for long, so they reach a high
//   S3 only when nearly all of their bytes are kana, digits and spaces.
// Because the mixture is a probability distribution over byte strings, a random byte string
// scores s bits or more with probability at most 2^-s (times 1.25 for a character cut by the
// end of the enciphered part), at every length: the Text threshold of every code page is 21
// bits, so a value made under another key is taken for Text less than once in a million times,
// whatever its length. bench/text_model measures the rates; docs/rekey.md has them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "rekey/generated/TextModelTables.h"

namespace velmora::rekey {

enum class TextVerdict { Text, NotText, Undecided };

// The classes of characters (their numbers are those of the generated tables).
enum class TextClass : uint8_t {
    Control,           // C0 but tab, CR and LF; DEL; C1; unassigned and private-use characters; U+FFFD
    LineBreak,         // tab, LF, CR
    Space,             // U+0020
    Digit,             // 0-9
    Lower,             // a-z
    Upper,             // A-Z
    Punctuation,       // ! " ' ( ) , - . / : ; ?
    Symbol,            // the other ASCII graphic characters: # $ % & * + < = > @ [ \ ] ^ _ ` { | } ~
    OtherPunctuation,  // outside ASCII: punctuation and spaces (general categories P and Z)
    OtherSymbol,       // outside ASCII: symbols, other numbers (S, No, Nl)
    OtherDigit,        // outside ASCII: decimal digits (Nd)
    Mark,              // combining marks and format characters (M, Cf)
    Letter1,           // letters outside ASCII, by how often the code page's texts use them
    Letter2,
    Letter3,
    Letter4,  // any other letter
};

// The groups of characters of the readings' model (code page 932 only; TextModel.cpp has their
// shares).
enum class ReadingGroup : uint8_t {
    Kana,   // half-width katakana, their sound marks and punctuation: the single bytes A1-DF
    Space,  // U+0020
    Digit,  // 0-9
    Mark,   // - ( ) . , /
    Ascii,  // the other ASCII characters but the controls: letters, symbols, tab, CR, LF
    Wide,   // every other character but the controls: full-width text
};
inline constexpr size_t kReadingGroupCount = 6;

class TextModel {
public:
    // Raises velmora::text::TextError when codePage is not one that IsAnsiCodePage accepts.
    // Builds the code page's character classes through its converter, once (about 1 ms, 3 ms
    // for a double-byte code page, 25 ms for 65001, with a 64 KiB table for those). The object
    // itself holds about 74 KiB of scores: make one for a run, not one a row. Judge and Score
    // are const, allocate nothing and need no converter, so threads may share one model.
    explicit TextModel(uint32_t codePage);

    uint32_t codePage() const { return m_codePage; }

    // The verdict on all M deciphered bytes of a value (all of them: also those after a zero
    // byte, which DecipherToText's text length leaves out): NotText when a hard rule fails or
    // the score is below notTextBelowBits(); Text at textAtBits() and above; Undecided between.
    // Fewer than 16 bytes hold no enciphered byte: Undecided unless a hard rule fails.
    TextVerdict Judge(std::string_view deciphered) const;

    // The score behind the verdict, in bits; -infinity when a hard rule fails.
    double Score(std::string_view deciphered) const;

    double textAtBits() const { return m_textAt; }
    double notTextBelowBits() const { return m_notTextBelow; }

    // For measuring and testing the model. A context is the classes of the two characters
    // before one, numbered 0 to kTextContextCount - 1; kStart is that of the first character.
    static constexpr size_t kStart = kTextContextCount - 1;
    static size_t NextContext(size_t context, TextClass next) {
        return context % kTextHistoryCount * kTextHistoryCount + static_cast<size_t>(next);
    }
    // The score of one character of `bytes` bytes and class `next` in `context`.
    double CharacterScore(size_t context, TextClass next, size_t bytes) const {
        return m_score[context][static_cast<size_t>(next)] + 8.0 * static_cast<double>(bytes);
    }
    // The number of byte sequences of `bytes` bytes (1 to 4) that are characters of the class
    // (and pass the hard rules).
    uint64_t ClassMembers(TextClass textClass, size_t bytes) const {
        return bytes >= 1 && bytes <= 4 ? m_members[static_cast<size_t>(textClass)][bytes - 1] : 0;
    }
    // The number of single bytes that begin a character of more than one byte.
    uint32_t LeadBytes() const { return m_leadBytes; }
    // The made-up strings' score of one character of `bytes` bytes and class `textClass`, one
    // byte of printable ASCII (0x20-0x7E) or not: -infinity for a control, else the same for
    // every character of the kind, whatever comes before it.
    double MadeUpCharacterScore(TextClass textClass, bool printableAscii, size_t bytes) const {
        if (textClass == TextClass::Control) return -std::numeric_limits<double>::infinity();
        return (printableAscii && bytes == 1 ? m_asciiScore : m_otherScore) + 8.0 * static_cast<double>(bytes);
    }
    // log2 of the shares of the trained model and of the made-up strings' one: the score of
    // the mixture is log2(2^(trainedShare + S1) + 2^(madeUpShare + S2)), S1 and S2 the sums
    // of the two models' character scores (in 932, + 2^(ReadingShareBits() + S3)).
    double TrainedShareBits() const { return m_trainedWeight; }
    double MadeUpShareBits() const { return m_stringWeight; }

    // The readings' model, in code pages that have it (932): log2 of its share (-infinity
    // elsewhere, where the score has two models), the score of one character of `bytes` bytes
    // of a group after one of the group `previous` (kReadingStart for the first character; a
    // control has no group and makes S3 minus infinity), and the number of characters of a
    // group that have `bytes` bytes.
    static constexpr size_t kReadingStart = kReadingGroupCount;
    bool HasReadings() const { return m_readings; }
    double ReadingShareBits() const { return m_readingWeight; }
    double ReadingCharacterScore(size_t previous, ReadingGroup next, size_t bytes) const {
        return m_readingScore[previous][static_cast<size_t>(next)] + 8.0 * static_cast<double>(bytes);
    }
    uint64_t ReadingMembers(ReadingGroup group, size_t bytes) const {
        return bytes >= 1 && bytes <= 2 ? m_readingMembers[static_cast<size_t>(group)][bytes - 1] : 0;
    }

private:
    static constexpr uint8_t kInvalid = 0xFF;  // no character, or a zero byte
    static constexpr uint8_t kLead = 0xFE;     // the first byte of a pair

    void SetUpMixture();
    void SetUpSingleByteSteps();
    void SetUpReadings();
    double Mix(double trained, double string) const;
    double Mix(double trained, double string, double reading) const;
    double StringScore(size_t textClass, unsigned char first, size_t size) const;
    double ScoreSingleByte(std::string_view bytes) const;
    double ScoreDoubleByte(std::string_view bytes) const;
    double ScoreUtf8(std::string_view bytes) const;
    void CountUtf8Members();

    uint32_t m_codePage;
    bool m_doubleByte = false;
    bool m_utf8 = false;
    double m_textAt = 0;
    double m_notTextBelow = 0;
    uint32_t m_leadBytes = 0;
    std::array<uint8_t, 256> m_singles{};  // class of each byte, kLead or kInvalid
    // Double-byte code pages: the class of each lead * 256 + trail (or kInvalid); 65001: the
    // class of each character of the BMP (kInvalid for U+0000 and the surrogates).
    std::vector<uint8_t> m_wide;
    const LetterBand* m_bands = nullptr;
    double m_score[kTextContextCount][kTextClassCount] = {};
    // Single-byte code pages, for speed: a byte's step in the trained model (m_score + 8) and
    // in the made-up strings' one, each the same double that the sums of the rule would add.
    double m_step[kTextContextCount][kTextClassCount] = {};
    std::array<double, 256> m_byteString{};
    uint64_t m_members[kTextClassCount][4] = {};
    double m_asciiScore = 0, m_otherScore = 0;      // the made-up strings' model: log2 of a character's chance
    double m_trainedWeight = 0, m_stringWeight = 0;  // log2 of the two models' shares
    // The readings' model (m_readings: 932): the group of each single byte (kInvalid for a
    // control, a lead byte or no character), log2 of the chance of a character of each group
    // after each group or the start, the groups' numbers of characters of one and two bytes.
    bool m_readings = false;
    std::array<uint8_t, 256> m_readingGroups{};
    double m_readingScore[kReadingGroupCount + 1][kReadingGroupCount] = {};
    uint64_t m_readingMembers[kReadingGroupCount][2] = {};
    double m_readingWeight = -std::numeric_limits<double>::infinity();
};

}  // namespace velmora::rekey
