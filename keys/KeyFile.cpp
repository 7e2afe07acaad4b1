#include "keys/KeyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/Wipe.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::keys {

KeyFileError::KeyFileError(KeyFileFault fault, const std::string& message)
    : std::runtime_error(message), m_fault(fault) {}

size_t KeySettingLength(const unsigned char* bytes, size_t size) {
    if (size > 0 && bytes[size - 1] == '\n') {
        --size;
        if (size > 0 && bytes[size - 1] == '\r') --size;
    }
    return size;
}

bool BeginsWithByteOrderMark(const unsigned char* bytes, size_t size) {
    return size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

std::string ByteOrderMarkWarning(const std::string& what) {
    return "warning: " + what + " begins with a UTF-8 byte-order mark (EF BB BF), which is part of the key as "
           "its first three bytes; a setting written without the mark is another key. If the mark was not meant, "
           "save the key without it";
}

#ifdef _WIN32

KeyFileNotes ReadKeyFile(const std::string& path, ServiceKey& key) {
    support::WipeBytes(&key, sizeof key);
    throw KeyFileError(KeyFileFault::Unsupported,
                       "key files are not used on Windows (" + path + "); the key lives in the key setting");
}

#else

namespace {

// Closes the descriptor and wipes the buffer on every exit.
struct OpenKeyFile {
    int fd = -1;
    std::vector<unsigned char> bytes;
    ~OpenKeyFile() {
        if (!bytes.empty()) support::WipeBytes(bytes.data(), bytes.size());
        if (fd >= 0) close(fd);
    }
};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

KeyFileNotes ReadKeyFile(const std::string& path, ServiceKey& key) {
    support::WipeBytes(&key, sizeof key);
    OpenKeyFile file;
    // O_NONBLOCK: a FIFO must not hang the open; it is refused below as not a regular file.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0) {
        throw KeyFileError(KeyFileFault::CannotOpen,
                           "cannot open the key file " + Quoted(path) + ": " + std::strerror(errno));
    }
    struct stat info;
    if (fstat(file.fd, &info) != 0) {
        throw KeyFileError(KeyFileFault::CannotRead,
                           "cannot read the key file " + Quoted(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw KeyFileError(KeyFileFault::CannotOpen, "the key file " + Quoted(path) + " is not a regular file");
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw KeyFileError(KeyFileFault::OpenToOthers, "the key file " + Quoted(path) +
                                                           " is open to other users (mode " + mode +
                                                           "); make it private with: chmod 600 " + path);
    }

    // One byte more than the limit tells a file over the limit from one exactly at it.
    file.bytes.resize(kMaxKeyFileSize + 1);
    size_t size = 0;
    while (size < file.bytes.size()) {
        ssize_t got = read(file.fd, file.bytes.data() + size, file.bytes.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            throw KeyFileError(KeyFileFault::CannotRead,
                               "cannot read the key file " + Quoted(path) + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    if (size > kMaxKeyFileSize) {
        throw KeyFileError(KeyFileFault::TooLarge,
                           "the key file " + Quoted(path) + " is larger than 64 KiB, so it is not a key file");
    }
    if (KeySettingLength(file.bytes.data(), size) < sizeof key.bytes) {
        throw KeyFileError(KeyFileFault::TooShort,
                           "the key file " + Quoted(path) + " holds fewer than 16 key bytes");
    }
    std::memcpy(key.bytes, file.bytes.data(), sizeof key.bytes);
    KeyFileNotes notes;
    notes.byteOrderMark = BeginsWithByteOrderMark(file.bytes.data(), size);
    return notes;
}

#endif

}  // namespace velmora::keys
