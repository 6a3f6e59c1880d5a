#include "bundle/graph.h"

#include <map>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace norvale::bundle {
namespace {

enum class Shape { kBox, kDiamond, kSubroutine, kCircle };

struct DrawNode {
  std::string id{};
  std::vector<std::string> lines{};  // label lines, unescaped
  Shape shape = Shape::kBox;
};

struct DrawEdge {
  std::string from{};
  std::string to{};
  std::string label{};  // unescaped; empty: none
  bool dashed = false;  // a body, branch or subflow run rather than a step
};

struct Cluster {
  std::string id{};
  std::string label{};
  std::vector<DrawNode> nodes{};
  std::vector<Cluster> children{};
};

// An id both formats take as it is: ASCII letters and digits stay, every
// other byte (the "_" included) becomes "_" and two hex digits, so two
// different paths never meet in one id.
std::string SafeId(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  for (unsigned char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      out += static_cast<char>(c);
    } else {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A router condition as its branch shows it: "score gt 0.5", "ready exists".
std::string ConditionLabel(const RouterCondition& c) {
  if (c.op == "exists") return c.field + " exists";
  return c.field + " " + c.op + " " + c.value;
}

// Collects the nodes, clusters and edges of a flow and of the flows its
// subflow nodes run.
class Builder {
 public:
  explicit Builder(const Bundle& b) : b_(b) {}

  // Adds the nodes of `flow` (named `ref`) to `into`, their ids prefixed by
  // `scope`, and their edges to edges_. Returns the id of its entry node.
  std::string AddFlow(const Flow& flow, const std::string& ref, const std::string& scope,
                      Cluster& into) {
    open_.emplace_back(ref, scope);
    std::map<std::string, std::string, std::less<>> next;  // the last edge from a node wins
    for (const Edge& e : flow.edges) next.insert_or_assign(e.from, e.to);
    auto id = [&](std::string_view node) { return SafeId("n_", scope + std::string(node)); };
    auto in_flow = [&](const std::string& node) { return flow.nodes.contains(node); };
    auto edge = [&](std::string_view from, const std::string& to, std::string label, bool dashed) {
      if (in_flow(to)) edges_.push_back({id(from), id(to), std::move(label), dashed});
    };

    for (const auto& [name, node_ref] : flow.nodes) {
      DrawNode d{.id = id(name), .lines = {name}};
      const Node* node = b_.FindNode(node_ref);
      if (node == nullptr) {
        d.lines.push_back("missing " + node_ref);
        into.nodes.push_back(std::move(d));
        continue;
      }
      d.lines.push_back(node->type);
      if (node->type != "router") {
        if (auto n = next.find(name); n != next.end()) edge(name, n->second, "", false);
      }
      if (auto s = SettingsAs<PromptSettings>(node->settings); s) {
        d.lines.push_back((*s)->model);
      } else if (auto s = SettingsAs<RouterSettings>(node->settings); s) {
        d.shape = Shape::kDiamond;
        if ((*s)->decide_with) d.lines.push_back("decides with " + (*s)->decide_with->model);
        for (const RouterBranch& br : (*s)->branches) {
          edge(name, br.goto_target, br.when ? ConditionLabel(*br.when) : "default", false);
        }
      } else if (auto s = SettingsAs<MapSettings>(node->settings); s) {
        std::string label = "each " + (*s)->as + " in " + (*s)->over;
        if ((*s)->concurrency.value_or(0) >= 2) {
          label += ", " + std::to_string(*(*s)->concurrency) + " at once";
        }
        edge(name, (*s)->do_node, std::move(label), true);
      } else if (auto s = SettingsAs<LoopSettings>(node->settings); s) {
        std::string label = "loop " + (*s)->as + " over " + (*s)->over + ", at most " +
                            std::to_string((*s)->max_iterations);
        if ((*s)->until) label += ", until " + ConditionLabel(*(*s)->until);
        edge(name, (*s)->do_node, std::move(label), true);
      } else if (auto s = SettingsAs<ParallelSettings>(node->settings); s) {
        for (const auto& [branch, target] : (*s)->branches) edge(name, target, branch, true);
      } else if (auto s = SettingsAs<SubflowSettings>(node->settings); s) {
        d.shape = Shape::kSubroutine;
        AddSubflow(id(name), scope + name + ">", (*s)->flow, into);
      }
      into.nodes.push_back(std::move(d));
    }
    open_.pop_back();
    return id(flow.entry);
  }

  std::vector<DrawEdge>& Edges() { return edges_; }

 private:
  // Draws the flow `ref` that the subflow node `from` runs as a cluster of
  // `parent`; a flow already being drawn further out (a recursion) is not
  // drawn again: the edge goes to its entry there.
  void AddSubflow(const std::string& from, const std::string& scope, const std::string& ref,
                  Cluster& parent) {
    const Flow* flow = b_.FindFlow(ref);
    if (flow == nullptr) return;
    for (const auto& [open_ref, open_scope] : open_) {
      if (open_ref == ref) {
        edges_.push_back({from, SafeId("n_", open_scope + flow->entry), "calls " + ref, true});
        return;
      }
    }
    Cluster child{.id = SafeId("c_", scope), .label = "subflow " + ref};
    std::string entry = AddFlow(*flow, ref, scope, child);
    parent.children.push_back(std::move(child));
    if (flow->nodes.contains(flow->entry)) edges_.push_back({from, std::move(entry), "runs", true});
  }

  const Bundle& b_;
  std::vector<DrawEdge> edges_;
  std::vector<std::pair<std::string, std::string>> open_;  // flow ref, scope: being drawn
};

// ---- Mermaid ----

// Label text inside double quotes: Mermaid's entity codes for the
// characters its parser or HTML labels would take, <br/> for a line break.
std::string MermaidText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "#quot;";
        break;
      case '#':
        out += "#35;";
        break;
      case '&':
        out += "#amp;";
        break;
      case '<':
        out += "#lt;";
        break;
      case '>':
        out += "#gt;";
        break;
      case '|':
        out += "#124;";
        break;
      case '`':
        out += "#96;";
        break;
      case '\n':
        out += "<br/>";
        break;
      case '\r':
        break;
      default:
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

std::string MermaidLabel(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "<br/>";
    out += MermaidText(line);
  }
  return "\"" + out + "\"";
}

void MermaidCluster(const Cluster& c, int depth, std::string& out) {
  const std::string indent(2 * depth, ' ');
  for (const DrawNode& n : c.nodes) {
    const std::string label = MermaidLabel(n.lines);
    switch (n.shape) {
      case Shape::kBox:
        out += indent + n.id + "[" + label + "]\n";
        break;
      case Shape::kDiamond:
        out += indent + n.id + "{" + label + "}\n";
        break;
      case Shape::kSubroutine:
        out += indent + n.id + "[[" + label + "]]\n";
        break;
      case Shape::kCircle:
        out += indent + n.id + "((" + label + "))\n";
        break;
    }
  }
  for (const Cluster& child : c.children) {
    out += indent + "subgraph " + child.id + " [\"" + MermaidText(child.label) + "\"]\n";
    MermaidCluster(child, depth + 1, out);
    out += indent + "end\n";
  }
}

std::string Mermaid(const Cluster& top, const std::vector<DrawEdge>& edges) {
  std::string out = "flowchart TD\n";
  MermaidCluster(top, 1, out);
  for (const DrawEdge& e : edges) {
    out += "  " + e.from + (e.dashed ? " -.->" : " -->");
    if (!e.label.empty()) out += "|\"" + MermaidText(e.label) + "\"|";
    out += " " + e.to + "\n";
  }
  return out;
}

// ---- DOT ----

// Text inside a double-quoted DOT string: backslashes and quotes escaped,
// "\n" for a line break, and the characters Graphviz reads as the start of
// an HTML entity or tag written as entities.
std::string DotText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        break;
      default:
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

std::string DotLabel(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "\\n";
    out += DotText(line);
  }
  return "\"" + out + "\"";
}

void DotCluster(const Cluster& c, int depth, std::string& out) {
  const std::string indent(2 * depth, ' ');
  for (const DrawNode& n : c.nodes) {
    out += indent + n.id + " [label=" + DotLabel(n.lines);
    switch (n.shape) {
      case Shape::kBox:
        break;
      case Shape::kDiamond:
        out += ", shape=diamond";
        break;
      case Shape::kSubroutine:
        out += ", peripheries=2";
        break;
      case Shape::kCircle:
        out += ", shape=circle";
        break;
    }
    out += "];\n";
  }
  for (const Cluster& child : c.children) {
    out += indent + "subgraph cluster_" + child.id + " {\n";
    out += indent + "  label=\"" + DotText(child.label) + "\";\n";
    DotCluster(child, depth + 1, out);
    out += indent + "}\n";
  }
}

std::string Dot(std::string_view name, const Cluster& top, const std::vector<DrawEdge>& edges) {
  std::string out = "digraph \"" + DotText(name) + "\" {\n  node [shape=box];\n";
  DotCluster(top, 1, out);
  for (const DrawEdge& e : edges) {
    out += "  " + e.from + " -> " + e.to;
    std::vector<std::string> attrs;
    if (!e.label.empty()) attrs.push_back("label=\"" + DotText(e.label) + "\"");
    if (e.dashed) attrs.push_back("style=dashed");
    if (!attrs.empty()) {
      out += " [";
      for (size_t i = 0; i < attrs.size(); ++i) out += (i > 0 ? ", " : "") + attrs[i];
      out += "]";
    }
    out += ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

Result<GraphFormat> ParseGraphFormat(std::string_view name) {
  if (name == "mermaid") return GraphFormat::kMermaid;
  if (name == "dot") return GraphFormat::kDot;
  return Fail("unknown graph format " + Quote(name) + " (want mermaid or dot)");
}

Result<std::string> DrawFlow(const Bundle& b, std::string_view flow_ref, GraphFormat format) {
  const std::string ref(flow_ref.empty() ? std::string_view(b.manifest.entry) : flow_ref);
  Ref parsed = ParseRef(ref);
  if (!parsed.ok) return Fail("flow " + Quote(ref) + ": invalid name@version format");
  auto by_name = b.flows.find(parsed.name);
  if (by_name == b.flows.end()) return Fail("flow " + Quote(parsed.name) + " not found in bundle");
  auto flow = by_name->second.find(parsed.version);
  if (flow == by_name->second.end()) {
    return Fail("flow " + Quote(parsed.name) + " version " + Quote(parsed.version) +
                " not found in bundle");
  }

  Builder builder(b);
  Cluster top;
  // The start marker's id has its own prefix, so no node id can take it.
  top.nodes.push_back({.id = "s_start", .lines = {"start"}, .shape = Shape::kCircle});
  const std::string entry = builder.AddFlow(flow->second, ref, "", top);
  std::vector<DrawEdge>& edges = builder.Edges();
  if (flow->second.nodes.contains(flow->second.entry)) {
    edges.insert(edges.begin(), DrawEdge{.from = "s_start", .to = entry});
  }
  return format == GraphFormat::kMermaid ? Mermaid(top, edges) : Dot(ref, top, edges);
}

}  // namespace norvale::bundle
