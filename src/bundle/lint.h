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
  // and node id: paths that name nothing the flow has, name a node that
  // never runs before the reader (or before the flow ends, for the flow's
  // outputs), or read a field the producer's output never has (its
  // output_schema, or what its settings fix); config keys the node's type
  // does not read; the node's on_error and settings problems, models of an
  // unknown provider, and do, goto and branch nodes missing from the flow.
  std::vector<Error> errors;
  // Tools named by a node that have no signature in the bundle: a tool
  // registered for the run alone may still serve them. Flow inputs a flow
  // that declares its inputs does not declare. Nodes that run before the
  // reader on some routes only, where the path then reads null (not for
  // optional inputs and from_any lists, which expect that).
  std::vector<Error> warnings;
};

// Lines read "flows/<name>/<version>/node:<id>: <problem>", as Validate's
// node lines do. A node record used by several flow nodes is reported for
// each of them; records no flow uses are not checked.
LintReport Lint(const Bundle& b);

}  // namespace norvale::bundle
