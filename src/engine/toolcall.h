// The tool_call node: calls one registered tool with arguments rendered from
// the node's config.args and its resolved inputs, and reports the call as
// tool_start and tool_done trace events.
#pragma once

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "exec/state.h"
#include "tools/tools.h"

namespace norvale::engine {

// Runs `node` (of type tool_call) with its resolved `inputs` (an error there
// is the node's error) and returns the tool's result unchanged
// (an object, or null). The tool runs under `ctx`, narrowed to the deadline
// of its signature's timeout_seconds when that is above 0. Events go to the
// tracer `ctx` carries, if any; nothing is emitted before the tool is found.
Result<Value> ExecuteToolCall(const RunContext& ctx, const exec::ExecutionContext& exec_ctx,
                              const tools::Registry& registry, const bundle::Node& node,
                              const Result<Object>& inputs);

}  // namespace norvale::engine
