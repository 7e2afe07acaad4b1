// What the two code-page dumps convert, the same in both, so that their files compare byte
// for byte: the platform's dump (platform_dump.cpp, a Windows program calling the system's
// conversions as the component does) and the command's (layer_dump.cpp, the command's own
// code-page layer).
//
// For each code page, two files:
//   to-bytes-CP.bin   every code point U+0000..U+10FFFF but the surrogates, in order: one
//                     byte (bit 7: the character comes back exactly; bits 0-6: the number of
//                     bytes), then the bytes the character becomes, best fit included.
//   to-text-CP.bin    every byte sequence of Sequences(), in order: one byte (the number of
//                     UTF-16 code units), then the units (little-endian) the bytes read as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace velmora::codepage_dump {

inline const uint32_t kCodePages[] = {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257,
                                      1258, 65001};

// Bytes that stand for their kinds in the longer sequences: ASCII and NUL, UTF-8
// continuation bytes at the ends and edges of their ranges, lead bytes of every kind, and
// bytes that are never part of UTF-8.
inline const unsigned char kSampleBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                             0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};

// Every sequence of one and two bytes; three bytes of any first byte and two sample bytes;
// and for UTF-8 every three-byte sequence of a three-byte lead and two continuation bytes,
// every four-byte lead with two continuation bytes and the edges of the last, and four
// bytes of a lead byte and three sample bytes.
template <typename Visit>
void Sequences(uint32_t codePage, Visit visit) {
    unsigned char s[4];
    for (unsigned a = 0; a < 256; ++a) {
        s[0] = static_cast<unsigned char>(a);
        visit(s, 1);
    }
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            s[0] = static_cast<unsigned char>(a), s[1] = static_cast<unsigned char>(b);
            visit(s, 2);
        }
    }
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned char b : kSampleBytes) {
            for (unsigned char c : kSampleBytes) {
                s[0] = static_cast<unsigned char>(a), s[1] = b, s[2] = c;
                visit(s, 3);
            }
        }
    }
    if (codePage != 65001) return;
    for (unsigned a = 0xE0; a <= 0xEF; ++a) {
        for (unsigned b = 0x80; b <= 0xBF; ++b) {
            for (unsigned c = 0x80; c <= 0xBF; ++c) {
                s[0] = static_cast<unsigned char>(a), s[1] = static_cast<unsigned char>(b),
                s[2] = static_cast<unsigned char>(c);
                visit(s, 3);
            }
        }
    }
    for (unsigned a = 0xF0; a <= 0xF7; ++a) {
        for (unsigned b = 0x80; b <= 0xBF; ++b) {
            for (unsigned c = 0x80; c <= 0xBF; ++c) {
                for (unsigned d : {0x80u, 0xBFu, 0x41u}) {
                    s[0] = static_cast<unsigned char>(a), s[1] = static_cast<unsigned char>(b),
                    s[2] = static_cast<unsigned char>(c), s[3] = static_cast<unsigned char>(d);
                    visit(s, 4);
                }
            }
        }
    }
    for (unsigned a = 0xC0; a <= 0xFF; ++a) {
        for (unsigned char b : kSampleBytes) {
            for (unsigned char c : kSampleBytes) {
                for (unsigned char d : kSampleBytes) {
                    s[0] = static_cast<unsigned char>(a), s[1] = b, s[2] = c, s[3] = d;
                    visit(s, 4);
                }
            }
        }
    }
}

// Every code point but the surrogates, as UTF-16 code units.
template <typename Visit>
void CodePoints(Visit visit) {
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        uint16_t units[2];
        size_t count = 1;
        if (c > 0xFFFF) {
            units[0] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<uint16_t>(c);
        }
        visit(c, units, count);
    }
}

// A dump file, written through a buffer; Close reports whether everything was written.
class DumpFile {
public:
    explicit DumpFile(const char* path) : m_file(std::fopen(path, "wb")) {}
    ~DumpFile() { Close(); }
    bool ok() const { return m_file != nullptr; }
    void Add(unsigned char byte) {
        m_buffer.push_back(byte);
        if (m_buffer.size() >= (1u << 20)) Flush();
    }
    void AddUnit(uint16_t unit) {
        Add(static_cast<unsigned char>(unit & 0xFF));
        Add(static_cast<unsigned char>(unit >> 8));
    }
    bool Close() {
        if (m_file == nullptr) return m_good;
        Flush();
        m_good = std::fclose(m_file) == 0 && m_good;
        m_file = nullptr;
        return m_good;
    }

private:
    void Flush() {
        if (!m_buffer.empty() && std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) != m_buffer.size()) {
            m_good = false;
        }
        m_buffer.clear();
    }
    std::FILE* m_file;
    std::vector<unsigned char> m_buffer;
    bool m_good = true;
};

}  // namespace velmora::codepage_dump
