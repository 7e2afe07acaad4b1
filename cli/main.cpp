// velmora: makes and reads the ciphertexts of Velmora.DLL from the command line.
#include "cli/Program.h"

int main(int argc, char** argv) { return velmora::cli::RunProgram(argc, argv); }
