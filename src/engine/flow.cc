/*
 * Walks a flow graph one node at a time through a queue of node names. RunFlow and RunFlowResume
 * each prepare inputs, an execution context and a start frontier, then hand over to RunTopLevel,
 * which puts the flow's trace events around Runner::RunFrontier. For each name popped, ExecuteNode
 * resolves the inputs, reuses or computes the output and stores it in the execution context;
 * RunFrontier then queues the goto target or the edge's successor. Later nodes and the flow
 * outputs read results from that context, so storing must come before the next step. Reaching To
 * travels up as a tagged error that RunTopLevel turns back into success.
 */
#include "engine/flow.h"

#include <fmt/core.h>

#include <charconv>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/error_policy.h"
#include "engine/internal/runner.h"
#include "engine/router.h"
#include "engine/toolcall.h"
#include "engine/transform.h"
#include "exec/flow_inputs.h"
#include "exec/node_inputs.h"
#include "exec/path_expr.h"
#include "runstate/fingerprint.h"
#include "runstate/item_journal.h"
#include "runstate/prior_outputs.h"
#include "trace/trace_payload.h"

namespace norvale::engine {

namespace {

// Ends a run at its To node; never leaves this layer's callers.
constexpr ErrorTag kStopAfterReached{"stop after reached"};

// An executor runs one node of its type and returns the node's output.
using Executor = Result<Value> (*)(Runner& r, const RunContext& ctx, const NodeCall& call);

// The executors by node type. Adding a node type means one file and one row.
const std::map<std::string_view, Executor>& Executors() {
  // Built on the first call and shared afterwards. The lambdas capture nothing, so they convert to
  // the plain function pointer type while adapting executors whose parameter lists differ.
  static const std::map<std::string_view, Executor> kTable = {
      {"tool_call",
       [](Runner& r, const RunContext& ctx, const NodeCall& call) {
         return ExecuteToolCall(ctx, r.Context(), r.Registry(), call.node, call.inputs);
       }},
      {"router",
       [](Runner& r, const RunContext& ctx, const NodeCall& call) {
         return ExecuteRouter(ctx, call.name, r.Provider(), call.node, call.inputs);
       }},
      {"prompt", [](Runner& r, const RunContext& ctx,
                    const NodeCall& call) { return r.ExecutePrompt(ctx, call); }},
      {"map", ExecuteMap},
      {"loop", ExecuteLoop},
      {"parallel", ExecuteParallel},
      {"subflow", ExecuteSubflow},
      {"transform",
       [](Runner& r, const RunContext&, const NodeCall& call) {
         return ExecuteTransform(r.Context(), call.node, call.inputs);
       }},
  };
  return kTable;
}

// Trace events carry objects, so an output of another kind, such as a string, is traced as an
// empty object. The stored node output is not affected.
Object OutputObject(const Value& v) {
  const Object* o = v.IfObject();
  return o ? *o : Object();
}

// Finds the entry flow of the manifest.
Result<const bundle::Flow*> EntryFlow(const bundle::Bundle& b) {
  const std::string& entry = b.manifest.entry;
  // "main@1" gives name "main" and version "1". The two are looked up in separate steps so that
  // the error can tell an unknown flow from an unknown version.
  bundle::Ref ref = bundle::ParseRef(entry);
  if (!ref.ok) return Fail("manifest.entry " + Quote(entry) + ": invalid name@version format");
  auto by_name = b.flows.find(ref.name);
  if (by_name == b.flows.end()) return Fail("flow " + Quote(ref.name) + " not found in bundle");
  auto by_version = by_name->second.find(ref.version);
  if (by_version == by_name->second.end()) {
    return Fail("flow " + Quote(ref.name) + " version " + Quote(ref.version) +
                " not found in bundle");
  }
  // The pointer reaches into the bundle, so the bundle must stay alive and unchanged while the
  // flow runs.
  return &by_version->second;
}

}  // namespace

// A node has at most one static successor, because a later edge replaces an earlier one from the
// same node: a->b followed by a->c leaves {a: c}. A node without an outgoing edge gets no entry,
// and the walk adds nothing after it.
NextMap BuildNextMap(const std::vector<bundle::Edge>& edges) {
  NextMap next;
  for (const bundle::Edge& e : edges) next.insert_or_assign(e.from, e.to);
  return next;
}

// Tests the error's tag and not its message, so a node failing with the same words is not taken
// for a stop.
bool IsStopAfter(const Error& err) { return err.Is(kStopAfterReached); }

std::string GenerateRunId() {
  // A 64-bit value needs at most 16 hexadecimal digits, so the conversion cannot run out of room
  // and ec needs no test. to_chars writes no terminator, hence the string is built from the range.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(UnixNanos()), 16);
  return std::string(buf, end);
}

// The shared state and the successor map arrive as shared pointers to const, so that child runners
// can use the same instances. Depth is 0 for the top-level runner and grows by one with each
// nested flow.
Runner::Runner(std::shared_ptr<const RunShared> shared, const bundle::Flow& flow,
               exec::ExecutionContext exec_ctx, std::shared_ptr<const NextMap> next_map,
               std::string run_id, int depth)
    : shared_(std::move(shared)),
      flow_(flow),
      exec_ctx_(std::move(exec_ctx)),
      next_map_(std::move(next_map)),
      run_id_(std::move(run_id)),
      depth_(depth) {}

// A child walks the same flow at the same depth and scope, with the execution context it is given.
// Its own run id is empty, while the id of the run stays available in the shared state.
Runner Runner::Child(exec::ExecutionContext exec_ctx) const {
  Runner child(shared_, flow_, std::move(exec_ctx), next_map_, "", depth_);
  child.scope_ = scope_;
  return child;
}

// The nested flow gets a successor map from its own edges but keeps the run id. The scope is the
// path of enclosing subflow nodes: scope "outer>" with current node "inner" becomes
// "outer>inner>". This relies on ExecuteNode having set the current node before the executor runs.
Runner Runner::Subflow(const bundle::Flow& flow, exec::ExecutionContext exec_ctx) const {
  Runner sub(shared_, flow, std::move(exec_ctx),
             std::make_shared<const NextMap>(BuildNextMap(flow.edges)), run_id_, depth_ + 1);
  // The subflow node running now is the one that starts this flow.
  sub.scope_ = scope_ + exec_ctx_.CurrentNode() + ">";
  return sub;
}

Result<void> Runner::RunFrontier(const RunContext& ctx, std::deque<std::string> frontier,
                                 std::set<std::string>& visited, const RunOptions* opts) {
  // Null both when there are no options and when the callback is empty, so one test covers the two
  // cases below. It points into *opts, which must outlive the walk.
  const auto* checkpoint = opts != nullptr && opts->checkpoint ? &opts->checkpoint : nullptr;
  // A snapshot taken between two nodes holds the outputs of every map and
  // loop node that recorded items so far: the journal can let go of them.
  auto save = [&](const runstate::Snapshot& snap) -> Result<void> {
    // The journal is emptied only once the snapshot is saved. In the other order, a failed save
    // would lose items that no snapshot holds yet.
    if (Result<void> saved = (*checkpoint)(snap); !saved) return saved;
    if (shared_->journal != nullptr) return shared_->journal->Reset();
    return {};
  };
  // A checkpoint exists from the start, so that a run stopped inside its
  // first node (by a budget, a signal, a kill) resumes with the map items
  // and tool-loop turns that node finished. A run resumed inside a tool
  // loop keeps the snapshot it has, which holds the loop.
  if (checkpoint != nullptr && !pending_loop_seed_) {
    // Calls the callback directly instead of save, because the journal may still hold items of the
    // node that is about to run again, and no node output contains them yet.
    if (Result<void> saved = (*checkpoint)(BuildSnapshot(visited, frontier)); !saved) {
      return saved;
    }
  }
  while (!frontier.empty()) {
    // An interrupted run starts no further node: the last checkpoint then
    // resumes right here.
    if (std::optional<Error> done = ctx.Err()) return Fail(std::move(*done));
    std::string name = std::move(frontier.front());
    frontier.pop_front();
    // A name counts as visited before its node runs. A repeated name is dropped together with its
    // successors, so the cycle a->c->a ends when a comes up the second time.
    if (!visited.insert(name).second) continue;

    if (checkpoint != nullptr) {
      // A prompt node checkpointing from inside its tool loop leaves a
      // snapshot that runs it again: not visited, first in the frontier.
      mid_loop_checkpoint_ = [this, checkpoint, &visited, &frontier,
                              &name](const runstate::NodeSnapshot& active) -> Result<void> {
        // Works on copies so that the running walk keeps its own state. While b runs with visited
        // {a, b} and an empty frontier, the snapshot says visited {a} and frontier [b]. Left in
        // visited, b would be dropped on resume by the test above.
        std::set<std::string> before = visited;
        before.erase(name);
        std::deque<std::string> again = frontier;
        again.push_front(name);
        runstate::Snapshot snap = BuildSnapshot(before, again);
        snap.active_node = active;
        // The journal is not emptied here: what an unfinished node has recorded is not part of a
        // stored output yet.
        return (*checkpoint)(snap);
      };
    }
    Result<NodeResult> done = ExecuteNode(ctx, name);
    // The callback holds references to this iteration's name and to local state, so it is cleared
    // before the error return and before the next node.
    mid_loop_checkpoint_ = nullptr;
    if (!done) return FailWrap("node " + Quote(name), std::move(done.error()));

    // Tested before a successor is queued. The snapshot saved here has an empty frontier, so
    // resuming it runs no node and goes straight to the flow's declared outputs.
    if (opts != nullptr && !opts->to.empty() && opts->to == name) {
      if (checkpoint != nullptr) {
        if (Result<void> saved = save(BuildSnapshot(visited, {})); !saved) return saved;
      }
      return Fail(Error::New("stop after reached", &kStopAfterReached));
    }

    // A router's target takes precedence over the static edge. With neither, nothing is queued and
    // the walk ends once the frontier is empty.
    if (!done->goto_target.empty()) {
      frontier.push_back(std::move(done->goto_target));
    } else if (auto next = next_map_->find(name); next != next_map_->end()) {
      frontier.push_back(next->second);
    }
    if (checkpoint != nullptr) {
      // Saved after the successor is queued. For a->b, the snapshot after a holds visited {a} and
      // frontier [b]; taken earlier, it would lose b.
      if (Result<void> saved = save(BuildSnapshot(visited, frontier)); !saved) {
        return saved;
      }
    }
  }
  return {};
}

// An empty result means that the output is neither looked up in the pool nor banked. Failed inputs
// give an empty result without a warning, since the executor receives the same failed inputs.
std::string Runner::NodeFingerprint(const std::string& ref, const bundle::Node& node,
                                    const Result<Object>& inputs) const {
  if (shared_->pool == nullptr || (node.type != "prompt" && node.type != "router")) return "";
  if (!inputs) return "";
  // A failure in the node's digests is turned into a fingerprint error, so both kinds end in the
  // one warning below. Neither fails the node, which is then computed as usual.
  Result<std::string> fp =
      node.digests ? runstate::Fingerprint(ref, *node.digests, *inputs, shared_->advisory, node)
                   : Result<std::string>(FailWrap("fingerprint " + ref, node.digests.error()));
  if (!fp) {
    shared_->pool->Warn(fmt::format("prior-outputs: cannot fingerprint {}, computing it: {}\n", ref,
                                    fp.error().Message()));
    return "";
  }
  return *std::move(fp);
}

Result<Value> Runner::RunExecutor(const RunContext& ctx, const NodeCall& call, bool* skipped) {
  auto executor = Executors().find(call.node.type);
  return ApplyErrorPolicy(
      ctx, call.name,
      [&]() -> Result<Value> {
        // An unknown type is reported inside the callback, so it passes through the node's error
        // policy like a failure of the executor itself.
        if (executor == Executors().end()) {
          return Fail("unknown node type " + Quote(call.node.type));
        }
        return executor->second(*this, ctx, call);
      },
      call.node.on_error_policy, skipped);
}

// Goes from node name to ref to definition, for example "a" to "a@1" to the node. Errors in these
// steps return before node_start is emitted, so they appear in no node event.
Result<NodeResult> Runner::ExecuteNode(const RunContext& ctx, const std::string& name) {
  auto entry = flow_.nodes.find(name);
  if (entry == flow_.nodes.end()) return Fail("node " + Quote(name) + " not found in flow");
  const std::string& ref_text = entry->second;
  bundle::Ref ref = bundle::ParseRef(ref_text);
  if (!ref.ok) return Fail("node " + Quote(name) + ": invalid ref " + Quote(ref_text));
  const bundle::Node* node = shared_->b.FindNode(ref_text);
  if (node == nullptr) {
    return Fail("node " + Quote(name) + ": " + Quote(ref_text) + " not found in bundle");
  }

  // Must be set before the executor runs, because Subflow reads the current node to build its
  // scope.
  exec_ctx_.SetCurrentNode(name);
  Stopwatch watch;
  trace::Tracer* tracer = trace::TracerFrom(ctx);
  // Resolved once: the fingerprint and the executor see the same values,
  // and a file input is read once per execution.
  const Result<Object> inputs = exec::ResolveNodeInputs(*node, exec_ctx_);
  const std::string fp = NodeFingerprint(ref_text, *node, inputs);

  if (tracer != nullptr) {
    // If the trace inputs cannot be built, the event carries an empty object, so tracing does not
    // fail the node.
    trace::Emit(tracer, {.event = trace::kNodeStart,
                         .node = name,
                         .node_type = node->type,
                         .inputs = exec::TraceNodeInputs(*node, exec_ctx_).value_or(Object()),
                         .run_id = run_id_,
                         .fingerprint = fp});
  }

  std::optional<Value> reused;
  // A fingerprint that is not empty also proves that the pool is not null, since NodeFingerprint
  // returns an empty one without a pool. The Put below relies on the same rule.
  if (!fp.empty()) reused = shared_->pool->Get(fp);
  const bool was_reused = reused.has_value();

  bool skipped = false;
  Result<Value> out = reused ? Result<Value>(*std::move(reused))
                             : RunExecutor(ctx, NodeCall{name, *node, inputs}, &skipped);
  if (!out) {
    trace::Emit(tracer, {.event = trace::kNodeError,
                         .node = name,
                         .error = out.error().Message(),
                         .run_id = run_id_,
                         .fingerprint = fp});
    return Fail(std::move(out.error()));
  }
  // Bank the output with "_goto" still in it, so a reused router output
  // routes to the same target. A skipped node's empty object stands for a
  // failure: banked, every later run would reuse the failure.
  if (!was_reused && !skipped && !fp.empty()) shared_->pool->Put(fp, *out);

  NodeResult result{std::move(*out), ""};
  // An output {"_goto": "b", "why": 1} gives the target "b" and leaves {"why": 1}. A "_goto" that
  // is not a string stays in the output, and the static edge applies. Target and remaining fields
  // are copied first, because o and target point into the output that is then replaced.
  if (node->type == "router") {
    if (const Object* o = result.output.IfObject()) {
      if (const Value* target = o->Find("_goto"); target != nullptr && target->IsString()) {
        result.goto_target = target->AsString();
        Object rest = *o;
        rest.Erase("_goto");
        result.output = Value::FromObject(std::move(rest));
      }
    }
  }

  if (tracer != nullptr) {
    Object traced = node->type == "tool_call"
                        ? trace::SanitizeOutputForTrace(OutputObject(result.output))
                        : OutputObject(result.output);
    trace::Emit(tracer, {.event = trace::kNodeDone,
                         .node = name,
                         .node_type = node->type,
                         .output = std::move(traced),
                         .duration_ms = watch.ElapsedMillis(),
                         .run_id = run_id_,
                         .reused = was_reused,
                         .fingerprint = fp});
  }

  // Stored after "_goto" is taken out, so later nodes do not see it. Reused outputs and the empty
  // object of a skipped node are stored too, before RunFrontier takes its snapshot.
  exec_ctx_.SetNodeOutput(name, result.output);
  return result;
}

Result<Object> ResolveFlowOutputs(const exec::ExecutionContext& exec_ctx,
                                  const bundle::Flow& flow) {
  std::vector<Object::Entry> entries;
  entries.reserve(flow.outputs.size());
  for (const auto& [name, binding] : flow.outputs) {
    Value value;
    // Takes the first path that resolves to something other than null. If x did not run,
    // [$.x.output.v, $.y.output.v] yields y's value. A path that fails to resolve ends the whole
    // call instead of moving on to the next one; an empty or all-null list leaves the output null.
    if (binding.from_any) {
      for (const std::string& path : *binding.from_any) {
        Result<Value> v = exec::Resolve(exec_ctx, path);
        if (!v) return FailWrap("flow output " + Quote(name), std::move(v.error()));
        if (!v->IsNull()) {
          value = std::move(*v);
          break;
        }
      }
    } else {
      Result<Value> v = exec::Resolve(exec_ctx, binding.from);
      if (!v) return FailWrap("flow output " + Quote(name), std::move(v.error()));
      value = std::move(*v);
    }
    entries.emplace_back(name, std::move(value));
  }
  return Object::FromEntries(std::move(entries));
}

namespace {

// Emits flow_start, walks `frontier` on the run's top-level runner and ends
// the run with flow_done and the flow's outputs (every node output when it
// stopped at To) or with flow_error.
Result<Object> RunTopLevel(const RunContext& ctx, const bundle::Bundle& b, const bundle::Flow& flow,
                           exec::ExecutionContext exec_ctx, const tools::Registry& registry,
                           llm::LLMProvider* provider, const RunOptions* opts,
                           const std::string& run_id, std::deque<std::string> frontier,
                           std::set<std::string> visited,
                           std::optional<runstate::NodeSnapshot> seed) {
  trace::Tracer* tracer = trace::TracerFrom(ctx);
  Stopwatch watch;
  // Reads the inputs now, because exec_ctx is moved into the runner further down.
  trace::Emit(tracer, {.event = trace::kFlowStart,
                       .flow = b.manifest.entry,
                       .bundle = b.manifest.name,
                       .inputs = trace::SanitizeInputMapForTrace(exec_ctx.Inputs()),
                       .run_id = run_id});

  auto shared = std::make_shared<const RunShared>(
      RunShared{.b = b,
                .registry = registry,
                .provider = provider,
                .pool = opts != nullptr ? opts->prior_outputs : nullptr,
                .advisory = opts != nullptr ? opts->advisory : std::vector<std::string>(),
                .journal = opts != nullptr ? opts->item_journal : nullptr,
                .run_id = run_id,
                .output_check = opts != nullptr ? opts->output_check : OutputCheck()});
  Runner runner(std::move(shared), flow, std::move(exec_ctx),
                std::make_shared<const NextMap>(BuildNextMap(flow.edges)), run_id, 0);
  // Set before the walk, since RunFrontier skips its initial checkpoint while a loop seed is
  // pending.
  if (seed) runner.SetPendingLoopSeed(*std::move(seed));
  Result<void> walked = runner.RunFrontier(ctx, std::move(frontier), visited, opts);

  // This and done below are the two ways to close the trace, and each path past the walk calls
  // exactly one of them. A declared output that cannot be resolved ends in flow_error even though
  // the walk itself succeeded.
  auto failed = [&](Error err) -> Result<Object> {
    trace::Emit(tracer, {.event = trace::kFlowError,
                         .bundle = b.manifest.name,
                         .error = err.Message(),
                         .duration_ms = watch.ElapsedMillis(),
                         .run_id = run_id});
    return Fail(std::move(err));
  };
  auto done = [&]() {
    trace::Emit(tracer, {.event = trace::kFlowDone,
                         .flow = b.manifest.entry,
                         .bundle = b.manifest.name,
                         .duration_ms = watch.ElapsedMillis(),
                         .run_id = run_id});
  };

  if (!walked) {
    // On a stop, the declared outputs are not resolved, because they may name nodes that the run
    // did not reach.
    if (!IsStopAfter(walked.error())) return failed(std::move(walked.error()));
    done();
    return runner.Context().AllNodeOutputs();
  }
  Result<Object> outputs = ResolveFlowOutputs(runner.Context(), flow);
  if (!outputs) return failed(std::move(outputs.error()));
  done();
  return outputs;
}

}  // namespace

Result<Object> RunFlow(const RunContext& ctx, const bundle::Bundle& b, Object& inputs,
                       const tools::Registry& registry, llm::LLMProvider* provider,
                       const RunOptions* opts) {
  // A bad entry returns before RunTopLevel, so such a run leaves no flow_start or flow_error.
  Result<const bundle::Flow*> flow = EntryFlow(b);
  if (!flow) return Fail(std::move(flow.error()));

  std::string run_id = opts != nullptr && !opts->run_id.empty() ? opts->run_id : GenerateRunId();
  // Both calls change the caller's object, and both must come before the context is built from it.
  // Defaults are filled in after the conversion and do not pass through it.
  exec::CoerceDeclaredInputs(inputs, (*flow)->inputs);
  exec::ApplyInputDefaults(inputs, **flow);

  exec::ExecutionContext exec_ctx(inputs);
  if (opts != nullptr) {
    // Seeds let a start node in the middle of the flow read outputs of nodes that are not run.
    // They are not marked visited, so a seeded node still runs if the walk reaches it.
    for (const auto& [name, output] : opts->seed_outputs) exec_ctx.SetNodeOutput(name, output);
  }
  std::string start = opts != nullptr && !opts->from.empty() ? opts->from : (*flow)->entry;
  return RunTopLevel(ctx, b, **flow, std::move(exec_ctx), registry, provider, opts, run_id, {start},
                     {}, std::nullopt);
}

Result<Object> RunFlowResume(const RunContext& ctx, const bundle::Bundle& b,
                             const tools::Registry& registry, llm::LLMProvider* provider,
                             const RunOptions* opts, const runstate::Snapshot& snapshot) {
  // Both identity checks come before anything is restored or traced: saved node names and outputs
  // only make sense for the same bundle version and entry flow.
  if (snapshot.bundle_version != b.manifest.bundle_version) {
    return Fail("bundle version mismatch: snapshot=" + Quote(snapshot.bundle_version) +
                " bundle=" + Quote(b.manifest.bundle_version));
  }
  if (snapshot.flow_ref != b.manifest.entry) {
    return Fail("flow ref mismatch: snapshot=" + Quote(snapshot.flow_ref) +
                " bundle=" + Quote(b.manifest.entry));
  }
  Result<const bundle::Flow*> flow = EntryFlow(b);
  if (!flow) return Fail(std::move(flow.error()));

  // A decoded snapshot already holds files and images as values.
  Object inputs = snapshot.inputs;
  // Defaults are not applied again, since RunFlow fills them in before its first snapshot.
  exec::CoerceDeclaredInputs(inputs, (*flow)->inputs);
  exec::ExecutionContext exec_ctx(std::move(inputs));
  for (const auto& [name, output] : snapshot.node_outputs) exec_ctx.SetNodeOutput(name, output);

  std::string run_id = opts != nullptr && !opts->run_id.empty() ? opts->run_id : snapshot.run_id;
  // The frontier keeps its saved order. An active node, when present, becomes the pending loop
  // seed, and its name stands first in the frontier so that the walk begins with it.
  return RunTopLevel(ctx, b, **flow, std::move(exec_ctx), registry, provider, opts, run_id,
                     {snapshot.frontier.begin(), snapshot.frontier.end()},
                     {snapshot.visited.begin(), snapshot.visited.end()}, snapshot.active_node);
}

}  // namespace norvale::engine
