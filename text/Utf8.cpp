#include "text/Utf8.h"

#include <cstdio>

#include "text/TextError.h"

namespace velmora::text {

size_t DecodeUtf8(std::string_view text, size_t at, char32_t& character) {
    if (at >= text.size()) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
    size_t length;
    char32_t value;
    char32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    character = value;
    return length;
}

void RequireUtf8(std::string_view text) {
    char32_t character;
    for (size_t at = 0; at < text.size();) {
        size_t length = DecodeUtf8(text, at, character);
        if (length == 0) {
            char message[96];
            std::snprintf(message, sizeof message, "the text is not valid UTF-8 (byte 0x%02X at offset %zu)",
                          static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
            throw TextError(message);
        }
        at += length;
    }
}

void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string DescribeCharacter(char32_t character) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
    std::string description = code;
    // Controls would garble the one-line message; they are named by their number only.
    const bool control = character < 0x20 || (character >= 0x7F && character < 0xA0);
    if (!control) {
        description += " '";
        AppendUtf8(character, description);
        description += "'";
    }
    return description;
}

}  // namespace velmora::text
