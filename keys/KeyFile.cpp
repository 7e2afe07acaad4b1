/*
 * Reads a key file into a ServiceKey, and judges a Windows access list handed over as plain data.
 * Outside Windows, ReadKeyFile opens the file, checks type and mode on that open descriptor, reads
 * at most one byte past the limit, measures the setting with KeySettingLength and only then copies
 * its first 16 bytes. The access list half makes no system call: AuditKeyFileList collects what is
 * wrong, and KeyFileListFault turns that result into one line with the commands to run. A
 * byte-order mark is reported to the caller and stays in the key.
 */
#include "keys/KeyFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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
    // Size is tested before each look at the last byte, so empty input or a lone "\n" does not
    // read ahead of the buffer. At most one line end goes: "key\r\n" (5 bytes) gives 3, "key\n\n"
    // gives 4, and a final "\r" with no "\n" after it stays.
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

namespace {

// The rights that matter in a key file's list, with generic rights mapped as a file maps them
// (generic execute gives no access to the data).
constexpr uint32_t kKeyFileRights = kFileReadData | kFileWriteData | kFileAppendData | kWriteDac | kWriteOwner |
                                    kGenericRead | kGenericAll | kMaximumAllowed | kGenericWrite;

// The account that runs the command, SYSTEM and Administrators: the ones that may hold the key.
bool MayHoldKeyFile(const std::string& sid, const std::string& userSid) {
    return sid == userSid || IsAdministrativeSid(sid);
}

}  // namespace

KeyFileListAudit AuditKeyFileList(const AccessList& list, const std::string& userSid) {
    KeyFileListAudit audit;
    if (!list.present) {
        // With no list there are no entries to judge, and noList alone makes Passed() false, so
        // the owner is not looked at.
        audit.noList = true;
        return audit;
    }
    for (const AccessEntry& entry : list.entries) {
        // OWNER RIGHTS stands for the owner, which is judged below; CREATOR OWNER on a file
        // itself grants nothing.
        if (!entry.allow || entry.inheritOnly || entry.sid == "S-1-3-4" || entry.sid == "S-1-3-0") continue;
        // An entry with only kReadControl (0x20000) shares no bit with kKeyFileRights and is
        // passed over; 0x20001 also holds kFileReadData, so it counts.
        if ((entry.mask & kKeyFileRights) == 0 || MayHoldKeyFile(entry.sid, userSid)) continue;
        if (std::find(audit.openSids.begin(), audit.openSids.end(), entry.sid) == audit.openSids.end()) {
            audit.openSids.push_back(entry.sid);
        }
    }
    // An empty owner means not known and is not reported as foreign.
    if (!list.owner.empty() && !MayHoldKeyFile(list.owner, userSid)) audit.foreignOwner = list.owner;
    return audit;
}

// Expects an audit that did not pass: after a passed one both the reason and the commands would be
// empty.
std::string KeyFileListFault(const std::string& path, const KeyFileListAudit& audit, const std::string& userSid,
                             const std::function<std::string(const std::string&)>& nameOf) {
    const std::string quoted = "\"" + path + "\"";
    std::string reason;
    std::string fix;
    if (audit.noList || !audit.openSids.empty()) {
        if (audit.noList) {
            reason = "has no access list, so every account can read and change it";
        } else {
            reason = "can be read or changed by ";
            for (size_t i = 0; i < audit.openSids.size(); ++i) {
                const std::string& sid = audit.openSids[i];
                if (i > 0) reason += ", ";
                reason += nameOf(sid);
                if (const std::optional<std::string> broad = BroadGroupName(sid)) {
                    reason += " (the broad group " + *broad + ")";
                } else {
                    reason += " (" + sid + ")";
                }
            }
        }
        // /inheritance:r drops the inherited entries and /grant:r replaces the user's earlier
        // grants. The asterisk tells icacls that a SID follows, so the command does not depend on
        // localized account names.
        fix = "icacls " + quoted + " /inheritance:r /grant:r *" + userSid + ":F";
        if (!audit.openSids.empty()) {
            fix += " /remove:g";
            for (const std::string& sid : audit.openSids) fix += " *" + sid;
        }
    }
    if (!audit.foreignOwner.empty()) {
        if (!reason.empty()) reason += ", and ";
        reason += "is owned by " + nameOf(audit.foreignOwner) + " (" + audit.foreignOwner +
                  "), who can always change its access list";
        // takeown goes in front of icacls, because it is the owner who can always rewrite the
        // list.
        fix = "takeown /f " + quoted + (fix.empty() ? "" : " and " + fix);
    }
    return "the key file '" + path + "' " + reason + "; make it private with: " + fix;
}

#ifdef _WIN32

// ReadKeyFile: keys/win/KeyFile.cpp.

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
    // Wiped ahead of everything that can throw, so a caller that catches the error finds no
    // earlier key here.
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
    // 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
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
    // read may return less than asked, so the loop runs until end of file or a full buffer. The
    // vector keeps its size meanwhile: growing it would free a block of file bytes that the
    // destructor could no longer wipe.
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
    // The length is taken after the line end is left out: 16 letters and "\n" are 17 bytes read
    // and 16 kept, which passes, while 15 letters and "\r\n" are also 17 read but keep 15 and are
    // refused.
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
