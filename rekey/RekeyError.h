// The failures of scanning and re-keying: what went wrong, in one line for the user, and
// which kind of failure it is (the command turns the kind into its exit status). Messages
// never hold key bytes or deciphered text.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora::rekey {

enum class RekeyFault {
    BadInput,  // input, a table or a column that cannot be taken as it is; nothing was written
    RowsLeft,  // values that do not decrypt plausibly, or rows that were left alone
    Busy,      // another run holds the table's column
    Database,  // the database refused or failed; whole batches are done or undone
    Internal,  // a check of our own failed
};

class RekeyError : public std::runtime_error {
public:
    RekeyError(RekeyFault fault, const std::string& message) : std::runtime_error(message), m_fault(fault) {}
    RekeyFault fault() const { return m_fault; }

private:
    RekeyFault m_fault;
};

}  // namespace velmora::rekey
