/*
 * Reads a regular file in more than one pass and proves that each pass saw the same content. The
 * constructor opens the file and records its identity; Read hands out bytes and feeds them to a
 * running hash; EndPass, called once Read has returned 0, compares identity, hash and length with
 * what was recorded before. Rewind has to come between two passes, as it resets the running hash
 * and goes back to the start. From the first Rewind on, error messages warn that output may
 * already have been written. Windows and POSIX differ only in the system calls; hashing and
 * comparing are shared.
 */
#include "rekey/InputFile.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "support/win/Utf16.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "rekey/RekeyError.h"
#include "rekey/SystemError.h"

namespace velmora::rekey {

namespace {

// An odd number, so multiplying by it modulo 2^64 maps different values to different values.
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// The rotation and the multiplication make the result depend on the order of the words, not just
// on which words occur. Each step can be undone, so from the same hash two different words always
// give two different results.
uint64_t Mix(uint64_t hash, uint64_t word) {
    hash ^= word;
    hash = (hash << 29) | (hash >> 35);
    return hash * kMultiplier;
}

}  // namespace

// Call it straight after the system call that failed, before another call can replace the error
// that LastSystemError reports.
void InputFile::Fail(const std::string& doing) const {
    throw RekeyError(RekeyFault::BadInput, "cannot " + doing + " the input file '" + m_path + "' (" + LastSystemError() +
                                               (m_rewound ? "); the output written is incomplete and must not be used"
                                                          : "); nothing was written"));
}

// The hash depends on the bytes alone and not on how reads cut them up, as two passes may get
// different read sizes. Reads of 3 and then 10 bytes: 3 wait in m_word, the next 5 complete and
// mix that word, and the last 5 wait with m_wordBytes at 5.
void InputFile::Digest(const char* bytes, size_t size) {
    m_length += size;
    size_t at = 0;
    while (at < size && m_wordBytes != 0) {  // finish the word a read left open
        m_word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at++])) << (8 * m_wordBytes);
        if (++m_wordBytes == 8) {
            m_hash = Mix(m_hash, m_word);
            m_word = 0;
            m_wordBytes = 0;
        }
    }
    for (; at + 8 <= size; at += 8) {
        uint64_t word = 0;
        // The first byte goes lowest, as in the byte-wise loops around this one; another order
        // would make the hash depend on the read sizes. The cast to unsigned char keeps a byte
        // such as 0x80 from being sign-extended over the higher bytes.
        for (unsigned i = 0; i < 8; ++i) word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        m_hash = Mix(m_hash, word);
    }
    // At most 7 bytes are left here, and if there are any, m_word is empty, because the first loop
    // stops early only at a word boundary.
    for (; at < size; ++at) m_word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at])) << (8 * m_wordBytes++);
}

void InputFile::EndPass() {
    // The open word is mixed in with its byte count, then the length, so trailing zero bytes
    // count: "ab" and "ab" plus a zero byte both leave 0x6261 in m_word, but with counts 2 and 3.
    const uint64_t hash = Mix(Mix(m_hash, m_word ^ m_wordBytes), m_length);
    // The first pass has no earlier hash and is checked by identity alone. Later passes need both,
    // so a rewrite that keeps size and times is still noticed by its content.
    const bool same = Current() == m_opened && (!m_havePass || (hash == m_passHash && m_length == m_passLength));
    if (!same) {
        throw RekeyError(RekeyFault::BadInput,
                         "the input file '" + m_path + "' changed while it was read" +
                             (m_rewound ? "; the output written is not the re-keyed input and must not be used (give "
                                        "the input on standard input, which is kept apart, or a file nobody writes)"
                                      : "; nothing was written"));
    }
    m_havePass = true;
    m_passHash = hash;
    m_passLength = m_length;
}

#ifdef _WIN32

InputFile::InputFile(const std::string& path) : m_path(path) {
    const std::wstring wide = support::WideFromUtf8(path);
    // Shared for reading only: no other program opens it for writing while it is read.
    HANDLE handle = wide.empty() ? INVALID_HANDLE_VALUE
                                 : CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            throw RekeyError(RekeyFault::BadInput, "the input file '" + path +
                                                       "' is open in another program that may write it; nothing was written");
        }
        Fail("open");
    }
    m_handle = handle;
    // A destructor does not run for an object whose constructor throws, so the handler below has
    // to close the handle itself.
    try {
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            throw RekeyError(RekeyFault::BadInput, "the input file '" + path +
                                                       "' is not a regular file, so it cannot be read twice (give it on "
                                                       "standard input instead); nothing was written");
        }
        m_opened = Current();
        BY_HANDLE_FILE_INFORMATION output{};
        // Volume and file index together name a file, whatever path led to it. When standard
        // output has no such information, as with a console, the call fails and the check is
        // passed over.
        if (GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &output) &&
            output.dwVolumeSerialNumber == m_opened.device &&
            ((static_cast<uint64_t>(output.nFileIndexHigh) << 32) | output.nFileIndexLow) == m_opened.file) {
            throw RekeyError(RekeyFault::BadInput, "standard output is the input file '" + path + "'; nothing was written");
        }
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
}

InputFile::~InputFile() {
    if (m_handle != nullptr) CloseHandle(static_cast<HANDLE>(m_handle));
}

InputFile::Identity InputFile::Current() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(static_cast<HANDLE>(m_handle), &info)) Fail("read");
    Identity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.modified = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
    return identity;
}

void InputFile::Rewind() {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(static_cast<HANDLE>(m_handle), start, nullptr, FILE_BEGIN)) Fail("read");
    // m_opened and the hash and length of the finished pass are kept, since the next EndPass
    // compares with them.
    m_hash = m_length = m_word = 0;
    m_wordBytes = 0;
    m_rewound = true;
}

size_t InputFile::Read(char* buffer, size_t size) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a request is capped at 1 GiB. A short result is thus no
    // sign of the end; only 0 is.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!ReadFile(static_cast<HANDLE>(m_handle), buffer, want, &got, nullptr)) Fail("read");
    Digest(buffer, got);
    return got;
}

#else

InputFile::InputFile(const std::string& path) : m_path(path) {
    // Without waiting: opening a named pipe would wait for a writer.
    m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) Fail("open");
    try {
        struct stat info {};
        if (fstat(m_fd, &info) != 0) Fail("read");
        if (!S_ISREG(info.st_mode)) {
            throw RekeyError(RekeyFault::BadInput, "the input file '" + path +
                                                       "' is not a regular file, so it cannot be read twice (give it on "
                                                       "standard input instead); nothing was written");
        }
        // O_NONBLOCK was wanted for the open alone; it is cleared once the file is known to be a
        // regular one.
        const int flags = fcntl(m_fd, F_GETFL);
        if (flags < 0 || fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) Fail("open");
        m_opened = Current();
        struct stat output {};
        if (fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == info.st_dev && output.st_ino == info.st_ino) {
            throw RekeyError(RekeyFault::BadInput, "standard output is the input file '" + path + "'; nothing was written");
        }
    } catch (...) {
        close(m_fd);
        throw;
    }
}

InputFile::~InputFile() {
    if (m_fd >= 0) close(m_fd);
}

InputFile::Identity InputFile::Current() const {
    struct stat info {};
    if (fstat(m_fd, &info) != 0) Fail("read");
    Identity identity;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.file = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<uint64_t>(info.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    identity.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // The change time also moves when a program sets the modification time back after writing, so
    // such a write still shows.
    identity.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return identity;
}

void InputFile::Rewind() {
    if (lseek(m_fd, 0, SEEK_SET) != 0) Fail("read");
    m_hash = m_length = m_word = 0;
    m_wordBytes = 0;
    m_rewound = true;
}

size_t InputFile::Read(char* buffer, size_t size) {
    for (;;) {
        const ssize_t got = read(m_fd, buffer, size);
        // A signal interrupted the call before any byte was read, so trying again loses nothing
        // and hashes nothing twice.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("read");
        Digest(buffer, static_cast<size_t>(got));
        return static_cast<size_t>(got);
    }
}

#endif

}  // namespace velmora::rekey
