// The `run` command: runs a bundle's entry flow with the given inputs, tools
// and options, and prints the flow's outputs.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "run". Returns the process exit
// status (0 or 1); every failure has been reported on standard error.
int CmdRun(const std::vector<std::string>& args);

}  // namespace norvale::cli
