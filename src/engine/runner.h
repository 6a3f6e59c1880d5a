// Runner: one flow execution's walk over its nodes, shared by the node
// executors of this folder. A runner owns its ExecutionContext, frontier and
// visited set and runs its nodes one after another on the calling task;
// parallel branches and concurrent map items get child runners of their own.
// The bundle, registry, provider and tracer are borrowed and must outlive it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "engine/flow.h"
#include "exec/state.h"
#include "exec/tools.h"
#include "trace/trace.h"

namespace norvale::engine {

// node name -> the single node that follows it.
using NextMap = std::map<std::string, std::string, std::less<>>;

// For each edge in order, from -> to; a later edge from the same node wins.
NextMap buildNextMap(const std::vector<bundle::Edge>& edges);

// What executeNode hands back: the stored output and the router's choice.
struct NodeResult {
  Value output;
  std::string goto_target;  // empty: follow the node's edge
};

// One node as an executor sees it.
struct NodeCall {
  const std::string& name;  // the node's name in the flow
  const bundle::Node& node;
  const std::string& node_dir;  // <bundle>/nodes/<name>/<version>
};

class Runner {
 public:
  Runner(const bundle::Bundle& b, const bundle::Flow& flow, exec::ExecutionContext exec_ctx,
         const exec::Registry& registry, llm::LLMProvider* provider,
         std::shared_ptr<const NextMap> next_map, trace::Tracer* tracer, std::string run_id,
         int depth);

  // A runner for a parallel branch or a concurrent map item: same flow,
  // depth and shared parts, over `exec_ctx`, without a run id.
  Runner Child(exec::ExecutionContext exec_ctx) const;
  // A runner for a subflow node's `flow`: one level deeper, same run id and
  // shared parts, over `exec_ctx`, following `flow`'s own edges.
  Runner Subflow(const bundle::Flow& flow, exec::ExecutionContext exec_ctx) const;

  // Walks `frontier` (front first), starting each node at most once per
  // `visited`. Returns the stop-after sentinel (see IsStopAfter) when the
  // run reached opts->To. `opts` may be null.
  Result<void> runFrontier(const RunContext& ctx, std::deque<std::string> frontier,
                           std::set<std::string>& visited, const RunOptions* opts);

  // Runs one node of this runner's flow with all bookkeeping: events, error
  // policy, storing the output.
  Result<NodeResult> executeNode(const RunContext& ctx, const std::string& name);

  exec::ExecutionContext& context() { return exec_ctx_; }
  const bundle::Bundle& bundle() const { return b_; }
  const bundle::Flow& flow() const { return flow_; }
  const exec::Registry& registry() const { return registry_; }
  llm::LLMProvider* provider() const { return provider_; }
  trace::Tracer* tracer() const { return tracer_; }
  const std::string& runID() const { return run_id_; }
  int depth() const { return depth_; }

 private:
  const bundle::Bundle& b_;
  const bundle::Flow& flow_;
  exec::ExecutionContext exec_ctx_;
  const exec::Registry& registry_;
  llm::LLMProvider* provider_;
  std::shared_ptr<const NextMap> next_map_;
  trace::Tracer* tracer_;
  std::string run_id_;
  int depth_;
};

// How deep subflow nodes may nest; parallel branches and concurrent map
// items keep their parent's depth.
inline constexpr int kMaxSubflowDepth = 32;

// The executors of the node types that run other nodes of the bundle on
// behalf of one node (map.cc, loop.cc, parallel.cc, subflow.cc). Each runs
// `call` on runner `r` and returns the node's output.
Result<Value> executeMap(Runner& r, const RunContext& ctx, const NodeCall& call);
Result<Value> executeLoop(Runner& r, const RunContext& ctx, const NodeCall& call);
Result<Value> executeParallel(Runner& r, const RunContext& ctx, const NodeCall& call);
Result<Value> executeSubflow(Runner& r, const RunContext& ctx, const NodeCall& call);

// True when `err` is (or wraps) the sentinel that ends a run at its To node.
bool IsStopAfter(const Error& err);

// The flow's declared outputs, resolved against `exec_ctx`.
Result<Object> resolveFlowOutputs(const exec::ExecutionContext& exec_ctx, const bundle::Flow& flow);

}  // namespace norvale::engine
