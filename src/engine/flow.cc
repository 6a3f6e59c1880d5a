#include "engine/flow.h"

#include <charconv>

#include "base/clock.h"
#include "base/file.h"
#include "base/quote.h"
#include "engine/error_policy.h"
#include "engine/router.h"
#include "engine/runner.h"
#include "engine/toolcall.h"
#include "exec/node_inputs.h"
#include "exec/path_expr.h"
#include "llm/prompt.h"
#include "trace/trace_payload.h"

namespace norvale::engine {

namespace {

// Ends a run at its To node; never leaves this layer's callers.
constexpr ErrorTag kStopAfterReached{"stop after reached"};

// An executor runs one node of its type and returns the node's output.
using Executor = Result<Value> (*)(Runner& r, const RunContext& ctx, const NodeCall& call);

// The executors by node type. Adding a node type means one file and one row.
const std::map<std::string_view, Executor>& executors() {
  static const std::map<std::string_view, Executor> table = {
      {"tool_call",
       [](Runner& r, const RunContext& ctx, const NodeCall& call) {
         return ExecuteToolCall(ctx, r.context(), r.registry(), call.node);
       }},
      {"router",
       [](Runner& r, const RunContext& ctx, const NodeCall& call) {
         return ExecuteRouter(ctx, call.name, call.node_dir, r.context(), r.provider(), call.node);
       }},
      {"prompt",
       [](Runner& r, const RunContext& ctx, const NodeCall& call) {
         return llm::ExecutePrompt(ctx, call.node_dir, r.context(), r.provider(), &r.registry(),
                                   /*saved=*/nullptr, call.node, llm::LoopCheckpoint());
       }},
      {"map", executeMap},
      {"loop", executeLoop},
      {"parallel", executeParallel},
      {"subflow", executeSubflow},
  };
  return table;
}

Object outputObject(const Value& v) {
  const Object* o = v.IfObject();
  return o ? *o : Object();
}

// Finds the entry flow of the manifest.
Result<const bundle::Flow*> entryFlow(const bundle::Bundle& b) {
  const std::string& entry = b.Manifest.Entry;
  bundle::Ref ref = bundle::ParseRef(entry);
  if (!ref.ok) return Fail("manifest.entry " + Quote(entry) + ": invalid name@version format");
  auto byName = b.Flows.find(ref.name);
  if (byName == b.Flows.end()) return Fail("flow " + Quote(ref.name) + " not found in bundle");
  auto byVersion = byName->second.find(ref.version);
  if (byVersion == byName->second.end()) {
    return Fail("flow " + Quote(ref.name) + " version " + Quote(ref.version) +
                " not found in bundle");
  }
  return &byVersion->second;
}

}  // namespace

NextMap buildNextMap(const std::vector<bundle::Edge>& edges) {
  NextMap next;
  for (const bundle::Edge& e : edges) next.insert_or_assign(e.From, e.To);
  return next;
}

bool IsStopAfter(const Error& err) { return err.Is(kStopAfterReached); }

std::string generateRunID() {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(UnixNanos()), 16);
  return std::string(buf, end);
}

Runner::Runner(const bundle::Bundle& b, const bundle::Flow& flow, exec::ExecutionContext exec_ctx,
               const exec::Registry& registry, llm::LLMProvider* provider,
               std::shared_ptr<const NextMap> next_map, trace::Tracer* tracer, std::string run_id,
               int depth)
    : b_(b),
      flow_(flow),
      exec_ctx_(std::move(exec_ctx)),
      registry_(registry),
      provider_(provider),
      next_map_(std::move(next_map)),
      tracer_(tracer),
      run_id_(std::move(run_id)),
      depth_(depth) {}

Runner Runner::Child(exec::ExecutionContext exec_ctx) const {
  return Runner(b_, flow_, std::move(exec_ctx), registry_, provider_, next_map_, tracer_, "",
                depth_);
}

Runner Runner::Subflow(const bundle::Flow& flow, exec::ExecutionContext exec_ctx) const {
  return Runner(b_, flow, std::move(exec_ctx), registry_, provider_,
                std::make_shared<const NextMap>(buildNextMap(flow.Edges)), tracer_, run_id_,
                depth_ + 1);
}

Result<void> Runner::runFrontier(const RunContext& ctx, std::deque<std::string> frontier,
                                 std::set<std::string>& visited, const RunOptions* opts) {
  while (!frontier.empty()) {
    std::string name = std::move(frontier.front());
    frontier.pop_front();
    if (!visited.insert(name).second) continue;

    Result<NodeResult> done = executeNode(ctx, name);
    if (!done) return FailWrap("node " + Quote(name), std::move(done.error()));

    if (opts != nullptr && !opts->To.empty() && opts->To == name) {
      return Fail(Error::New("stop after reached", &kStopAfterReached));
    }

    if (!done->goto_target.empty()) {
      frontier.push_back(std::move(done->goto_target));
    } else if (auto next = next_map_->find(name); next != next_map_->end()) {
      frontier.push_back(next->second);
    }
  }
  return {};
}

Result<NodeResult> Runner::executeNode(const RunContext& ctx, const std::string& name) {
  auto entry = flow_.Nodes.find(name);
  if (entry == flow_.Nodes.end()) return Fail("node " + Quote(name) + " not found in flow");
  const std::string& ref_text = entry->second;
  bundle::Ref ref = bundle::ParseRef(ref_text);
  if (!ref.ok) return Fail("node " + Quote(name) + ": invalid ref " + Quote(ref_text));
  const bundle::Node* node = b_.FindNode(ref_text);
  if (node == nullptr) {
    return Fail("node " + Quote(name) + ": " + Quote(ref_text) + " not found in bundle");
  }

  const std::string node_dir =
      JoinPath(JoinPath(JoinPath(b_.Path, "nodes"), ref.name), ref.version);
  exec_ctx_.SetCurrentNode(name);
  Stopwatch watch;

  if (tracer_ != nullptr) {
    trace::Emit(tracer_, {.Event = trace::kNodeStart,
                          .Node = name,
                          .NodeType = node->Type,
                          .Inputs = exec::traceNodeInputs(*node, exec_ctx_).value_or(Object()),
                          .RunID = run_id_});
  }

  auto executor = executors().find(node->Type);
  const NodeCall call{name, *node, node_dir};
  Result<Value> out = ApplyErrorPolicy(
      ctx, name,
      [&]() -> Result<Value> {
        if (executor == executors().end()) {
          return Fail("unknown node type " + Quote(node->Type));
        }
        return executor->second(*this, ctx, call);
      },
      *node);
  if (!out) {
    trace::Emit(tracer_, {.Event = trace::kNodeError,
                          .Node = name,
                          .Error = out.error().message(),
                          .RunID = run_id_});
    return Fail(std::move(out.error()));
  }

  NodeResult result{std::move(*out), ""};
  if (node->Type == "router") {
    if (const Object* o = result.output.IfObject()) {
      if (const Value* target = o->Find("_goto"); target != nullptr && target->is_string()) {
        result.goto_target = target->AsString();
        Object rest = *o;
        rest.Erase("_goto");
        result.output = Value::FromObject(std::move(rest));
      }
    }
  }

  if (tracer_ != nullptr) {
    Object traced = node->Type == "tool_call"
                        ? trace::sanitizeOutputForTrace(outputObject(result.output))
                        : outputObject(result.output);
    trace::Emit(tracer_, {.Event = trace::kNodeDone,
                          .Node = name,
                          .NodeType = node->Type,
                          .Output = std::move(traced),
                          .DurationMS = watch.ElapsedMillis(),
                          .RunID = run_id_});
  }

  exec_ctx_.SetNodeOutput(name, result.output);
  return result;
}

Result<Object> resolveFlowOutputs(const exec::ExecutionContext& exec_ctx,
                                  const bundle::Flow& flow) {
  std::vector<Object::Entry> entries;
  entries.reserve(flow.Outputs.size());
  for (const auto& [name, binding] : flow.Outputs) {
    Value value;
    if (binding.FromAny) {
      for (const std::string& path : *binding.FromAny) {
        Result<Value> v = exec::Resolve(exec_ctx, path);
        if (!v) return FailWrap("flow output " + Quote(name), std::move(v.error()));
        if (!v->is_null()) {
          value = std::move(*v);
          break;
        }
      }
    } else {
      Result<Value> v = exec::Resolve(exec_ctx, binding.From);
      if (!v) return FailWrap("flow output " + Quote(name), std::move(v.error()));
      value = std::move(*v);
    }
    entries.emplace_back(name, std::move(value));
  }
  return Object::FromEntries(std::move(entries));
}

Result<Object> RunFlow(const RunContext& ctx, const bundle::Bundle& b, Object& inputs,
                       const exec::Registry& registry, llm::LLMProvider* provider,
                       const RunOptions* opts) {
  Result<const bundle::Flow*> flow = entryFlow(b);
  if (!flow) return Fail(std::move(flow.error()));

  std::string run_id = opts != nullptr && !opts->RunID.empty() ? opts->RunID : generateRunID();
  exec::coerceDeclaredInputs(inputs, (*flow)->Inputs);

  trace::Tracer* tracer = trace::tracerFrom(ctx);
  Stopwatch watch;
  trace::Emit(tracer, {.Event = trace::kFlowStart,
                       .Flow = b.Manifest.Entry,
                       .Bundle = b.Manifest.Name,
                       .Inputs = trace::sanitizeInputMapForTrace(inputs),
                       .RunID = run_id});

  exec::ExecutionContext exec_ctx(inputs);
  if (opts != nullptr) {
    for (const auto& [name, output] : opts->SeedOutputs) exec_ctx.SetNodeOutput(name, output);
  }
  Runner runner(b, **flow, std::move(exec_ctx), registry, provider,
                std::make_shared<const NextMap>(buildNextMap((*flow)->Edges)), tracer, run_id, 0);

  std::string start = opts != nullptr && !opts->From.empty() ? opts->From : (*flow)->Entry;
  std::set<std::string> visited;
  Result<void> walked = runner.runFrontier(ctx, {start}, visited, opts);

  auto failed = [&](Error err) -> Result<Object> {
    trace::Emit(tracer, {.Event = trace::kFlowError,
                         .Bundle = b.Manifest.Name,
                         .Error = err.message(),
                         .DurationMS = watch.ElapsedMillis(),
                         .RunID = run_id});
    return Fail(std::move(err));
  };
  auto done = [&]() {
    trace::Emit(tracer, {.Event = trace::kFlowDone,
                         .Flow = b.Manifest.Entry,
                         .Bundle = b.Manifest.Name,
                         .DurationMS = watch.ElapsedMillis(),
                         .RunID = run_id});
  };

  if (!walked) {
    if (!IsStopAfter(walked.error())) return failed(std::move(walked.error()));
    done();
    return runner.context().AllNodeOutputs();
  }
  Result<Object> outputs = resolveFlowOutputs(runner.context(), **flow);
  if (!outputs) return failed(std::move(outputs.error()));
  done();
  return outputs;
}

}  // namespace norvale::engine
