// What the command needs from its system: its arguments and its standard streams, all
// in UTF-8 and in binary (no newline translation).
//
// On Windows the arguments come from the wide command line, and a console is read and
// written in wide characters; pipes and files carry UTF-8 bytes as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

// The arguments after the program's name, in UTF-8.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Reads standard input: up to `size` bytes into `buffer`; 0 only at its end. Raises
// CliError (status 1) on a read error.
size_t ReadInput(char* buffer, size_t size);

// Writes to standard output through a buffer; WriteOutput raises CliError (status 1)
// when the output cannot be written. FlushOutput writes what is buffered.
void WriteOutput(std::string_view bytes);
void FlushOutput();

// The code page used when --codepage is not given: 1252 on Linux, the ANSI code page
// (GetACP) on Windows.
uint32_t DefaultCodePage();

// Writes one line to standard error (best effort: there is nowhere to report failure).
void WriteErrorLine(std::string_view line);

// Whether standard error is a terminal (for a progress line).
bool ErrorIsTerminal();

// A report file: made new when it is opened (an existing file is refused, CliError status
// 2), readable by its owner only (Linux: mode 600; Windows: an access list of the owner,
// SYSTEM and Administrators, nothing inherited). Removed again unless Keep() is called, so
// that a failed run leaves no half report.
class NewPrivateFile {
public:
    explicit NewPrivateFile(const std::string& path);
    ~NewPrivateFile();
    NewPrivateFile(const NewPrivateFile&) = delete;
    NewPrivateFile& operator=(const NewPrivateFile&) = delete;
    void Write(std::string_view bytes);  // CliError (status 1) when it cannot
    void Keep();                         // closes it and leaves it

private:
    std::string m_path;
    intptr_t m_handle;
    bool m_kept = false;
};

}  // namespace velmora::cli
