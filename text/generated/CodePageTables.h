// The code-page tables of the command, generated from the platform's own code-page data
// (text/generated/generate.py writes text/generated/CodePageTables.cpp).
//
// For each code page: the character of every single byte, and for a double-byte code page
// the row of each lead byte (the characters of the trail bytes first..first+count-1; the
// other trail bytes read as the default character). The character -> bytes table is not
// stored whole: it is rebuilt by a rule, the first byte sequence in byte order (single
// bytes, then lead by lead and trail by trail) that reads as the character, else the
// default byte, and then corrected by the exceptions, which are the platform's best-fit
// characters and its choice among duplicate encodings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::text {

struct DoubleByteRow {
    uint8_t lead;
    uint8_t firstTrail;
    uint16_t count;
    uint32_t offset;  // of the row's first entry in the code page's trail table
};

struct CodePageTable {
    uint16_t codePage;
    uint16_t defaultByte;       // what a character without a mapping becomes (one byte)
    uint16_t defaultCharacter;  // what a lone lead byte or an unknown pair becomes
    const uint16_t* singles;    // 256 entries; 0 at the lead bytes
    const DoubleByteRow* rows;  // none for a single-byte code page
    size_t rowCount;
    const uint16_t* trails;
    const uint16_t (*exceptions)[2];  // {character, bytes}: a value above 0xFF is lead * 256 + trail
    size_t exceptionCount;
};

extern const CodePageTable kCodePageTables[];
extern const size_t kCodePageTableCount;

}  // namespace velmora::text
