// Lint: every problem of a bundle that a run would meet, found before
// anything runs. Validate's problems come first, then each node's settings
// problems as the node's executor would report them, then the references
// a node's settings make that lead nowhere.
#pragma once

#include <vector>

#include "base/error.h"
#include "bundle/bundle.h"

namespace norvale::bundle {

struct LintReport {
  // Validate's errors, then per flow (in ascending name and version order)
  // and node id: the node's on_error and settings problems, models of an
  // unknown provider, and do, goto and branch nodes missing from the flow.
  std::vector<Error> errors;
  // Tools named by a node that have no signature in the bundle: a tool
  // registered for the run alone may still serve them.
  std::vector<Error> warnings;
};

// Lines read "flows/<name>/<version>/node:<id>: <problem>", as Validate's
// node lines do. A node record used by several flow nodes is reported for
// each of them; records no flow uses are not checked.
LintReport Lint(const Bundle& b);

}  // namespace norvale::bundle
