// The command's system on Linux: file descriptors 0, 1 and 2.
#include "cli/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/CliError.h"

namespace velmora::cli {

namespace {

// Output waits here until 64 KiB have gathered or FlushOutput is called, so a run must end with a
// flush or its last bytes are lost.
std::string g_output;
constexpr size_t kOutputBuffer = 64 * 1024;

// write may take fewer bytes than it is given, so the loop goes on from where it stopped. A
// failure on standard error is dropped, as there is nowhere left to report it.
void WriteAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            if (fd == STDERR_FILENO) return;
            throw CliError(kExitInternal, std::string("cannot write the output: ") + std::strerror(errno));
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and skipping one would start the range past
    // its end.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

size_t ReadInput(char* buffer, size_t size) {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, size);
        // 0 means the end of the input; a read cut short by a signal is tried again.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) {
            throw CliError(kExitInternal, std::string("cannot read standard input: ") + std::strerror(errno));
        }
    }
}

void WriteOutput(std::string_view bytes) {
    g_output.append(bytes.data(), bytes.size());
    if (g_output.size() >= kOutputBuffer) FlushOutput();
}

void FlushOutput() {
    try {
        WriteAll(STDOUT_FILENO, g_output.data(), g_output.size());
    } catch (...) {
        g_output.clear();  // what cannot be written is dropped, not written again
        throw;
    }
    g_output.clear();
}

void WriteErrorLine(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    WriteAll(STDERR_FILENO, whole.data(), whole.size());
}

bool ErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

NewPrivateFile::NewPrivateFile(const std::string& path) : m_path(path) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) {
        throw CliError(kExitBadInput, "the report file '" + path + "' exists; it is never overwritten: remove it or "
                                      "name another");
    }
    if (fd < 0) throw CliError(kExitBadInput, "cannot make the report file '" + path + "': " + std::strerror(errno));
    fchmod(fd, 0600);  // whatever the umask left
    m_handle = fd;
}

NewPrivateFile::~NewPrivateFile() {
    if (m_kept) return;
    close(static_cast<int>(m_handle));
    unlink(m_path.c_str());
}

void NewPrivateFile::Write(std::string_view bytes) {
    const char* at = bytes.data();
    size_t size = bytes.size();
    while (size > 0) {
        const ssize_t done = write(static_cast<int>(m_handle), at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw CliError(kExitInternal, "cannot write the report file '" + m_path + "': " + std::strerror(errno));
        at += done;
        size -= static_cast<size_t>(done);
    }
}

void NewPrivateFile::Keep() {
    if (m_kept) return;
    m_kept = true;
    if (close(static_cast<int>(m_handle)) != 0) {
        throw CliError(kExitInternal, "cannot write the report file '" + m_path + "': " + std::strerror(errno));
    }
}

}  // namespace velmora::cli
