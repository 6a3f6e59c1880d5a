// The `lint` command: loads a bundle and reports, before anything runs,
// validate's problems and every node settings problem a run would meet.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "lint"; only the first is used.
// Problems go to standard error: "<n> lint error(s):" and one "  - <error>"
// line each, then one "warning: <warning>" line per warning. Without errors
// the success line "bundle <name quoted> passes lint" goes to standard
// output. Returns 1 on any error (warnings alone give 0).
int CmdLint(const std::vector<std::string>& args);

}  // namespace norvale::cli
