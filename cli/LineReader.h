// Standard input as lines, in constant memory: each line ends at LF (a CR just before
// the LF belongs to the ending), and a last line without an ending still counts.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::cli {

// Longest line (without its ending) that is taken: far more than any text or ciphertext
// the service can take, little enough to keep memory bounded.
inline constexpr size_t kMaxLineSize = 1024 * 1024;

// Reads all of standard input into `out`; raises CliError (status 2) past maxSize bytes.
void ReadAllInput(std::string& out, size_t maxSize);

class LineReader {
public:
    LineReader();

    // The next line without its ending, or false at the end of input. Raises CliError
    // (status 2) for a line longer than kMaxLineSize.
    bool Next(std::string& line);

    // The number of the line Next returned last, from 1.
    uint64_t lineNumber() const { return m_lineNumber; }

private:
    std::string m_buffer;
    size_t m_start = 0;  // first unread byte in m_buffer
    size_t m_end = 0;    // end of the bytes read into m_buffer
    bool m_atEnd = false;
    uint64_t m_lineNumber = 0;
};

}  // namespace velmora::cli
