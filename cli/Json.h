// One JSON object, written field by field, for the command's --json output.
//
// Strings are written as UTF-8 with the characters JSON requires escaped; a byte that is not
// part of a valid UTF-8 sequence (a key of a table in another encoding, say) becomes U+FFFD,
// so the object always parses. Numbers as integers, or with three decimals for seconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

// The length of the valid UTF-8 sequence at `at`, or 0.
inline size_t Utf8SequenceAt(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

inline std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(text.data() + at, length);
            at += length;
            continue;
        }
        const char c = text[at++];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

class JsonObject {
public:
    JsonObject& Raw(std::string_view name, std::string_view json) {
        m_out += m_out.empty() ? "{" : ", ";
        m_out += JsonString(name);
        m_out += ": ";
        m_out += json;
        return *this;
    }
    JsonObject& Number(std::string_view name, uint64_t value) { return Raw(name, std::to_string(value)); }
    JsonObject& Seconds(std::string_view name, double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        return Raw(name, text);
    }
    JsonObject& Bool(std::string_view name, bool value) { return Raw(name, value ? "true" : "false"); }
    JsonObject& String(std::string_view name, std::string_view value) { return Raw(name, JsonString(value)); }
    JsonObject& Strings(std::string_view name, const std::vector<std::string>& values) {
        std::string list = "[";
        for (size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + JsonString(values[i]);
        return Raw(name, list + "]");
    }
    JsonObject& Null(std::string_view name) { return Raw(name, "null"); }
    std::string Text() const { return (m_out.empty() ? std::string("{") : m_out) + "}"; }

private:
    std::string m_out;
};

}  // namespace velmora::cli
