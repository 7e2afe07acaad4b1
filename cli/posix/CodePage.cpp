// The default code page on Linux, which has no ANSI code page of its own: that of
// Western European and American Windows.
#include "cli/Platform.h"

namespace velmora::cli {

uint32_t DefaultCodePage() { return 1252; }

}  // namespace velmora::cli
