// The CipherKey setting kept in a key file: how the velmora command finds its key on
// systems without the Windows key store.
//
// The file holds the setting's bytes as they stand. A single trailing LF or CRLF is not
// part of the setting, so a file written by `echo` or an editor gives the same key as
// one written with `printf '%s'`; no other byte is removed or interpreted. At least 16
// bytes must remain, and their first 16 are the service key: a 256-letter setting and a
// file holding only its first 16 letters give the same key.
//
// The file must be a regular file that neither its group nor other users can read,
// write or execute (mode & 077 == 0). It is read through one descriptor (opened, then
// checked with fstat), so what is checked is what is read.
//
// Errors are KeyFileError, whose message names the file and the fault in one line and
// never contains any byte of the file. Every buffer that held the file's bytes is wiped
// before the call returns, also on failure.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "keys/ServiceKey.h"

namespace velmora::keys {

// A larger file is refused: a setting is a short text, so this is surely the wrong file.
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;

enum class KeyFileFault {
    CannotOpen,    // missing, not permitted, or not a file at all
    CannotRead,    // a read error after opening
    OpenToOthers,  // group or other users have some access (mode & 077)
    TooShort,      // fewer than 16 bytes once a trailing LF or CRLF is left out
    TooLarge,      // over kMaxKeyFileSize bytes
    Unsupported,   // key files are not used on this system (Windows: the key store)
};

class KeyFileError : public std::runtime_error {
public:
    KeyFileError(KeyFileFault fault, const std::string& message);
    KeyFileFault fault() const { return m_fault; }

private:
    KeyFileFault m_fault;
};

// What reading a key file noticed that the caller should warn of.
struct KeyFileNotes {
    bool byteOrderMark = false;  // the file begins with a UTF-8 byte-order mark: see below
};

// Reads the key file at `path` into `key` (its first 16 setting bytes). On failure
// raises KeyFileError and leaves `key` wiped. std::bad_alloc on exhausted memory.
KeyFileNotes ReadKeyFile(const std::string& path, ServiceKey& key);

// Whether a setting's bytes begin with a UTF-8 byte-order mark (EF BB BF), as an editor may
// write one: the mark is part of the key like any other bytes, and a host given the same
// setting without it has another key.
bool BeginsWithByteOrderMark(const unsigned char* bytes, size_t size);

// The warning for such a setting, `what` naming where it came from ("the key file 'k'").
std::string ByteOrderMarkWarning(const std::string& what);

// The length of a setting given as `size` raw bytes (a file, or standard input), that is
// without a single trailing LF or CRLF.
size_t KeySettingLength(const unsigned char* bytes, size_t size);

}  // namespace velmora::keys
