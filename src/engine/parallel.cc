// The parallel node: runs named branches side by side, each branch one node
// of the same flow on a branch runner over a clone of the parent's context,
// and returns {branch name: that node's output}. The branch nodes' outputs
// never reach the parent's context.
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/task_group.h"
#include "engine/internal/runner.h"
#include "trace/trace.h"

namespace norvale::engine {
Result<Value> ExecuteParallel(Runner& r, const RunContext& ctx, const NodeCall& call) {
  Result<const bundle::ParallelSettings*> settings =
      bundle::SettingsAs<bundle::ParallelSettings>(call.node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  const std::vector<std::pair<std::string, std::string>>& branches = (*settings)->branches;
  trace::Emit(trace::TracerFrom(ctx), {.event = trace::kParallelStart,
                                       .node = call.name,
                                       .item_count = static_cast<int64_t>(branches.size())});

  // Each task writes only its own slot; the slots are read after Wait().
  std::vector<Value> outputs(branches.size());
  TaskGroup group(ctx, 0);  // every branch at once
  for (size_t i = 0; i < branches.size(); ++i) {
    group.Go([&r, &call, &branches, &outputs, i](const RunContext& group_ctx) -> Result<void> {
      const auto& [branch, node] = branches[i];
      Runner runner = r.Child(r.Context().Clone());
      Result<NodeResult> done = runner.ExecuteNode(group_ctx, node);
      if (!done) return FailWrap("branch " + Quote(branch), std::move(done.error()));
      trace::Emit(trace::TracerFrom(group_ctx),
                  {.event = trace::kParallelBranchDone, .node = call.name, .branch_name = branch});
      outputs[i] = std::move(done->output);
      return {};
    });
  }
  if (Result<void> waited = group.Wait(); !waited) return Fail(std::move(waited.error()));

  std::vector<Object::Entry> entries;
  entries.reserve(branches.size());
  for (size_t i = 0; i < branches.size(); ++i) {
    entries.emplace_back(branches[i].first, std::move(outputs[i]));
  }
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}

}  // namespace norvale::engine
