// The loop node: a work queue. It runs its do node once per queued item, one
// after another on the runner's own context, and after each item may append
// the array the output holds under "append_from". It stops with an error
// rather than run more than "max_iterations" items in total. With "until",
// it ends as soon as the do node's output meets the condition, and, until
// then, the latest output is the next item once the queue is empty; reaching
// "max_iterations" then ends it without an error. Finished items
// are recorded in the item journal when the run keeps one, and a resumed
// run takes their recorded outputs instead of running them again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/internal/runner.h"
#include "engine/router.h"
#include "exec/path_expr.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

// The array under `key` of a do node's output, when there is a non-empty one.
const Array* Appended(const Value& output, const std::string& key) {
  const Object* o = output.IfObject();
  const Value* v = o != nullptr ? o->Find(key) : nullptr;
  const Array* a = v != nullptr ? v->IfArray() : nullptr;
  return a != nullptr && !a->empty() ? a : nullptr;
}

}  // namespace

Result<Value> ExecuteLoop(Runner& r, const RunContext& ctx, const NodeCall& call) {
  Result<const bundle::LoopSettings*> settings =
      bundle::SettingsAs<bundle::LoopSettings>(call.node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  const bundle::LoopSettings& c = **settings;
  const int64_t limit = c.max_iterations;

  exec::ExecutionContext& exec_ctx = r.Context();
  Result<Value> initial = exec::Resolve(exec_ctx, c.over);
  if (!initial) return FailWrap("loop node: resolving 'over'", std::move(initial.error()));
  if (!initial->IsArray()) {
    return Fail("loop node: 'over' must resolve to an array, got " +
                std::string(KindName(*initial)));
  }

  Array queue = initial->AsArray();
  auto no_mid_loop_checkpoints = r.PauseMidLoopCheckpoint();
  trace::Emit(trace::TracerFrom(ctx), {.event = trace::kLoopStart,
                                       .node = call.name,
                                       .item_count = static_cast<int64_t>(queue.size())});
  if (static_cast<int64_t>(queue.size()) > limit) {
    return Fail("loop node: initial queue length (" + std::to_string(queue.size()) +
                ") exceeds max_iterations (" + std::to_string(limit) + ")");
  }

  // Keyed by the initial queue: the items appended to it follow from the
  // recorded outputs.
  const ItemRecords finished = r.ItemsOf(call, c.as, c.do_node, *initial);
  Array results;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (static_cast<int64_t>(i) == limit) {
      if (c.until) break;
      return Fail("loop node: reached max_iterations (" + std::to_string(limit) +
                  ") with items still queued");
    }
    const int64_t queued = static_cast<int64_t>(queue.size());
    std::optional<Value> restored = finished.Finished(i);
    Value output;
    if (restored) {
      // As if it had run: the next item may read the do node's output.
      exec_ctx.SetNodeOutput(c.do_node, *restored);
      output = *std::move(restored);
      trace::Emit(trace::TracerFrom(ctx), {.event = trace::kItemRestored,
                                           .node = call.name,
                                           .item_index = static_cast<int64_t>(i) + 1,
                                           .item_count = queued});
    } else {
      exec_ctx.SetIterVar(c.as, queue[i]);
      Result<NodeResult> done = [&] {
        auto scope = r.EnterItem(call.name, i);
        return r.ExecuteNode(ctx, c.do_node);
      }();
      exec_ctx.ClearIterVar(c.as);
      if (done) {
        if (Result<void> recorded = finished.Record(i, done->output); !recorded) {
          done = Fail(std::move(recorded.error()));
        }
      }
      if (!done) return FailWrap("loop node: item " + std::to_string(i), std::move(done.error()));
      output = std::move(done->output);
      trace::Emit(trace::TracerFrom(ctx), {.event = trace::kLoopItemDone,
                                           .node = call.name,
                                           .item_index = static_cast<int64_t>(i) + 1,
                                           .item_count = queued});
    }
    results.push_back(output);
    if (c.until) {
      const Object* fields = output.IfObject();
      Result<bool> holds = EvalCondition(&*c.until, fields != nullptr ? *fields : Object());
      if (!holds) return FailWrap("loop node: until", std::move(holds.error()));
      if (*holds) break;
    }
    const Array* more = c.append_from.empty() ? nullptr : Appended(output, c.append_from);
    if (more != nullptr) {
      queue.insert(queue.end(), more->begin(), more->end());
    } else if (c.until && i + 1 == queue.size()) {
      queue.push_back(output);
    } else {
      continue;
    }
    trace::Emit(trace::TracerFrom(ctx), {.event = trace::kLoopQueueExtended,
                                         .node = call.name,
                                         .item_count = static_cast<int64_t>(queue.size())});
  }

  Object out;
  out.Set(c.accumulate.empty() ? "items" : c.accumulate, Value::FromArray(std::move(results)));
  return Value::FromObject(std::move(out));
}

}  // namespace norvale::engine
