// The command's system on Windows: the wide command line, and standard handles that are
// either consoles (read and written in wide characters) or pipes and files (UTF-8 bytes).
#include "cli/Platform.h"

#include <windows.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "cli/CliError.h"

namespace velmora::cli {

namespace {

constexpr size_t kOutputBuffer = 64 * 1024;
std::string g_output;
std::string g_consoleInput;  // console text read but not yet handed out, in UTF-8
size_t g_consoleInputStart = 0;
wchar_t g_pendingHighSurrogate = 0;

bool IsConsole(HANDLE handle) {
    DWORD mode;
    return GetConsoleMode(handle, &mode) != 0;
}

std::string SystemError(DWORD code) {
    char text[32];
    std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(code));
    return text;
}

std::string WideToUtf8(const wchar_t* wide, size_t count) {
    if (count == 0) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(count), &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], size);
    return out;
}

// Writes all bytes; false when the handle refuses them.
bool WriteAll(HANDLE handle, std::string_view bytes) {
    if (bytes.empty()) return true;
    if (IsConsole(handle)) {
        std::wstring wide = Utf8ToWide(bytes);
        const wchar_t* next = wide.data();
        size_t left = wide.size();
        while (left > 0) {
            DWORD done = 0;
            if (!WriteConsoleW(handle, next, static_cast<DWORD>(left), &done, nullptr) || done == 0) return false;
            next += done;
            left -= done;
        }
        return true;
    }
    while (!bytes.empty()) {
        DWORD done = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) || done == 0) {
            return false;
        }
        bytes.remove_prefix(done);
    }
    return true;
}

// Refills g_consoleInput from the console; false at its end (Ctrl+Z at a line's start).
bool ReadConsoleText(HANDLE handle) {
    wchar_t wide[4096 + 1];
    size_t have = 0;
    if (g_pendingHighSurrogate) wide[have++] = g_pendingHighSurrogate, g_pendingHighSurrogate = 0;
    DWORD got = 0;
    if (!ReadConsoleW(handle, wide + have, 4096, &got, nullptr)) {
        throw CliError(kExitInternal, "cannot read the console: " + SystemError(GetLastError()));
    }
    have += got;
    if (got == 0 || (have > 0 && wide[0] == 0x1A)) return false;
    // A pair of surrogates split across reads is joined on the next read.
    if (wide[have - 1] >= 0xD800 && wide[have - 1] <= 0xDBFF) g_pendingHighSurrogate = wide[--have];
    g_consoleInput = WideToUtf8(wide, have);
    g_consoleInputStart = 0;
    return true;
}

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) throw CliError(kExitInternal, "cannot read the command line: " + SystemError(GetLastError()));
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(wide[i], wcslen(wide[i])));
    LocalFree(wide);
    return args;
}

size_t ReadInput(char* buffer, size_t size) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
    if (IsConsole(input)) {
        if (g_consoleInputStart == g_consoleInput.size() && !ReadConsoleText(input)) return 0;
        size_t take = std::min(size, g_consoleInput.size() - g_consoleInputStart);
        g_consoleInput.copy(buffer, take, g_consoleInputStart);
        g_consoleInputStart += take;
        return take;
    }
    DWORD got = 0;
    if (!ReadFile(input, buffer, static_cast<DWORD>(std::min<size_t>(size, 1 << 30)), &got, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) return 0;  // the writer has closed the pipe: the end
        throw CliError(kExitInternal, "cannot read standard input: " + SystemError(error));
    }
    return got;
}

void WriteOutput(std::string_view bytes) {
    g_output.append(bytes.data(), bytes.size());
    if (g_output.size() >= kOutputBuffer) FlushOutput();
}

void FlushOutput() {
    const bool written = WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), g_output);
    const DWORD error = GetLastError();
    g_output.clear();  // what cannot be written is dropped, not written again
    if (!written) throw CliError(kExitInternal, "cannot write the output: " + SystemError(error));
}

void WriteErrorLine(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), whole);
}

bool ErrorIsTerminal() { return _isatty(2) != 0; }

NewPrivateFile::NewPrivateFile(const std::string& path) : m_path(path) {
    // Full control for the owner, SYSTEM and Administrators; protected from inheritance.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        throw CliError(kExitInternal, "cannot make the report file's access list: " + SystemError(GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE handle = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)) {
        throw CliError(kExitBadInput, "the report file '" + path + "' exists; it is never overwritten: remove it or "
                                      "name another");
    }
    if (handle == INVALID_HANDLE_VALUE) {
        throw CliError(kExitBadInput, "cannot make the report file '" + path + "': " + SystemError(error));
    }
    m_handle = reinterpret_cast<intptr_t>(handle);
}

NewPrivateFile::~NewPrivateFile() {
    if (m_kept) return;
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    DeleteFileW(Utf8ToWide(m_path).c_str());
}

void NewPrivateFile::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD done = 0;
        const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), bytes.data(), size, &done, nullptr)) {
            throw CliError(kExitInternal, "cannot write the report file '" + m_path + "': " + SystemError(GetLastError()));
        }
        bytes.remove_prefix(done);
    }
}

void NewPrivateFile::Keep() {
    if (m_kept) return;
    m_kept = true;
    if (!CloseHandle(reinterpret_cast<HANDLE>(m_handle))) {
        throw CliError(kExitInternal, "cannot write the report file '" + m_path + "': " + SystemError(GetLastError()));
    }
}

}  // namespace velmora::cli
