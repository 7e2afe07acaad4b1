// Key files on Windows: the file's access list takes the place of its mode (see
// keys/KeyFile.h). The file is opened once; its list is read from that handle and its bytes
// from the same handle, so what is checked is what is read.
#include "keys/KeyFile.h"

#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "keys/win/KeyAccess.h"
#include "support/Wipe.h"
#include "support/win/Utf16.h"

namespace velmora::keys {

namespace {

// The system's text for an error, in one line.
std::string ErrorText(DWORD error) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, so the buffer must go back through LocalFree once it has been converted.
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 && text != nullptr ? support::Utf8FromWide(text, length) : std::string();
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a full stop and a line break, which would split the sentence
    // this text is put into. Error 5, for example, comes out as "Access is denied (error 5)".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    char code[32];
    std::snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(error));
    // An error the system has no text for is still reported, by its number alone.
    return out.empty() ? std::string(code) : out + " (" + code + ")";
}

// Closes the handle and wipes the buffer on every exit.
struct OpenKeyFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Sized once, while still empty, before any key byte is read into it. Growing it later could
    // free the old storage unwiped, since the destructor sees only the current buffer.
    std::vector<unsigned char> bytes;
    ~OpenKeyFile() {
        if (!bytes.empty()) support::WipeBytes(bytes.data(), bytes.size());
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// The SID text of the account that runs this process.
std::string UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // 256 bytes is a first guess. When it is too small the call reports the size it needs, and the
    // second call uses exactly that.
    std::vector<BYTE> buffer(256);
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    }
    CloseHandle(token);
    if (!ok) return {};
    // The SID pointer points into `buffer`, so the text has to be made before the buffer goes out
    // of scope.
    return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Returns only when the list passes the audit for the current user; a list that cannot be read, an
// unknown user and a list open to others all end in a KeyFileError.
void CheckAccessList(HANDLE handle, const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor);
    // GetSecurityInfo returns its error code directly, so GetLastError is not asked here.
    if (error != ERROR_SUCCESS) {
        throw KeyFileError(KeyFileFault::CannotRead,
                           "cannot read the access list of the key file " + Quoted(path) + ": " + ErrorText(error));
    }
    AccessList list;
    const HRESULT hr = AccessListOf(descriptor, list);
    // Freed before `hr` is looked at, so that the throw below does not leak it.
    LocalFree(descriptor);
    if (FAILED(hr)) {
        // The low 16 bits of an HRESULT made from a Win32 error are that error: 0x80070005 gives
        // 5, which ErrorText can look up.
        throw KeyFileError(KeyFileFault::CannotRead, "cannot read the access list of the key file " + Quoted(path) +
                                                         ": " + ErrorText(static_cast<DWORD>(hr & 0xFFFF)));
    }
    const std::string user = UserSid();
    if (user.empty()) {
        throw KeyFileError(KeyFileFault::CannotRead,
                           "cannot tell which account runs this command, so the key file " + Quoted(path) +
                               " cannot be checked: " + ErrorText(GetLastError()));
    }
    const KeyFileListAudit audit = AuditKeyFileList(list, user);
    if (!audit.Passed()) throw KeyFileError(KeyFileFault::OpenToOthers, KeyFileListFault(path, audit, user, AccountName));
}

}  // namespace

// The key is zeroed first and filled only after the last check, so a throw at any step leaves the
// caller with zeros and not with part of a key. Leaving by a throw also wipes the buffer and
// closes the handle, through OpenKeyFile.
KeyFileNotes ReadKeyFile(const std::string& path, ServiceKey& key) {
    support::WipeBytes(&key, sizeof key);
    const std::wstring wide = support::WideFromUtf8(path);
    if (wide.empty()) {
        throw KeyFileError(KeyFileFault::CannotOpen, "cannot open the key file " + Quoted(path) + ": not a file name");
    }
    OpenKeyFile file;
    // Others may read it meanwhile, nobody may change it while it is read.
    file.handle = CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        throw KeyFileError(KeyFileFault::CannotOpen, "cannot open the key file " + Quoted(path) + ": " + ErrorText(error));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file.handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw KeyFileError(KeyFileFault::CannotOpen, "the key file " + Quoted(path) + " is not a regular file");
    }
    // Done before the first read, so no byte of a refused file gets into this process's buffer.
    CheckAccessList(file.handle, path);

    // One byte more than the limit tells a file over the limit from one exactly at it.
    file.bytes.resize(kMaxKeyFileSize + 1);
    size_t size = 0;
    // ReadFile may deliver less than asked, so it is repeated until the end of the file (success
    // with 0 bytes) or until the buffer is full, which only a file over the limit can bring about.
    while (size < file.bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(file.handle, file.bytes.data() + size, static_cast<DWORD>(file.bytes.size() - size), &got,
                      nullptr)) {
            const DWORD error = GetLastError();
            throw KeyFileError(KeyFileFault::CannotRead, "cannot read the key file " + Quoted(path) + ": " + ErrorText(error));
        }
        if (got == 0) break;
        size += got;
    }
    if (size > kMaxKeyFileSize) {
        throw KeyFileError(KeyFileFault::TooLarge,
                           "the key file " + Quoted(path) + " is larger than 64 KiB, so it is not a key file");
    }
    // Must stay ahead of the copy below, which takes a fixed number of bytes however short the
    // file was.
    if (KeySettingLength(file.bytes.data(), size) < sizeof key.bytes) {
        throw KeyFileError(KeyFileFault::TooShort, "the key file " + Quoted(path) + " holds fewer than 16 key bytes");
    }
    // The bytes are taken from the very start of the file. A byte order mark is therefore part of
    // the key and is only reported in the notes, not skipped.
    std::memcpy(key.bytes, file.bytes.data(), sizeof key.bytes);
    KeyFileNotes notes;
    notes.byteOrderMark = BeginsWithByteOrderMark(file.bytes.data(), size);
    return notes;
}

}  // namespace velmora::keys
