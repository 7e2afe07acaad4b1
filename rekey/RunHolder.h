// Who holds a run: a claim token of the run's own, and the process that holds it, written
// as "HOST PID START" (START: the process's start time as the system counts it), so that a
// later run on the same machine can tell that the holder has gone (killed, or the machine
// restarted) and take its claim over without being told to.
#pragma once

#include <string>

namespace velmora::rekey {

struct RunHolder {
    std::string claim;   // 32 hex digits, new for every run
    std::string holder;  // "HOST PID START"
};

// This process as a holder, with a new claim token.
RunHolder ThisRun();

enum class HolderState {
    Alive,    // on this machine and still running, or on another machine (it cannot be told)
    Gone,     // on this machine and no longer running
};

HolderState StateOf(const std::string& holder);

// The host name part of a holder, for messages.
std::string HolderHost(const std::string& holder);
std::string HolderProcess(const std::string& holder);

// The time now in UTC, "2026-12-25 10:02:11 UTC".
std::string NowUtc();

}  // namespace velmora::rekey
