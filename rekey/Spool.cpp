/*
 * Collects written bytes in memory and moves them to an unnamed or self-deleting temporary file,
 * to be read back from the start. Calls go in one order: Write as often as needed, Rewind once,
 * then Read until it returns 0. Each system has its own constructor, destructor, FlushBuffer,
 * Rewind and Read; Write is common to both and reaches the file through FlushBuffer.
 */
#include "rekey/Spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "rekey/RekeyError.h"
#include "rekey/SystemError.h"

namespace velmora::rekey {

namespace {

constexpr size_t kBufferSize = 1 << 20;

}  // namespace

void Spool::Fail(const std::string& doing) {
    throw RekeyError(RekeyFault::Internal, "cannot " + doing + " " + m_what + " (" + LastSystemError() +
                                               "); nothing was written");
}

#ifdef _WIN32

Spool::Spool(const char* what) : m_what(what) {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"vel", 0, path) == 0) Fail("make");
    // GetTempFileNameW made an empty file; it is opened again to be deleted on close, shared
    // with nobody.
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Delete-on-close never took effect, so the empty file must be removed by name.
        DeleteFileW(path);
        Fail("make");
    }
    m_handle = handle;
    m_buffer.reserve(kBufferSize);
}

Spool::~Spool() {
    if (m_handle != nullptr) CloseHandle(static_cast<HANDLE>(m_handle));
}

void Spool::FlushBuffer() {
    size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from `done` until the buffer is
    // out.
    while (done < m_buffer.size()) {
        DWORD wrote = 0;
        if (!WriteFile(static_cast<HANDLE>(m_handle), m_buffer.data() + done,
                       static_cast<DWORD>(m_buffer.size() - done), &wrote, nullptr)) {
            Fail("write");
        }
        done += wrote;
    }
    m_buffer.clear();
}

void Spool::Rewind() {
    // Bytes still in the buffer must reach the file before the position moves, or the reader would
    // miss the end of the input.
    FlushBuffer();
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(static_cast<HANDLE>(m_handle), start, nullptr, FILE_BEGIN)) Fail("read");
}

size_t Spool::Read(char* buffer, size_t size) {
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(m_handle), buffer, static_cast<DWORD>(size), &got, nullptr)) Fail("read");
    return got;
}

#else

Spool::Spool(const char* what) : m_what(what) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/velmora-input-XXXXXX";
    // mkstemp replaces the X's in `path` itself, so unlink below gets the real name.
    m_fd = mkstemp(&path[0]);  // mode 0600
    if (m_fd < 0) Fail("make");
    unlink(path.c_str());  // nameless from here: it goes with the descriptor
    m_buffer.reserve(kBufferSize);
}

Spool::~Spool() {
    if (m_fd >= 0) close(m_fd);
}

void Spool::FlushBuffer() {
    size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t wrote = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        // A signal interrupted the call before a byte was written; the same piece is tried again.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) Fail("write");
        done += static_cast<size_t>(wrote);
    }
    m_buffer.clear();
}

void Spool::Rewind() {
    FlushBuffer();
    if (lseek(m_fd, 0, SEEK_SET) != 0) Fail("read");
}

size_t Spool::Read(char* buffer, size_t size) {
    for (;;) {
        const ssize_t got = read(m_fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("read");
        return static_cast<size_t>(got);
    }
}

#endif

void Spool::Write(std::string_view bytes) {
    // With 1,048,000 bytes waiting and 1,000 more to come, the sum passes 1,048,576: the waiting
    // bytes go out first and the new ones start an empty buffer.
    if (m_buffer.size() + bytes.size() > kBufferSize) FlushBuffer();
    // A piece this large goes straight to the file. The buffer is empty by now, since any waiting
    // byte would have made the sum too large above, so assign loses nothing and the order is kept.
    if (bytes.size() >= kBufferSize) {
        m_buffer.assign(bytes.data(), bytes.size());
        FlushBuffer();
        return;
    }
    m_buffer.append(bytes.data(), bytes.size());
}

}  // namespace velmora::rekey
