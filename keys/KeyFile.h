// The CipherKey setting kept in a key file: how the velmora command finds its key on
// systems without the Windows key store.
//
// The file holds the setting's bytes as they stand. A single trailing LF or CRLF is not
// part of the setting, so a file written by `echo` or an editor gives the same key as
// one written with `printf '%s'`; no other byte is removed or interpreted. At least 16
// bytes must remain, and their first 16 are the service key: a 256-letter setting and a
// file holding only its first 16 letters give the same key.
//
// The file must be a regular file that no other account can read or change. On Linux: its
// group and other users have no access at all (mode & 077 == 0). On Windows, where the
// file's access list takes the place of its mode: no allow entry lets an account other than
// the one running the command, SYSTEM or Administrators read the file's data, write it, or
// change its list or owner (generic rights mapped as a file maps them), the file has a list,
// and its owner is one of those three (an owner may always rewrite the list). Deny entries
// are not counted in the file's favour. It is read through one open file (opened, then
// checked), so what is checked is what is read.
//
// Errors are KeyFileError, whose message names the file and the fault in one line and
// never contains any byte of the file. Every buffer that held the file's bytes is wiped
// before the call returns, also on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/AccessRules.h"
#include "keys/ServiceKey.h"

namespace velmora::keys {

// A larger file is refused: a setting is a short text, so this is surely the wrong file.
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;

enum class KeyFileFault {
    CannotOpen,    // missing, not permitted, or not a file at all
    CannotRead,    // a read error after opening
    OpenToOthers,  // other accounts have some access (mode & 077; Windows: the file's list)
    TooShort,      // fewer than 16 bytes once a trailing LF or CRLF is left out
    TooLarge,      // over kMaxKeyFileSize bytes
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

// File rights of a Windows access list (FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA).
inline constexpr uint32_t kFileReadData = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;
inline constexpr uint32_t kFileAppendData = 0x0004;

// What is wrong with a key file's access list on Windows (see above).
struct KeyFileListAudit {
    bool noList = false;                // no list at all: every account has every right
    std::vector<std::string> openSids;  // accounts that may read or change it, list order, no repeats
    std::string foreignOwner;           // an owner other than the user, SYSTEM or Administrators
    bool Passed() const { return !noList && openSids.empty() && foreignOwner.empty(); }
};

// The audit of the list of a key file read by the account `userSid`.
KeyFileListAudit AuditKeyFileList(const AccessList& list, const std::string& userSid);

// The one-line reason for refusing the key file at `path` with that audit, and the commands
// that make it private (icacls, takeown). `nameOf` gives an account's name for a SID text.
std::string KeyFileListFault(const std::string& path, const KeyFileListAudit& audit, const std::string& userSid,
                             const std::function<std::string(const std::string&)>& nameOf);

// The length of a setting given as `size` raw bytes (a file, or standard input), that is
// without a single trailing LF or CRLF.
size_t KeySettingLength(const unsigned char* bytes, size_t size);

}  // namespace velmora::keys
