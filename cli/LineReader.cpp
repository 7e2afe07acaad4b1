/*
 * Reads standard input through ReadInput in blocks of up to 64 KiB, either whole or line by line,
 * and takes a read of zero bytes as the end. Both ways check the size before they append, so input
 * that is too long is refused before it is stored. LineReader keeps unread bytes between calls, so
 * other reads of the same input would miss them.
 */
#include "cli/LineReader.h"

#include <cstring>

#include "cli/CliError.h"
#include "cli/Platform.h"

namespace velmora::cli {

namespace {
constexpr size_t kReadSize = 64 * 1024;
}

void ReadAllInput(std::string& out, size_t maxSize) {
    out.clear();
    char chunk[kReadSize];
    while (size_t got = ReadInput(chunk, sizeof chunk)) {
        if (out.size() + got > maxSize) {
            throw CliError(kExitBadInput, "standard input is longer than " + std::to_string(maxSize) +
                                              " bytes, far more than the service takes");
        }
        out.append(chunk, got);
    }
}

LineReader::LineReader() : m_buffer(kReadSize, '\0') {}

bool LineReader::Next(std::string& line) {
    line.clear();
    for (;;) {
        const char* start = m_buffer.data() + m_start;
        const void* newline = std::memchr(start, '\n', m_end - m_start);
        const size_t take = newline ? static_cast<const char*>(newline) - start : m_end - m_start;
        if (line.size() + take > kMaxLineSize + 1) {  // + 1: room for a CR of the ending
            throw CliError(kExitBadInput, "line " + std::to_string(m_lineNumber + 1) + " is longer than " +
                                              std::to_string(kMaxLineSize) + " bytes");
        }
        line.append(start, take);
        m_start += take;
        if (newline) {
            ++m_start;
            break;
        }
        if (m_atEnd) {
            if (line.empty()) return false;
            break;
        }
        // Reached only when every buffered byte has been copied to the line, so the refill
        // overwrites nothing unread.
        m_start = 0;
        m_end = ReadInput(&m_buffer[0], m_buffer.size());
        m_atEnd = m_end == 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The check in the loop lets 1048577 bytes through; without a CR to drop, that is one too
    // many.
    if (line.size() > kMaxLineSize) {
        throw CliError(kExitBadInput, "line " + std::to_string(m_lineNumber + 1) + " is longer than " +
                                          std::to_string(kMaxLineSize) + " bytes");
    }
    ++m_lineNumber;
    return true;
}

}  // namespace velmora::cli
