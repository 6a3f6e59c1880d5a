// FlowOrder: which nodes of one flow have stored their output by the time
// another node runs, or the flow's outputs are read. It follows the runner:
// each node runs at most once per walk and hands on to one successor (the
// last edge from it, or the branch a router chooses); map and loop nodes run
// their do node, parallel nodes their branch nodes, in the context the
// container node started in.
// Pure: reads the bundle. Not safe for concurrent use (queries fill a cache).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"

namespace norvale::bundle {

enum class RunsBefore {
  kAlways,     // on every route to the reader
  kSometimes,  // on some routes only, or from a body's second item on
  kNever,      // on no route: a path to it reads null
};

class FlowOrder {
 public:
  // Borrows `b` and `flow`: both must outlive the FlowOrder.
  FlowOrder(const Bundle& b, const Flow& flow);

  // Whether `producer` has stored its output in the context `reader` reads
  // when it runs, over every place it runs: the walk, and the bodies of
  // map, loop and parallel nodes. Both are node ids of the flow; nullopt
  // when `reader` never runs.
  std::optional<RunsBefore> BeforeNode(std::string_view producer, std::string_view reader) const;

  // Whether `producer` has stored its output when the walk ends and the
  // flow's outputs are read; nullopt when the flow cannot start.
  std::optional<RunsBefore> BeforeEnd(std::string_view producer) const;

 private:
  // One place a node runs as a body: in the context the walk had when the
  // container at `anchor` started, plus the outputs earlier items of the
  // sequential containers around it stored (`earlier`).
  struct BodyRun {
    size_t anchor;
    std::vector<size_t> earlier;
  };

  size_t AddVertex(size_t node);
  void AddEdge(size_t from, size_t to);
  std::vector<size_t> Successors(size_t node) const;
  std::vector<size_t> StoredByBody(size_t container) const;
  void AddBodies(size_t container, size_t anchor, std::vector<size_t> earlier,
                 std::vector<size_t>& open);
  void ComputeDominators();
  bool Dominates(size_t a, size_t b) const;
  const std::vector<bool>& Reaching(size_t vertex) const;
  RunsBefore Before(size_t producer, size_t anchor, const std::vector<size_t>& earlier) const;
  std::optional<size_t> NodeIndex(std::string_view id) const;

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::vector<std::string> ids_;                       // node index -> id, ascending
  std::vector<const Node*> defs_;                      // node index -> definition or null
  std::map<std::string_view, std::string_view> next_;  // the edge the walk follows
  std::vector<size_t> walk_vertex_;                    // node index -> vertex or kNone
  std::vector<std::vector<size_t>> vertices_;          // node index -> vertices storing it
  std::vector<std::vector<BodyRun>> bodies_;           // node index -> body runs
  // Vertices: a node's output stored (by the walk, or by a sequential map
  // or loop on the walk's context), and the end of the walk.
  std::vector<size_t> vertex_node_;
  std::vector<std::vector<size_t>> succ_;
  std::vector<std::vector<size_t>> pred_;
  size_t entry_ = kNone;
  size_t end_ = kNone;
  // Dominator tree numbering: a dominates b when b's interval lies in a's.
  std::vector<size_t> pre_;
  std::vector<size_t> post_;
  mutable std::map<size_t, std::vector<bool>> reaching_;
};

}  // namespace norvale::bundle
