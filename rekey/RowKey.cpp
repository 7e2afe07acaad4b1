/*
 * Turns row keys into text for the progress table and back, and into a looser form for reports.
 * DecodeKey undoes EncodeKey and raises when a letter, the hex or a number does not fit; ShowKey's
 * text is not meant to be read back.
 */
#include "rekey/RowKey.h"

#include "rekey/RekeyError.h"

namespace velmora::rekey {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHex(const std::string& bytes, std::string& out) {
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

// Takes lower case only, as AppendHex writes it; -1 marks any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

[[noreturn]] void Damaged() {
    throw RekeyError(RekeyFault::Internal, "a position in velmora_rekey_progress is not one that velmora wrote");
}

}  // namespace

// The key (7, ab) becomes i37,t6162: the integer goes in as the hex of its decimal digits. Hex
// also keeps a comma inside a text from being taken for the separator.
std::string EncodeKey(const RowKey& key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (i) out += ',';
        const SqlValue& value = key[i];
        switch (value.kind) {
            case ValueKind::Integer: {
                out += 'i';
                const std::string digits = std::to_string(value.integer);
                AppendHex(digits, out);
                break;
            }
            case ValueKind::Text:
                out += 't';
                AppendHex(value.bytes, out);
                break;
            case ValueKind::Binary:
                out += 'b';
                AppendHex(value.bytes, out);
                break;
            case ValueKind::Null:
                throw RekeyError(RekeyFault::Internal, "a key holds NULL");
        }
    }
    return out;
}

RowKey DecodeKey(const std::string& text) {
    RowKey key;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const char kind = text[at];
        std::string bytes;
        // Checked before the pairs are read, so that text[i + 1] stays inside the column. An empty
        // column, as before a leading comma, gives 0 - 0 - 1, which wraps to the largest size_t,
        // an odd number, and is refused too.
        if ((end - at - 1) % 2 != 0) Damaged();
        for (size_t i = at + 1; i < end; i += 2) {
            const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
            if (high < 0 || low < 0) Damaged();
            bytes += static_cast<char>(high * 16 + low);
        }
        if (kind == 'i') {
            size_t used = 0;
            long long number = 0;
            try {
                number = std::stoll(bytes, &used);
            } catch (const std::exception&) {
                Damaged();
            }
            // stoll stops at the first character after the number that is no digit: 12x gives used
            // = 2 of 3 bytes and is refused.
            if (used != bytes.size()) Damaged();
            key.push_back(SqlValue::Integer(number));
        } else if (kind == 't') {
            key.push_back(SqlValue::Text(bytes));
        } else if (kind == 'b') {
            key.push_back(SqlValue::Binary(bytes));
        } else {
            Damaged();
        }
        at = end + 1;
        if (end + 1 == text.size()) Damaged();  // a trailing ","
    }
    // EncodeKey gives empty text for a key with no columns; that text is not taken back.
    if (key.empty()) Damaged();
    return key;
}

std::string ShowKey(const RowKey& key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (i) out += ", ";
        const SqlValue& value = key[i];
        if (value.kind == ValueKind::Integer) {
            out += std::to_string(value.integer);
        } else if (value.kind == ValueKind::Binary) {
            out += "0x";
            AppendHex(value.bytes, out);
        } else if (value.kind == ValueKind::Text) {
            out += value.bytes;
        } else {
            out += "NULL";
        }
    }
    return key.size() > 1 ? "(" + out + ")" : out;
}

}  // namespace velmora::rekey
