// The subflow node: runs another flow of the bundle from its entry node on a
// runner one level deeper, with the node's resolved inputs as that flow's
// inputs, and returns the flow's resolved outputs. Partial-run options and
// checkpoints of the run do not reach into it.
#include <set>
#include <string>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/internal/runner.h"
#include "exec/node_inputs.h"
#include "trace/trace.h"

namespace norvale::engine {

Result<Value> ExecuteSubflow(Runner& r, const RunContext& ctx, const NodeCall& call) {
  if (r.Depth() + 1 > kMaxSubflowDepth) {
    return Fail("subflow node: maximum nesting depth " + std::to_string(kMaxSubflowDepth) +
                " exceeded");
  }
  Result<std::string> ref_text = exec::ConfigString(call.node.config, "flow");
  if (!ref_text) return FailWrap("subflow node", std::move(ref_text.error()));
  const std::string& flow_ref = *ref_text;
  bundle::Ref ref = bundle::ParseRef(flow_ref);
  if (!ref.ok) {
    return Fail("subflow node: config.flow " + Quote(flow_ref) + ": must use name@version format");
  }
  auto by_name = r.Bundle().flows.find(ref.name);
  if (by_name == r.Bundle().flows.end()) {
    return Fail("subflow node: flow " + Quote(flow_ref) + " not found in bundle");
  }
  auto by_version = by_name->second.find(ref.version);
  if (by_version == by_name->second.end()) {
    return Fail("subflow node: flow " + Quote(ref.name) + " version " + Quote(ref.version) +
                " not found in bundle");
  }
  const bundle::Flow& flow = by_version->second;
  Result<Object> inputs = exec::ResolveNodeInputs(call.node, r.Context());
  if (!inputs) return FailWrap("subflow node", std::move(inputs.error()));

  Stopwatch watch;
  trace::Emit(trace::TracerFrom(ctx),
              {.event = trace::kSubflowStart, .flow = flow_ref, .node = call.name});
  Runner sub = r.Subflow(flow, exec::ExecutionContext(std::move(*inputs)));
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
