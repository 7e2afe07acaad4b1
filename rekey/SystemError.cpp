/*
 * Turns the calling thread's last system error into text, so call it before another call replaces
 * that error.
 */
#include "rekey/SystemError.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace velmora::rekey {

#ifdef _WIN32
std::string LastSystemError() { return "system error " + std::to_string(GetLastError()); }
#else
std::string LastSystemError() { return std::strerror(errno); }
#endif

}  // namespace velmora::rekey
