// The command's failures: a one-line message for the user and the exit status.
//
// Every failure the user can act on is a CliError; main prints "velmora: " and the
// message on standard error and exits with the status. Messages never contain key bytes.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora::cli {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitInternal = 1,  // an unexpected failure: memory, output, the system
    kExitBadInput = 2,  // bad usage, or a text or ciphertext the command cannot take
    kExitKeyProblem = 3,
    kExitKeyTooOpen = 4,  // key check: broad groups can read the key setting, or its list is inherited
    kExitRowsLeft = 5,    // scan and rekey: values that do not decrypt plausibly, or rows left alone
};

class CliError : public std::runtime_error {
public:
    CliError(int status, const std::string& message) : std::runtime_error(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

inline CliError UsageError(const std::string& message) {
    return CliError(kExitBadInput, message + "; see 'velmora --help'");
}

}  // namespace velmora::cli
