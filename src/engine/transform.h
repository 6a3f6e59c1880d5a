// The transform node: reshapes data without a tool or a model. Its output is
// the object its config.output describes, each field taken from a path, a
// fixed value or a template filled from the node's inputs; an empty output
// ends a branch. It is never banked in a prior-outputs pool: it costs
// nothing to redo.
#pragma once

#include "base/error.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "exec/state.h"

namespace norvale::engine {

// Runs `node` (of type transform) with its resolved `inputs` (an error there
// is the node's error) against the paths of `exec_ctx`.
Result<Value> ExecuteTransform(const exec::ExecutionContext& exec_ctx, const bundle::Node& node,
                               const Result<Object>& inputs);

}  // namespace norvale::engine
