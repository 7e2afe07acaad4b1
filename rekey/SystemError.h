// The last failed system call's reason in words, for the messages of the files that scanning
// and re-keying read and write: errno's text, or on Windows the system error number.
#pragma once

#include <string>

namespace velmora::rekey {

std::string LastSystemError();

}  // namespace velmora::rekey
