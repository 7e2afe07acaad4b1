// The code-page conversions, from the generated tables (text/generated/CodePageTables.h) and, for
// 65001, from UTF-8 itself. The same on every system.
#include "text/CodePage.h"

#include <array>
#include <vector>

#include "text/TextError.h"
#include "text/generated/CodePageTables.h"
#include "text/Utf8.h"

namespace velmora::text {

namespace {

constexpr uint32_t kUtf8 = 65001;
constexpr char32_t kReplacementCharacter = 0xFFFD;

const CodePageTable* FindTable(uint32_t codePage) {
    for (size_t i = 0; i < kCodePageTableCount; ++i) {
        if (kCodePageTables[i].codePage == codePage) return &kCodePageTables[i];
    }
    return nullptr;
}

bool IsAscii(std::string_view text) {
    unsigned char any = 0;
    for (const char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Appends one UTF-16 code unit's bytes: one byte, or lead and trail.
void AppendBytes(uint16_t bytes, std::string& out) {
    if (bytes > 0xFF) out += static_cast<char>(bytes >> 8);
    out += static_cast<char>(bytes & 0xFF);
}

// Reads the UTF-8 sequence at text[at] as MultiByteToWideChar does (measured against it
// for every sequence of up to two bytes and many of three and four): stores the character,
// or U+FFFD for bytes that are none, and returns the number of bytes taken.
// - A byte that starts no sequence (80-C1, F5-FF) is one U+FFFD.
// - A lead byte with fewer bytes after it than its sequence needs takes all of them, as one
//   U+FFFD.
// - Otherwise the continuation bytes are taken one by one; the first byte that is none, a
//   second byte that makes an overlong form or a surrogate (E0 80-9F, ED A0-BF, F0 80-8F)
//   or a value past U+10FFFF (F4 90-BF), ends the sequence as one U+FFFD: the bytes taken
//   so far, the offending second byte included, but not a byte that is no continuation.
size_t Utf8Sequence(std::string_view text, size_t at, char32_t& character) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    character = kReplacementCharacter;
    size_t following;
    char32_t value;
    if (lead < 0x80) {
        character = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        following = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        following = 2, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        following = 3, value = lead & 0x07;
    } else {
        return 1;
    }
    if (text.size() - at - 1 < following) return text.size() - at;
    for (size_t i = 1; i <= following; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return i;
        value = (value << 6) | (next & 0x3F);
        if (i == 1 && following == 2 && (value < 0x20 || (value >= 0x360 && value < 0x380))) return 2;
        if (i == 1 && following == 3 && (value < 0x10 || value >= 0x110)) return 2;
    }
    character = value;
    return following + 1;
}

}  // namespace

struct CodePageConverter::Engine {
    const CodePageTable* table = nullptr;  // none for UTF-8
    bool doubleByte = false;
    std::array<bool, 256> lead{};
    std::vector<uint16_t> toCharacter;  // by byte (256), or by lead * 256 + trail as well
    std::vector<uint16_t> toBytes;      // by UTF-16 code unit

    explicit Engine(const CodePageTable& t) : table(&t), doubleByte(t.rowCount != 0) {
        toCharacter.assign(doubleByte ? 65536 : 256, t.defaultCharacter);
        for (size_t b = 0; b < 256; ++b) toCharacter[b] = t.singles[b];
        for (size_t r = 0; r < t.rowCount; ++r) {
            const DoubleByteRow& row = t.rows[r];
            lead[row.lead] = true;
            for (size_t i = 0; i < row.count; ++i) {
                toCharacter[row.lead * 256u + row.firstTrail + i] = t.trails[row.offset + i];
            }
        }
        // The rule of the generated tables: the first sequence in byte order that reads as
        // the character, then the exceptions.
        constexpr uint32_t kNone = 0x10000;
        std::vector<uint32_t> first(65536, kNone);
        for (size_t b = 0; b < 256; ++b) {
            if (!lead[b] && first[t.singles[b]] == kNone) first[t.singles[b]] = static_cast<uint32_t>(b);
        }
        for (size_t r = 0; r < t.rowCount; ++r) {
            const DoubleByteRow& row = t.rows[r];
            for (size_t i = 0; i < row.count; ++i) {
                const uint16_t character = t.trails[row.offset + i];
                if (first[character] == kNone) first[character] = row.lead * 256u + row.firstTrail + i;
            }
        }
        toBytes.resize(65536);
        for (size_t c = 0; c < 65536; ++c) {
            toBytes[c] = static_cast<uint16_t>(first[c] == kNone ? t.defaultByte : first[c]);
        }
        for (size_t e = 0; e < t.exceptionCount; ++e) toBytes[t.exceptions[e][0]] = t.exceptions[e][1];
    }
    Engine() = default;  // UTF-8

    // The character that `bytes` (one code unit's bytes, as in toBytes) reads back as.
    uint16_t ReadBack(uint16_t bytes) const {
        if (bytes > 0xFF) return lead[bytes >> 8] ? toCharacter[bytes] : 0xFFFF;
        return lead[bytes] ? table->defaultCharacter : toCharacter[bytes];
    }

    // True when the unit's bytes read back as the unit, as for the component's text.
    bool Exact(uint16_t unit) const { return ReadBack(toBytes[unit]) == unit; }
};

bool IsDoubleByteCodePage(uint32_t codePage) {
    return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

bool IsAnsiCodePage(uint32_t codePage) { return codePage == kUtf8 || FindTable(codePage) != nullptr; }

void RefuseCharacter(uint32_t codePage, char32_t character) {
    throw TextError("code page " + std::to_string(codePage) + " cannot hold the character " +
                                      DescribeCharacter(character));
}

CodePageConverter::CodePageConverter(uint32_t codePage) : m_codePage(codePage) {
    if (codePage == kUtf8) {
        m_engine.reset(new Engine());
        return;
    }
    const CodePageTable* table = FindTable(codePage);
    if (table == nullptr) {
        throw TextError("code page " + std::to_string(codePage) +
                         " is not a Windows ANSI code page (874, 932, 936, 949, 950, 1250 to 1258, 65001)");
    }
    m_engine.reset(new Engine(*table));
}

CodePageConverter::~CodePageConverter() = default;

void CodePageConverter::ToCodePage(std::string_view utf8, std::string& out) {
    char32_t refused = 0;
    if (!TryToCodePage(utf8, out, refused)) RefuseCharacter(m_codePage, refused);
}

bool CodePageConverter::TryToCodePage(std::string_view utf8, std::string& out, char32_t& refused) {
    // ASCII is its own form in every accepted code page (the generator checks it).
    if (IsAscii(utf8) || m_codePage == kUtf8) {
        if (m_codePage == kUtf8) RequireUtf8(utf8);
        out.assign(utf8.data(), utf8.size());
        return true;
    }
    RequireUtf8(utf8);
    const Engine& engine = *m_engine;
    out.clear();
    char32_t character = 0;
    for (size_t at = 0; at < utf8.size();) {
        at += DecodeUtf8(utf8, at, character);
        // A character past U+FFFF is two code units, which no code page here reads back.
        if (character > 0xFFFF || !engine.Exact(static_cast<uint16_t>(character))) {
            refused = character;
            return false;
        }
        AppendBytes(engine.toBytes[character], out);
    }
    return true;
}

void CodePageConverter::ToCodePageWithBestFit(std::string_view utf8, std::string& out) {
    // ASCII is valid UTF-8 and its own form in every accepted code page.
    if (!IsAscii(utf8)) RequireUtf8(utf8);
    if (IsAscii(utf8) || m_codePage == kUtf8) {
        out.assign(utf8.data(), utf8.size());
        return;
    }
    const Engine& engine = *m_engine;
    out.clear();
    char32_t character = 0;
    for (size_t at = 0; at < utf8.size();) {
        at += DecodeUtf8(utf8, at, character);
        if (character > 0xFFFF) {  // each of its two code units on its own
            const char32_t value = character - 0x10000;
            AppendBytes(engine.toBytes[0xD800 + (value >> 10)], out);
            AppendBytes(engine.toBytes[0xDC00 + (value & 0x3FF)], out);
        } else {
            AppendBytes(engine.toBytes[character], out);
        }
    }
}

void CodePageConverter::FromCodePage(std::string_view bytes, std::string& out) {
    out.clear();
    if (IsAscii(bytes)) {
        out.assign(bytes.data(), bytes.size());
        return;
    }
    const Engine& engine = *m_engine;
    char32_t character = 0;
    for (size_t at = 0; at < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes[at]);
        if (m_codePage == kUtf8) {
            at += Utf8Sequence(bytes, at, character);
        } else if (engine.lead[byte]) {
            // A lead byte takes the next byte unless that is a zero byte or there is none;
            // then it stands alone, as the default character.
            if (at + 1 < bytes.size() && bytes[at + 1] != '\0') {
                character = engine.toCharacter[byte * 256u + static_cast<unsigned char>(bytes[at + 1])];
                at += 2;
            } else {
                character = engine.table->defaultCharacter;
                at += 1;
            }
        } else {
            character = engine.toCharacter[byte];
            at += 1;
        }
        AppendUtf8(character, out);
    }
}

}  // namespace velmora::text
