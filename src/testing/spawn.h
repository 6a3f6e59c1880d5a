// Test support: runs a program as a child process with its own standard
// streams and collects what it wrote, for tests that check a command's exit
// status, standard output and standard error byte for byte.
// Safe to call from several threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::testing {

struct CommandResult {
  // The exit status; -N when the child was killed by signal N, 127 when the
  // program could not be started (the reason is then in `err`).
  int exit_code = -1;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments
// argv[1..], this process's environment with `env_overrides` set on top, and
// `stdin_text` as its standard input (then closed). Waits for the child to
// end. All three pipes are served together, so a child that writes a lot
// before reading its input cannot deadlock the call.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env_overrides = {},
                         std::string_view stdin_text = "");

// RunCommand on the norvale binary of this build. The files a `run` wrote
// (its trace, SDK mode's events, meta.json and output.json) are held to the
// published schemas: each problem is a test failure.
CommandResult RunNorvale(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env_overrides = {},
                         std::string_view stdin_text = "");

}  // namespace norvale::testing
