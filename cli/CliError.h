// The command's failures: a one-line message for the user and the exit status.
//
// Every failure the user can act on is a CliError; main prints "velmora: " and the
// message on standard error and exits with the status. Messages never contain key bytes.
#pragma once

#include <stdexcept>
#include <string>

#include "rekey/RekeyError.h"

namespace velmora::cli {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitInternal = 1,  // an unexpected failure: memory, output, the system
    kExitBadInput = 2,  // bad usage, or a text or ciphertext the command cannot take
    kExitKeyProblem = 3,
    kExitKeyTooOpen = 4,  // key check: broad groups can read the key setting, or its list is inherited
    kExitRowsLeft = 5,    // scan and rekey: values that do not decrypt plausibly, or rows left alone
    kExitNotText = 5,     // decrypt: the same outcome for one value (too long; --strict: not text)
    kExitBusy = 6,        // rekey: another run holds the table's column
    kExitShareWalked = 7, // rekey --parts, --join: this process walked its share; another one closes the run
};

class CliError : public std::runtime_error {
public:
    CliError(int status, const std::string& message) : std::runtime_error(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

// The exit status of a failure of scanning or re-keying.
inline int ExitStatusOf(rekey::RekeyFault fault) {
    switch (fault) {
        case rekey::RekeyFault::BadInput:
            return kExitBadInput;
        case rekey::RekeyFault::RowsLeft:
            return kExitRowsLeft;
        case rekey::RekeyFault::Busy:
            return kExitBusy;
        case rekey::RekeyFault::Database:
        case rekey::RekeyFault::Internal:
            break;
    }
    return kExitInternal;
}

inline CliError UsageError(const std::string& message) {
    return CliError(kExitBadInput, message + "; see 'velmora --help'");
}

}  // namespace velmora::cli
