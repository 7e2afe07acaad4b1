// The whole command: parses the arguments, runs the command, and turns every failure
// into one line on standard error ("velmora: ...") and an exit status (see CliError.h).
#pragma once

namespace velmora::cli {

int RunProgram(int argc, char** argv);

}  // namespace velmora::cli
