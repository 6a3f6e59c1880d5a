// The map node: runs its do node once per item of an array and returns the
// outputs in item order. Below a concurrency of 2 the items run one after
// another on the runner's own context; otherwise each item runs on an item
// runner of its own, at most `concurrency` of them at once. Under a
// checkpoint every finished item is recorded in the item journal, and a
// resumed run takes the recorded output of an item instead of running it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/task_group.h"
#include "engine/internal/runner.h"
#include "exec/path_expr.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

// What every item of one map node shares.
struct MapItems {
  const std::string& node_name;
  const std::string& as;
  const std::string& do_node;
  const Array& items;
  const ItemRecords& done;  // the items an interrupted run finished
};

Value ItemsOutput(Array results) {
  Object out;
  out.Set("items", Value::FromArray(std::move(results)));
  return Value::FromObject(std::move(out));
}

void EmitItemDone(const RunContext& ctx, const MapItems& m, size_t index) {
  trace::Emit(trace::TracerFrom(ctx), {.event = trace::kMapItemDone,
                                       .node = m.node_name,
                                       .item_index = static_cast<int64_t>(index) + 1,
                                       .item_count = static_cast<int64_t>(m.items.size())});
}

// An item an interrupted run finished: its recorded output stands in for
// running it again.
void EmitItemRestored(const RunContext& ctx, const MapItems& m, size_t index) {
  trace::Emit(trace::TracerFrom(ctx), {.event = trace::kItemRestored,
                                       .node = m.node_name,
                                       .item_index = static_cast<int64_t>(index) + 1,
                                       .item_count = static_cast<int64_t>(m.items.size())});
}

// The items share the runner's context, so after the map the do node's
// stored output is the last item's, and the iteration variable is gone.
Result<Value> ExecuteMapSequential(Runner& r, const RunContext& ctx, const MapItems& m) {
  auto no_mid_loop_checkpoints = r.PauseMidLoopCheckpoint();
  exec::ExecutionContext& exec_ctx = r.Context();
  Array results;
  results.reserve(m.items.size());
  for (size_t i = 0; i < m.items.size(); ++i) {
    if (std::optional<Value> restored = m.done.Finished(i)) {
      // As if it had run: the next item may read the do node's output.
      exec_ctx.SetNodeOutput(m.do_node, *restored);
      results.push_back(*std::move(restored));
      EmitItemRestored(ctx, m, i);
      continue;
    }
    exec_ctx.SetIterVar(m.as, m.items[i]);
    Result<NodeResult> done = [&] {
      auto scope = r.EnterItem(m.node_name, i);
      return r.ExecuteNode(ctx, m.do_node);
    }();
    if (done) {
      if (Result<void> recorded = m.done.Record(i, done->output); !recorded) {
        done = Fail(std::move(recorded.error()));
      }
    }
    if (!done) {
      exec_ctx.ClearIterVar(m.as);
      return FailWrap("map node: item", std::move(done.error()));
    }
    results.push_back(std::move(done->output));
    EmitItemDone(ctx, m, i);
  }
  exec_ctx.ClearIterVar(m.as);
  return ItemsOutput(std::move(results));
}

// The task group's thread limit is the slot limit: at most `concurrency`
// items run at once, each on a clone of the parent's context, which the map
// never changes. The first failing item cancels the group context, so items
// still running are asked to stop and items not yet started never start.
Result<Value> ExecuteMapConcurrent(Runner& r, const RunContext& ctx, const MapItems& m,
                                   int64_t concurrency) {
  // Each task writes only its own slot; the slots are read after Wait().
  Array results(m.items.size());
  TaskGroup group(ctx, std::clamp<size_t>(static_cast<uint64_t>(concurrency), 1,
                                          std::max<size_t>(m.items.size(), 1)));
  for (size_t i = 0; i < m.items.size(); ++i) {
    group.Go([&r, &m, &results, i](const RunContext& group_ctx) -> Result<void> {
      if (group_ctx.Done()) return Fail(group_ctx.DoneError());
      if (std::optional<Value> restored = m.done.Finished(i)) {
        results[i] = *std::move(restored);
        EmitItemRestored(group_ctx, m, i);
        return {};
      }
      exec::ExecutionContext exec_ctx = r.Context().Clone();
      exec_ctx.SetIterVar(m.as, m.items[i]);
      Runner item = r.Child(std::move(exec_ctx));
      auto scope = item.EnterItem(m.node_name, i);
      Result<NodeResult> done = item.ExecuteNode(group_ctx, m.do_node);
      if (!done) return Fail(std::move(done.error()));
      if (Result<void> recorded = m.done.Record(i, done->output); !recorded) return recorded;
      results[i] = std::move(done->output);
      EmitItemDone(group_ctx, m, i);
      return {};
    });
  }
  if (Result<void> waited = group.Wait(); !waited) return Fail(std::move(waited.error()));
  return ItemsOutput(std::move(results));
}

}  // namespace

Result<Value> ExecuteMap(Runner& r, const RunContext& ctx, const NodeCall& call) {
  Result<const bundle::MapSettings*> settings =
      bundle::SettingsAs<bundle::MapSettings>(call.node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  const bundle::MapSettings& s = **settings;

  Result<Value> items = exec::Resolve(r.Context(), s.over);
  if (!items) return FailWrap("map node: resolving 'over'", std::move(items.error()));
  if (!items->IsArray()) {
    return Fail("map node: 'over' must resolve to an array, got " + std::string(KindName(*items)));
  }

  const ItemRecords done = r.ItemsOf(call, s.as, s.do_node, *items);
  const MapItems m{call.name, s.as, s.do_node, items->AsArray(), done};
  trace::Emit(trace::TracerFrom(ctx), {.event = trace::kMapStart,
                                       .node = call.name,
                                       .item_count = static_cast<int64_t>(m.items.size())});
  const int64_t bound = s.concurrency.value_or(0);
  if (bound < 2) return ExecuteMapSequential(r, ctx, m);
  return ExecuteMapConcurrent(r, ctx, m, bound);
}

}  // namespace norvale::engine
