// A private temporary file that holds standard input between the check of every value and
// the writing of the output, so that a re-keying over a stream keeps a few buffers in memory
// whatever the input's size. It is made where the system keeps temporary files (TMPDIR or
// /tmp; on Windows the account's temporary folder), can be opened by this account only, has
// no name once made (Linux) or is deleted when closed (Windows), and holds what the input
// held: ciphertexts and the other fields of the input, never a deciphered text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::rekey {

class Spool {
public:
    // Raises RekeyError (Internal) when the file cannot be made; `what` names the file in
    // the messages.
    explicit Spool(const char* what = "the temporary file that holds the input");
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void Write(std::string_view bytes);
    // Ends the writing; the reading starts at the first byte.
    void Rewind();
    // Up to `size` bytes; 0 only at the end.
    size_t Read(char* buffer, size_t size);

private:
    void FlushBuffer();
    void Fail(const std::string& doing);

#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    const char* m_what;
    std::string m_buffer;
};

}  // namespace velmora::rekey
