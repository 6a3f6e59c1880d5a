// The program's entry point: dispatches on the command word.
#pragma once

namespace norvale::cli {

// Runs the command named by argv[1] and returns the process exit status
// (0 or 1).
int Main(int argc, char** argv);

}  // namespace norvale::cli
