// The default code page on Windows: the system's ANSI code page, the one the component
// converts through (65001 on a machine set to use UTF-8 for worldwide language support).
#include "cli/Platform.h"

#include <windows.h>

namespace velmora::cli {

uint32_t DefaultCodePage() { return GetACP(); }

}  // namespace velmora::cli
