// Runner: one flow execution's walk over its nodes, shared by the node
// executors of this folder. A runner owns its ExecutionContext, frontier and
// visited set and runs its nodes one after another on the calling task;
// parallel branches and concurrent map items get child runners of their own.
// The bundle, registry and provider are borrowed and must outlive it; the
// tracer travels with the run context.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "engine/flow.h"
#include "exec/state.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"
#include "trace/trace.h"

namespace norvale::runstate {
class PriorOutputs;
}

namespace norvale::engine {

// node name -> the single node that follows it.
using NextMap = std::map<std::string, std::string, std::less<>>;

// For each edge in order, from -> to; a later edge from the same node wins.
NextMap BuildNextMap(const std::vector<bundle::Edge>& edges);

// What ExecuteNode hands back: the stored output and the router's choice.
struct NodeResult {
  Value output;
  std::string goto_target;  // empty: follow the node's edge
};

// One node as an executor sees it.
struct NodeCall {
  const std::string& name;  // the node's name in the flow
  const bundle::Node& node;
  // The node's inputs, resolved once for this execution (the fingerprint
  // hashed these very values), or why they could not be: an executor that
  // reads inputs reports the error where it reads them.
  const Result<Object>& inputs;
};

// What every runner of one run shares. Borrowed parts must outlive the run.
struct RunShared {
  const bundle::Bundle& b;
  const tools::Registry& registry;
  llm::LLMProvider* provider;    // may be null when no node calls a model
  runstate::PriorOutputs* pool;  // may be null: no reuse, no banking
  std::vector<std::string> advisory;
  runstate::ItemJournal* journal = nullptr;  // may be null: items are neither recorded nor skipped
  std::string run_id;                        // the run's, also for runners that carry none
  OutputCheck output_check;                  // for every prompt node of the run
};

// The item journal of one execution of a map or loop node: hands back the
// items an interrupted run of it finished, and records those this run
// finishes. Inactive when the run keeps no journal or the items have no
// JSON form: every item runs and nothing is recorded. Safe for concurrent
// use by the items of a concurrent map.
class ItemRecords {
 public:
  ItemRecords() = default;
  ItemRecords(runstate::ItemJournal* journal, std::string key)
      : journal_(journal), key_(std::move(key)) {}

  // The recorded output of item `index`, when it was finished before.
  std::optional<Value> Finished(size_t index) const;
  // Records that item `index` produced `output`.
  Result<void> Record(size_t index, const Value& output) const;

 private:
  runstate::ItemJournal* journal_ = nullptr;  // null: inactive
  std::string key_;
};

// Hands a prompt node's state to the checkpoint from inside its tool loop.
using MidLoopCheckpoint = std::function<Result<void>(const runstate::NodeSnapshot& active)>;

class Runner {
 public:
  Runner(std::shared_ptr<const RunShared> shared, const bundle::Flow& flow,
         exec::ExecutionContext exec_ctx, std::shared_ptr<const NextMap> next_map,
         std::string run_id, int depth);

  // A runner for a parallel branch or a concurrent map item: same flow,
  // depth and shared parts, over `exec_ctx`, without a run id, checkpoint
  // hook or pending loop state.
  Runner Child(exec::ExecutionContext exec_ctx) const;
  // A runner for a subflow node's `flow`: one level deeper, same run id and
  // shared parts, over `exec_ctx`, following `flow`'s own edges.
  Runner Subflow(const bundle::Flow& flow, exec::ExecutionContext exec_ctx) const;

  // Walks `frontier` (front first), starting each node at most once per
  // `visited`. With opts->checkpoint, hands out a snapshot after every node
  // and lets prompt nodes checkpoint from inside their tool loop. Returns
  // the stop-after sentinel (see IsStopAfter) when the run reached opts->to.
  // `opts` may be null.
  Result<void> RunFrontier(const RunContext& ctx, std::deque<std::string> frontier,
                           std::set<std::string>& visited, const RunOptions* opts);

  // Runs one node of this runner's flow with all bookkeeping: fingerprint,
  // events, reuse from the pool, error policy, banking, storing the output.
  Result<NodeResult> ExecuteNode(const RunContext& ctx, const std::string& name);

  // The prompt node executor: hands the node its saved loop state when a
  // resumed run left it one, and the mid-loop checkpoint hook when set.
  Result<Value> ExecutePrompt(const RunContext& ctx, const NodeCall& call);

  // A snapshot of this runner's state with `visited` (sorted) and `frontier`.
  runstate::Snapshot BuildSnapshot(const std::set<std::string>& visited,
                                   const std::deque<std::string>& frontier) const;

  // Makes the next prompt node named `active.node_name` resume its tool loop.
  void SetPendingLoopSeed(runstate::NodeSnapshot active) { pending_loop_seed_ = std::move(active); }

  // Switches the mid-loop checkpoint off until the returned guard goes away:
  // the body runs of loops and one-after-another maps do not checkpoint from
  // inside.
  class [[nodiscard]] MidLoopPause {
   public:
    explicit MidLoopPause(Runner& r) : r_(r), saved_(std::exchange(r.mid_loop_checkpoint_, {})) {}
    ~MidLoopPause() { r_.mid_loop_checkpoint_ = std::move(saved_); }
    MidLoopPause(const MidLoopPause&) = delete;
    MidLoopPause& operator=(const MidLoopPause&) = delete;

   private:
    Runner& r_;
    MidLoopCheckpoint saved_;
  };
  MidLoopPause PauseMidLoopCheckpoint() { return MidLoopPause(*this); }

  // Marks what runs until the returned guard goes away as item `index` of
  // map or loop node `node`, so that the item journal tells apart the
  // executions of a node nested inside it.
  class [[nodiscard]] ItemScope {
   public:
    ItemScope(Runner& r, std::string_view node, size_t index);
    ~ItemScope() { r_.scope_.resize(size_); }
    ItemScope(const ItemScope&) = delete;
    ItemScope& operator=(const ItemScope&) = delete;

   private:
    Runner& r_;
    size_t size_;
  };
  ItemScope EnterItem(std::string_view node, size_t index) { return ItemScope(*this, node, index); }

  // The item journal of the execution of map or loop node `call` over
  // `items`, running `do_node` with the item bound to `as`.
  ItemRecords ItemsOf(const NodeCall& call, std::string_view as, std::string_view do_node,
                      const Value& items) const;

  exec::ExecutionContext& Context() { return exec_ctx_; }
  const bundle::Bundle& Bundle() const { return shared_->b; }
  const tools::Registry& Registry() const { return shared_->registry; }
  llm::LLMProvider* Provider() const { return shared_->provider; }
  const std::string& RunId() const { return run_id_; }
  int Depth() const { return depth_; }

 private:
  // The node's fingerprint over its resolved `inputs`, or "" when the run
  // has no pool, the node is neither a prompt nor a router, its inputs did
  // not resolve, or its folder's digests failed.
  std::string NodeFingerprint(const std::string& ref, const bundle::Node& node,
                              const Result<Object>& inputs) const;
  // Runs the executor for `call`'s node type under the node's error policy;
  // `skipped` tells whether the output is a skipped node's empty object.
  Result<Value> RunExecutor(const RunContext& ctx, const NodeCall& call, bool* skipped);

  std::shared_ptr<const RunShared> shared_;
  const bundle::Flow& flow_;
  exec::ExecutionContext exec_ctx_;
  std::shared_ptr<const NextMap> next_map_;
  std::string run_id_;
  int depth_;
  std::optional<runstate::NodeSnapshot> pending_loop_seed_;
  MidLoopCheckpoint mid_loop_checkpoint_;  // set only while a node runs under a checkpoint
  // Where this runner's nodes run within the run: the subflow nodes and the
  // map and loop items it is nested in ("" at the top).
  std::string scope_;
};

// How deep subflow nodes may nest; parallel branches and concurrent map
// items keep their parent's depth.
inline constexpr int kMaxSubflowDepth = 32;

// The executors of the node types that run other nodes of the bundle on
// behalf of one node (map.cc, loop.cc, parallel.cc, subflow.cc). Each runs
// `call` on runner `r` and returns the node's output.
Result<Value> ExecuteMap(Runner& r, const RunContext& ctx, const NodeCall& call);
Result<Value> ExecuteLoop(Runner& r, const RunContext& ctx, const NodeCall& call);
Result<Value> ExecuteParallel(Runner& r, const RunContext& ctx, const NodeCall& call);
Result<Value> ExecuteSubflow(Runner& r, const RunContext& ctx, const NodeCall& call);

// True when `err` is (or wraps) the sentinel that ends a run at its To node.
bool IsStopAfter(const Error& err);

// The flow's declared outputs, resolved against `exec_ctx`.
Result<Object> ResolveFlowOutputs(const exec::ExecutionContext& exec_ctx, const bundle::Flow& flow);

}  // namespace norvale::engine
