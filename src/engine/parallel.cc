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
#include "json/json.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

using BranchMap = std::map<std::string, std::string, std::less<>>;

// config.branches as branch name -> node name. Of two members with the same
// name the later wins; null counts as an object without members, and a null
// member as an empty node name.
Result<BranchMap> DecodeBranchMap(std::string_view raw) {
  Result<json::Node> tree = json::ParseTree(raw);
  if (!tree) return Fail(std::move(tree.error()));
  BranchMap branches;
  if (tree->kind == json::Node::Kind::kNull) return branches;
  if (tree->kind != json::Node::Kind::kObject) {
    return Fail("cannot decode " + std::string(json::KindName(tree->kind)) + " as object");
  }
  for (const auto& [name, member] : tree->members) {
    if (member.kind != json::Node::Kind::kString && member.kind != json::Node::Kind::kNull) {
      return Fail("member " + Quote(name) + ": cannot decode " +
                  std::string(json::KindName(member.kind)) + " as string");
    }
    branches.insert_or_assign(name, member.string);
  }
  return branches;
}

}  // namespace

Result<Value> ExecuteParallel(Runner& r, const RunContext& ctx, const NodeCall& call) {
  auto raw = call.node.config.find("branches");
  if (raw == call.node.config.end()) {
    return Fail("parallel node: config missing required field \"branches\"");
  }
  Result<BranchMap> decoded = DecodeBranchMap(raw->second);
  if (!decoded) {
    return FailWrap("parallel node: config.branches must be an object", std::move(decoded.error()));
  }
  const std::vector<std::pair<std::string, std::string>> branches(decoded->begin(), decoded->end());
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
