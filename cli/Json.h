// One JSON object, written field by field, for the command's --json output.
//
// Strings are written as given (the command's strings are UTF-8) with the characters JSON
// requires escaped; numbers as integers, or with up to three decimals for seconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

inline std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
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
