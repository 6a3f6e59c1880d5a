// FlowOrder builds a graph whose vertices stand for "this node's output is
// now stored": one per node the walk reaches, and after a sequential map or
// loop one per do node its items leave behind. A producer is always there
// for a reader when one of its vertices dominates the reader's, and may be
// there when one of them reaches it.
#include "bundle/flow_order.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace norvale::bundle {
namespace {

// Whether `node` runs its items one after another on the walk's own
// context, so that its do node's output stays there.
bool SequentialBody(const Node& node) {
  if (SettingsAs<LoopSettings>(node.settings)) return true;
  auto map = SettingsAs<MapSettings>(node.settings);
  return map && (*map)->concurrency.value_or(0) < 2;
}

// The nodes a map, loop or parallel node runs itself.
std::vector<std::string> BodyNodes(const Node& node) {
  if (auto map = SettingsAs<MapSettings>(node.settings)) return {(*map)->do_node};
  if (auto loop = SettingsAs<LoopSettings>(node.settings)) return {(*loop)->do_node};
  std::vector<std::string> out;
  if (auto parallel = SettingsAs<ParallelSettings>(node.settings)) {
    for (const auto& [branch, target] : (*parallel)->branches) out.push_back(target);
  }
  return out;
}

bool Contains(const std::vector<size_t>& v, size_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Tarjan's strongly connected components, without recursion: a node's
// component is the index of its component's root.
std::vector<size_t> Components(const std::vector<std::vector<size_t>>& successors) {
  const size_t count = successors.size();
  constexpr size_t kUnseen = static_cast<size_t>(-1);
  std::vector<size_t> index(count, kUnseen), low(count, 0), component(count, kUnseen);
  std::vector<bool> on_stack(count, false);
  std::vector<size_t> stack;
  size_t clock = 0;
  for (size_t root = 0; root < count; ++root) {
    if (index[root] != kUnseen) continue;
    std::vector<std::pair<size_t, size_t>> calls = {{root, 0}};
    index[root] = low[root] = clock++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!calls.empty()) {
      auto& [v, next] = calls.back();
      if (next < successors[v].size()) {
        const size_t s = successors[v][next++];
        if (index[s] == kUnseen) {
          index[s] = low[s] = clock++;
          stack.push_back(s);
          on_stack[s] = true;
          calls.emplace_back(s, 0);
        } else if (on_stack[s]) {
          low[v] = std::min(low[v], index[s]);
        }
        continue;
      }
      const size_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != index[done]) continue;
      for (size_t w = kUnseen; w != done;) {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        component[w] = done;
      }
    }
  }
  return component;
}

}  // namespace

FlowOrder::FlowOrder(const Bundle& b, const Flow& flow) {
  for (const auto& [id, ref] : flow.nodes) {
    ids_.push_back(id);
    defs_.push_back(b.FindNode(ref));
  }
  for (const Edge& e : flow.edges) next_.insert_or_assign(e.from, e.to);  // the last one wins
  walk_vertex_.assign(ids_.size(), kNone);
  vertices_.resize(ids_.size());
  bodies_.resize(ids_.size());
  const std::optional<size_t> entry = NodeIndex(flow.entry);
  if (!entry) return;

  // The walk: every node reachable from the entry, with the chain of do
  // nodes a sequential body leaves stored after it.
  std::vector<std::vector<size_t>> successors(ids_.size());
  std::vector<size_t> tail(ids_.size(), kNone);
  std::deque<size_t> queue = {*entry};
  walk_vertex_[*entry] = AddVertex(*entry);
  entry_ = walk_vertex_[*entry];
  std::vector<size_t> order;
  while (!queue.empty()) {
    const size_t n = queue.front();
    queue.pop_front();
    order.push_back(n);
    tail[n] = walk_vertex_[n];
    for (size_t stored : StoredByBody(n)) {
      const size_t v = AddVertex(stored);
      AddEdge(tail[n], v);
      tail[n] = v;
    }
    successors[n] = Successors(n);
    for (size_t s : successors[n]) {
      if (walk_vertex_[s] != kNone) continue;
      walk_vertex_[s] = AddVertex(s);
      queue.push_back(s);
    }
  }
  for (size_t n : order) {
    for (size_t s : successors[n]) AddEdge(tail[n], walk_vertex_[s]);
  }
  for (size_t n : order) {
    std::vector<size_t> open = {n};
    AddBodies(n, walk_vertex_[n], {}, open);
  }
  // The walk ends after a node with no successor, or whose successor may
  // already have run: one on a cycle through it.
  end_ = AddVertex(kNone);
  const std::vector<size_t> component = Components(successors);
  for (size_t n : order) {
    bool ends = successors[n].empty();
    for (size_t s : successors[n]) ends = ends || component[s] == component[n];
    if (ends) AddEdge(tail[n], end_);
  }
  ComputeDominators();
}

size_t FlowOrder::AddVertex(size_t node) {
  vertex_node_.push_back(node);
  succ_.emplace_back();
  pred_.emplace_back();
  const size_t v = vertex_node_.size() - 1;
  if (node != kNone) vertices_[node].push_back(v);
  return v;
}

void FlowOrder::AddEdge(size_t from, size_t to) {
  succ_[from].push_back(to);
  pred_[to].push_back(from);
}

std::optional<size_t> FlowOrder::NodeIndex(std::string_view id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return static_cast<size_t>(it - ids_.begin());
}

// A router goes where a branch sends it, and where the last edge leads only
// when a skipped router leaves no choice; every other node follows the last
// edge from it.
std::vector<size_t> FlowOrder::Successors(size_t node) const {
  std::vector<size_t> out;
  auto add = [&](std::string_view id) {
    if (std::optional<size_t> i = NodeIndex(id); i && !Contains(out, *i)) out.push_back(*i);
  };
  const Node* def = defs_[node];
  if (def == nullptr) return out;
  bool follows_edge = true;
  if (auto router = SettingsAs<RouterSettings>(def->settings)) {
    for (const RouterBranch& branch : (*router)->branches) add(branch.goto_target);
    follows_edge = def->on_error_policy && def->on_error_policy->kind == OnErrorKind::kSkip;
  }
  if (!follows_edge) return out;
  if (auto next = next_.find(ids_[node]); next != next_.end()) add(next->second);
  return out;
}

// The do nodes whose outputs a sequential map or loop leaves on the walk's
// context, nested sequential bodies included.
std::vector<size_t> FlowOrder::StoredByBody(size_t container) const {
  std::vector<size_t> out;
  for (size_t at = container;;) {
    const Node* def = defs_[at];
    if (def == nullptr || !SequentialBody(*def)) return out;
    std::optional<size_t> body = NodeIndex(BodyNodes(*def).front());
    if (!body || *body == container || Contains(out, *body)) return out;
    out.push_back(*body);
    at = *body;
  }
}

void FlowOrder::AddBodies(size_t container, size_t anchor, std::vector<size_t> earlier,
                          std::vector<size_t>& open) {
  const Node* def = defs_[container];
  if (def == nullptr) return;
  for (size_t stored : StoredByBody(container)) {
    if (!Contains(earlier, stored)) earlier.push_back(stored);
  }
  for (const std::string& id : BodyNodes(*def)) {
    std::optional<size_t> body = NodeIndex(id);
    if (!body) continue;
    bodies_[*body].push_back(BodyRun{anchor, earlier});
    if (Contains(open, *body)) continue;  // a body that runs its container again
    open.push_back(*body);
    AddBodies(*body, anchor, earlier, open);
    open.pop_back();
  }
}

// Cooper, Harvey and Kennedy's iteration over reverse postorder, then an
// interval numbering of the dominator tree.
void FlowOrder::ComputeDominators() {
  const size_t count = vertex_node_.size();
  std::vector<size_t> rpo_index(count, kNone);
  std::vector<size_t> postorder;
  {
    std::vector<std::pair<size_t, size_t>> stack = {{entry_, 0}};
    std::vector<bool> seen(count, false);
    seen[entry_] = true;
    while (!stack.empty()) {
      auto& [v, next] = stack.back();
      if (next < succ_[v].size()) {
        const size_t s = succ_[v][next++];
        if (!seen[s]) {
          seen[s] = true;
          stack.emplace_back(s, 0);
        }
        continue;
      }
      postorder.push_back(v);
      stack.pop_back();
    }
  }
  std::vector<size_t> rpo(postorder.rbegin(), postorder.rend());
  for (size_t i = 0; i < rpo.size(); ++i) rpo_index[rpo[i]] = i;
  std::vector<size_t> idom(count, kNone);
  idom[entry_] = entry_;
  auto intersect = [&](size_t a, size_t c) {
    while (a != c) {
      while (rpo_index[a] > rpo_index[c]) a = idom[a];
      while (rpo_index[c] > rpo_index[a]) c = idom[c];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t v : rpo) {
      if (v == entry_) continue;
      size_t best = kNone;
      for (size_t p : pred_[v]) {
        if (idom[p] == kNone) continue;
        best = best == kNone ? p : intersect(p, best);
      }
      if (idom[v] != best) {
        idom[v] = best;
        changed = true;
      }
    }
  }
  std::vector<std::vector<size_t>> children(count);
  for (size_t v : rpo) {
    if (v != entry_ && idom[v] != kNone) children[idom[v]].push_back(v);
  }
  pre_.assign(count, kNone);
  post_.assign(count, kNone);
  size_t clock = 0;
  std::vector<std::pair<size_t, size_t>> stack = {{entry_, 0}};
  pre_[entry_] = clock++;
  while (!stack.empty()) {
    auto& [v, next] = stack.back();
    if (next < children[v].size()) {
      const size_t c = children[v][next++];
      pre_[c] = clock++;
      stack.emplace_back(c, 0);
      continue;
    }
    post_[v] = clock++;
    stack.pop_back();
  }
}

bool FlowOrder::Dominates(size_t a, size_t b) const {
  if (pre_[a] == kNone || pre_[b] == kNone) return false;
  return pre_[a] <= pre_[b] && post_[b] <= post_[a];
}

// The vertices from which a path of at least one edge leads to `vertex`.
const std::vector<bool>& FlowOrder::Reaching(size_t vertex) const {
  auto [it, fresh] = reaching_.try_emplace(vertex);
  if (!fresh) return it->second;
  std::vector<bool>& seen = it->second;
  seen.assign(vertex_node_.size(), false);
  std::vector<size_t> stack = pred_[vertex];
  while (!stack.empty()) {
    const size_t v = stack.back();
    stack.pop_back();
    if (seen[v]) continue;
    seen[v] = true;
    for (size_t p : pred_[v]) stack.push_back(p);
  }
  return seen;
}

RunsBefore FlowOrder::Before(size_t producer, size_t anchor,
                             const std::vector<size_t>& earlier) const {
  for (size_t v : vertices_[producer]) {
    if (v != anchor && Dominates(v, anchor)) return RunsBefore::kAlways;
  }
  const std::vector<bool>& reaching = Reaching(anchor);
  for (size_t v : vertices_[producer]) {
    if (v != anchor && reaching[v]) return RunsBefore::kSometimes;
  }
  return Contains(earlier, producer) ? RunsBefore::kSometimes : RunsBefore::kNever;
}

std::optional<RunsBefore> FlowOrder::BeforeNode(std::string_view producer,
                                                std::string_view reader) const {
  const std::optional<size_t> p = NodeIndex(producer);
  const std::optional<size_t> r = NodeIndex(reader);
  if (!p || !r) return std::nullopt;
  std::vector<RunsBefore> runs;
  if (walk_vertex_[*r] != kNone) runs.push_back(Before(*p, walk_vertex_[*r], {}));
  for (const BodyRun& body : bodies_[*r]) runs.push_back(Before(*p, body.anchor, body.earlier));
  if (runs.empty()) return std::nullopt;
  auto all = [&](RunsBefore want) {
    return std::all_of(runs.begin(), runs.end(), [&](RunsBefore got) { return got == want; });
  };
  if (all(RunsBefore::kAlways)) return RunsBefore::kAlways;
  if (all(RunsBefore::kNever)) return RunsBefore::kNever;
  return RunsBefore::kSometimes;
}

std::optional<RunsBefore> FlowOrder::BeforeEnd(std::string_view producer) const {
  const std::optional<size_t> p = NodeIndex(producer);
  if (!p || end_ == kNone) return std::nullopt;
  return Before(*p, end_, {});
}

}  // namespace norvale::bundle
