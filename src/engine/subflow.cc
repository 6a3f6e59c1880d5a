// The subflow node: runs another flow of the bundle from its entry node on a
// runner one level deeper, with the node's resolved inputs as that flow's
// inputs, and returns the flow's resolved outputs. Partial-run options and
// checkpoints of the run do not reach into it.
#include <set>
#include <string>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/internal/runner.h"
#include "trace/trace.h"

namespace norvale::engine {

Result<Value> ExecuteSubflow(Runner& r, const RunContext& ctx, const NodeCall& call) {
  if (r.Depth() + 1 > kMaxSubflowDepth) {
    return Fail("subflow node: maximum nesting depth " + std::to_string(kMaxSubflowDepth) +
                " exceeded");
  }
  Result<const bundle::SubflowSettings*> settings =
      bundle::SettingsAs<bundle::SubflowSettings>(call.node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  const std::string& flow_ref = (*settings)->flow;
  // The settings were checked against the bundle the node was loaded with.
  const bundle::Flow* found = r.Bundle().FindFlow(flow_ref);
  if (found == nullptr) {
    return Fail("subflow node: flow " + Quote(flow_ref) + " not found in bundle");
  }
  const bundle::Flow& flow = *found;
  if (!call.inputs) return FailWrap("subflow node", call.inputs.error());
  Object inputs = *call.inputs;

  Stopwatch watch;
  trace::Emit(trace::TracerFrom(ctx),
              {.event = trace::kSubflowStart, .flow = flow_ref, .node = call.name});
  Runner sub = r.Subflow(flow, exec::ExecutionContext(std::move(inputs)));
  std::set<std::string> visited;
  Result<void> walked = sub.RunFrontier(ctx, {flow.entry}, visited, nullptr);
  if (!walked) return FailWrap("subflow " + Quote(flow_ref), std::move(walked.error()));
  Result<Object> outputs = ResolveFlowOutputs(sub.Context(), flow);
  if (!outputs)
    return FailWrap("subflow " + Quote(flow_ref) + " outputs", std::move(outputs.error()));
  trace::Emit(trace::TracerFrom(ctx), {.event = trace::kSubflowDone,
                                       .flow = flow_ref,
                                       .node = call.name,
                                       .duration_ms = watch.ElapsedMillis()});
  return Value::FromObject(std::move(*outputs));
}

}  // namespace norvale::engine
