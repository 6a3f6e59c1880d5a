// The `init` command: writes a small bundle to start from, which validates,
// lints and runs as it stands, offline from the recorded cassette of its
// test case.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "init": a folder and optionally
// `--template <name>` (prompt, router, map-agent or refine; default
// prompt). Returns the process exit status.
int CmdInit(const std::vector<std::string>& args);

}  // namespace norvale::cli
