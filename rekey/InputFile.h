// A named input file that a re-keying over a stream reads twice (once to check every value,
// once to write) instead of keeping the input in a temporary file. The two passes must read
// the same bytes, so the file is held to that rather than trusted:
//   - it must be a regular file (a pipe or a device cannot be read twice), and not the file
//     that standard output writes to;
//   - on Windows it is opened so that no other program can open it for writing meanwhile;
//   - each pass ends with a check that the file is the one opened, of the same size and not
//     written since (size, modification and change times), and that the pass read the same
//     bytes as the first (a digest of each pass and its length).
// A change seen after the first pass stops the run before anything is written; one seen after
// the second means that the output already written is not the re-keyed input, which the run
// says (BadInput) so that it is not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::rekey {

class InputFile {
public:
    // Raises RekeyError (BadInput) when the file cannot be opened, is not a regular file, or
    // is standard output's file.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Up to `size` bytes; 0 only at the end of the pass.
    size_t Read(char* buffer, size_t size);

    // Ends a pass: raises RekeyError (BadInput) when the file changed during it, or when this
    // pass read other bytes than the first.
    void EndPass();
    // Starts the second pass, which writes, at the first byte.
    void Rewind();

private:
    // What says that a file is the same and unwritten: which file it is, its size and times.
    struct Identity {
        uint64_t device = 0, file = 0, size = 0;
        int64_t modified = 0, changed = 0;
        bool operator==(const Identity& other) const {
            return device == other.device && file == other.file && size == other.size &&
                   modified == other.modified && changed == other.changed;
        }
    };
    Identity Current() const;
    [[noreturn]] void Fail(const std::string& doing) const;
    void Digest(const char* bytes, size_t size);

    std::string m_path;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    Identity m_opened;
    // The running digest of this pass: a multiply-rotate hash over 8-byte words, the bytes of
    // an unfinished word kept apart; and the first pass's result.
    uint64_t m_hash = 0, m_length = 0, m_word = 0;
    unsigned m_wordBytes = 0;
    bool m_havePass = false;
    bool m_rewound = false;  // the second pass, which writes
    uint64_t m_passHash = 0, m_passLength = 0;
};

}  // namespace velmora::rekey
