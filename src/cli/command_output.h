// What the commands that load one bundle and answer with one line share:
// reading the bundle argument and writing the result line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"

namespace norvale::cli {

// Loads the bundle named by the first of `args`. Without one, prints
// "usage: norvale <command> <bundle-path>"; when it does not load, prints
// "error loading bundle: <reason>". Both go to standard error, and the
// caller exits with status 1 on nullopt.
std::optional<bundle::Bundle> LoadBundleArgument(const std::vector<std::string>& args,
                                                 std::string_view command);

// Loads the bundle at `path` and validates it, as the commands that run or
// plan it do. On failure prints "error loading bundle: <reason>" or
// "N validation error(s):" with one "  - <error>" line each to standard
// error, and the caller exits with status 1 on nullopt.
std::optional<bundle::Bundle> LoadValidBundle(const std::string& path);

// Lint's report of `errors`: "N lint error(s):" and one "  - <error>" line
// each; empty when there are none.
std::string LintErrorLines(const std::vector<Error>& errors);

// Whether the loaded, valid bundle `b` passes lint. When it does not, its
// lint errors go to standard error as `lint` prints them, and the caller
// exits with status 1: the commands that run many calls unattended (batch,
// submit, test) refuse such a bundle before paying for any.
bool PassesLint(const bundle::Bundle& b);

// Prints a result line to standard output and returns the exit status. A
// line that cannot be written (a full disk, a reader gone) is an error,
// never a silent success.
int PrintResult(std::string_view line);

}  // namespace norvale::cli
