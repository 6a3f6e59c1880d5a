// The `plan` command: says what a run of a bundle would do, with the run's
// own flags, without running a node or calling anything: the nodes in the
// order the runner reaches them, which ones the prior-outputs pool would
// serve, where routers may branch, and upper bounds of model calls, tokens
// and cost.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "plan": the bundle path, then
// any flags of `run` (those that only matter while running are accepted
// and have no effect) and "--format table|json" (default table). The plan
// goes to standard output; a bad flag, a bundle that does not load or
// validate, or an unreadable seed or snapshot file is reported on standard
// error as `run` reports it, with status 1.
int CmdPlan(const std::vector<std::string>& args);

}  // namespace norvale::cli
