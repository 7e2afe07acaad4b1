/*
 * Describes the running process as three blank-separated words, and later decides from such a
 * string whether that process still exists. ThisRun builds the string from HostName, ThisPid and
 * StartOf; StateOf splits it with Field and asks StartOf again about the same pid. Gone is the
 * answer only when the start read now differs from the recorded one. What cannot be compared
 * counts as Alive, so that a claim is not taken from a run that may still be working.
 */
#include "rekey/RunHolder.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora::rekey {

namespace {

// Field splits a holder at blanks, so blanks and characters outside printable ASCII become '_':
// "my host" gives "my_host". StateOf compares this result with the name in an older holder, so a
// changed mapping would make this machine look like another one.
std::string HostName() {
#ifdef _WIN32
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return "unknown";
    std::string out;
    for (DWORD i = 0; i < size; ++i) out += name[i] < 0x80 && name[i] > 0x20 ? static_cast<char>(name[i]) : '_';
    return out;
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    std::string out;
    for (const char* c = name; *c; ++c) out += *c > 0x20 && *c < 0x7F ? *c : '_';
    return out;
#endif
}

#ifdef _WIN32
// The creation time as one 64-bit number, or empty when the process cannot be opened or has ended.
// An ended process can still be opened while someone holds a handle to it, hence the test of the
// exit code.
std::string StartOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::string();
    FILETIME created, exited, kernel, user;
    std::string out;
    DWORD code = 0;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) && GetExitCodeProcess(process, &code) &&
        code == STILL_ACTIVE) {
        const unsigned long long ticks = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        out = std::to_string(ticks);
    }
    CloseHandle(process);
    return out;
}
#else
// The process's start in clock ticks after boot (field 22 of /proc/PID/stat), and the boot's
// identity, so that a pid reused after a restart is not taken for the holder.
std::string StartOf(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::string();
    const size_t close = line.rfind(')');  // the name in parentheses may hold spaces
    if (close == std::string::npos) return std::string();
    // Skips ") ", so that the first word read is the state, field 3; the loop below therefore
    // counts from 4.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    char state = 0;
    fields >> state;
    if (state == 'Z' || state == 'X') return std::string();  // ended, not yet reaped
    for (int i = 4; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            std::ifstream boot("/proc/sys/kernel/random/boot_id");
            std::string id;
            std::getline(boot, id);
            return field + "@" + id;
        }
    }
    return std::string();
}
#endif

long ThisPid() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

std::string Field(const std::string& holder, int which) {
    std::istringstream in(holder);
    std::string field;
    for (int i = 0; i <= which; ++i)
        if (!(in >> field)) return std::string();
    return field;
}

}  // namespace

RunHolder ThisRun() {
    RunHolder run;
    std::random_device random;
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        // Each draw is padded to 8 digits, so four draws give 32 whatever their values.
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        run.claim += hex;
    }
    const long pid = ThisPid();
    std::string start = StartOf(pid);
    // A word must stand in the third place; StateOf reads "unknown" as Alive.
    if (start.empty()) start = "unknown";
    run.holder = HostName() + " " + std::to_string(pid) + " " + start;
    return run;
}

HolderState StateOf(const std::string& holder) {
    if (Field(holder, 0) != HostName()) return HolderState::Alive;
    const std::string pid = Field(holder, 1), start = Field(holder, 2);
    if (pid.empty() || start.empty() || start == "unknown") return HolderState::Alive;
    long number = 0;
    try {
        number = std::stol(pid);
    } catch (const std::exception&) {
        // The pid is no number, or does not fit a long.
        return HolderState::Alive;
    }
#ifdef _WIN32
    const std::string now = StartOf(static_cast<DWORD>(number));
#else
    const std::string now = StartOf(number);
#endif
    // An ended process gives an empty start, which differs from the recorded one just as the start
    // of a reused pid does.
    return now == start ? HolderState::Alive : HolderState::Gone;
}

std::string HolderHost(const std::string& holder) { return Field(holder, 0); }
std::string HolderProcess(const std::string& holder) { return Field(holder, 1); }

std::string NowUtc() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

}  // namespace velmora::rekey
