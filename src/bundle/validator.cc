// Validate: the rules that tie a loaded bundle's records together. Every
// problem is collected, none stops the check. Maps are walked in ascending
// key order, so the same bundle always lists its errors in the same order.
#include <set>
#include <unordered_map>
#include <utility>

#include "base/quote.h"
#include "bundle/bundle.h"
#include "json/json.h"

namespace norvale::bundle {
namespace {

using Errors = std::vector<Error>;
using ToolSet = std::set<std::string, std::less<>>;
using NodeIds = std::map<std::string, std::string, std::less<>>;

void Add(Errors& errs, std::string message) { errs.push_back(Error::New(std::move(message))); }

// Decodes a raw config value as a string: a JSON string gives its text,
// null the empty string; any other value fails.
Result<std::string> RawString(std::string_view raw) {
  Result<json::Node> v = json::ParseTree(raw);
  if (!v) return Fail(std::move(v.error()));
  if (v->kind == json::Node::Kind::kNull) return std::string();
  if (v->kind != json::Node::Kind::kString) {
    std::string msg = "cannot decode ";
    msg.append(json::KindName(v->kind)).append(" as string");
    return Fail(std::move(msg));
  }
  return std::move(v->string);
}

// Accepts name@version (a registered tool) or provider:name (a built-in).
bool IsValidToolRef(std::string_view ref) {
  if (ParseRef(ref).ok) return true;
  const size_t colon = ref.find(':');
  return colon != std::string_view::npos && colon != 0 && colon + 1 != ref.size();
}

void ValidateManifest(const Bundle& b, Errors& errs) {
  const Manifest& m = b.manifest;
  if (!ParseRef(m.entry).ok) {
    Add(errs, "manifest.entry " + Quote(m.entry) + ": must use name@version format");
  } else if (b.FindFlow(m.entry) == nullptr) {
    Add(errs, "manifest.entry " + Quote(m.entry) + ": flow version not found in bundle");
  }
  for (const std::string& tool : m.tools_required) {
    if (!IsValidToolRef(tool)) {
      Add(errs, "manifest.tools_required " + Quote(tool) +
                    ": must use name@version (registry tool) or provider:name (built-in tool) "
                    "format");
    }
  }
}

// Only the head of a path is checked: "inputs" or a node id of the flow.
void ValidateFromPath(std::string_view path, const NodeIds& nodes, const std::string& ctx,
                      Errors& errs) {
  if (path.empty()) return;
  if (!path.starts_with("$.")) {
    Add(errs, ctx + ": from " + Quote(path) + " must start with $.");
    return;
  }
  std::string_view head = path.substr(2);
  head = head.substr(0, head.find('.'));
  if (head != "inputs" && !nodes.contains(head)) {
    Add(errs, ctx + ": from " + Quote(path) + " references unknown node " + Quote(head));
  }
}

void ValidateOutputs(const Flow& flow, const std::string& flow_ctx, Errors& errs) {
  for (const auto& [name, out] : flow.outputs) {
    const std::string ctx = flow_ctx + "/outputs/" + name;
    if (!out.from.empty() && out.from_any) {
      Add(errs, ctx + ": exactly one of from / from_any must be set, not both");
    } else if (!out.from.empty()) {
      ValidateFromPath(out.from, flow.nodes, ctx, errs);
    } else if (!out.from_any) {
      Add(errs, ctx + ": from or from_any is required");
    } else {
      if (out.from_any->empty()) Add(errs, ctx + ": from_any must be a non-empty array");
      for (size_t i = 0; i < out.from_any->size(); ++i) {
        ValidateFromPath((*out.from_any)[i], flow.nodes,
                         ctx + "/from_any[" + std::to_string(i) + "]", errs);
      }
    }
  }
}

void ValidateNodeTools(const Node& node, const std::string& node_ctx, const ToolSet& tools,
                       Errors& errs) {
  auto undeclared = [&](const std::string& tool) {
    if (!tools.contains(tool)) {
      Add(errs, node_ctx + ": tool " + Quote(tool) + " not declared in manifest.tools_required");
    }
  };
  if (node.type == "prompt") {
    auto raw = node.config.find("tools");
    if (raw == node.config.end()) return;
    Result<json::Node> list = json::ParseTree(raw->second);
    if (!list || list->kind != json::Node::Kind::kArray) return;
    // Anything but an array of strings leaves the node's tools untested.
    for (const json::Node& e : list->elements) {
      if (e.kind != json::Node::Kind::kString && e.kind != json::Node::Kind::kNull) return;
    }
    for (const json::Node& e : list->elements) undeclared(e.string);
  } else if (node.type == "tool_call") {
    auto raw = node.config.find("tool");
    if (raw == node.config.end()) return;
    if (Result<std::string> tool = RawString(raw->second)) undeclared(*tool);
  }
}

// A router's decide_with prompt of the form "./file" names a file of the
// node's folder; it may not climb out of it. Configs that do not decode
// are left to the router, which reports them when it runs.
void ValidateNodeFiles(const Node& node, const std::string& node_ctx, Errors& errs) {
  if (node.type != "router") return;
  auto raw = node.config.find("decide_with");
  if (raw == node.config.end()) return;
  Result<json::Node> decide = json::ParseTree(raw->second);
  if (!decide || decide->kind != json::Node::Kind::kObject) return;
  const json::Node* prompt = decide->Field("prompt");
  if (prompt == nullptr || prompt->kind != json::Node::Kind::kString) return;
  const std::string_view path = prompt->string;
  if (path.starts_with("./") && !StaysInNodeFolder(path.substr(2))) {
    errs.push_back(Error::Wrap(node_ctx, NodeFolderEscape("decide_with.prompt", path)));
  }
}

void ValidateNodeSubflow(const Bundle& b, const std::string& node_ctx, const Node& node,
                         Errors& errs) {
  if (node.type != "subflow") return;
  auto raw = node.config.find("flow");
  if (raw == node.config.end()) {
    Add(errs, node_ctx + ": subflow node missing required config.flow");
    return;
  }
  Result<std::string> ref = RawString(raw->second);
  if (!ref) {
    errs.push_back(
        Error::Wrap(node_ctx + ": config.flow must be a string", std::move(ref.error())));
    return;
  }
  if (!ParseRef(*ref).ok) {
    Add(errs, node_ctx + ": config.flow " + Quote(*ref) + " must use name@version format");
  } else if (b.FindFlow(*ref) == nullptr) {
    Add(errs, node_ctx + ": config.flow " + Quote(*ref) + ": flow version not found in bundle");
  }
}

// Depth-first search over the edges from each node id in ascending order.
// Returns the path from the search's start to the node that closes the
// cycle (which appears twice), or "" when the graph has none. Iterative, so
// a long chain cannot exhaust the stack.
std::string FindCycle(const Flow& flow) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> next;
  for (const Edge& e : flow.edges) next[e.from].push_back(e.to);

  enum class State { kUnvisited, kOnPath, kFinished };
  std::unordered_map<std::string_view, State> state;
  static const std::vector<std::string_view> kNone;

  // The current path; each entry also remembers the next successor to try.
  std::vector<std::pair<std::string_view, size_t>> path;
  auto join = [&] {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) out += " \u2192 ";
      out += path[i].first;
    }
    return out;
  };
  for (const auto& [start, ref] : flow.nodes) {
    if (state[start] != State::kUnvisited) continue;
    path.assign(1, {start, 0});
    state[start] = State::kOnPath;
    while (!path.empty()) {
      const std::string_view n = path.back().first;
      auto it = next.find(n);
      const std::vector<std::string_view>& succ = it == next.end() ? kNone : it->second;
      if (path.back().second == succ.size()) {
        state[n] = State::kFinished;
        path.pop_back();
        continue;
      }
      const std::string_view m = succ[path.back().second++];
      State& s = state[m];
      if (s == State::kOnPath) {
        path.emplace_back(m, 0);
        return join();
      }
      if (s == State::kUnvisited) {
        s = State::kOnPath;
        path.emplace_back(m, 0);
      }
    }
  }
  return "";
}

void ValidateFlow(const Bundle& b, const std::string& name, const std::string& version,
                  const Flow& flow, const ToolSet& tools, Errors& errs) {
  const std::string flow_ctx = "flows/" + name + "/" + version;

  for (const auto& [id, ref] : flow.nodes) {
    if (!ParseRef(ref).ok) {
      Add(errs, flow_ctx + ": node " + Quote(id) + " ref " + Quote(ref) +
                    " must use name@version format");
    } else if (b.FindNode(ref) == nullptr) {
      Add(errs, flow_ctx + ": node " + Quote(id) + " ref " + Quote(ref) + " not found in bundle");
    }
  }

  if (flow.entry.empty()) {
    Add(errs, flow_ctx + ": entry is required");
  } else if (!flow.nodes.contains(flow.entry)) {
    Add(errs, flow_ctx + ": entry node " + Quote(flow.entry) + " not in nodes map");
  }

  for (const Edge& e : flow.edges) {
    if (!flow.nodes.contains(e.from)) {
      Add(errs, flow_ctx + ": edge from " + Quote(e.from) + ": node not in nodes map");
    }
    if (!flow.nodes.contains(e.to)) {
      Add(errs, flow_ctx + ": edge to " + Quote(e.to) + ": node not in nodes map");
    }
  }

  ValidateOutputs(flow, flow_ctx, errs);

  for (const auto& [id, ref] : flow.nodes) {
    const Node* node = b.FindNode(ref);
    if (node == nullptr) continue;
    const std::string node_ctx = flow_ctx + "/node:" + id;
    ValidateNodeTools(*node, node_ctx, tools, errs);
    ValidateNodeSubflow(b, node_ctx, *node, errs);
    ValidateNodeFiles(*node, node_ctx, errs);
  }

  if (std::string cycle = FindCycle(flow); !cycle.empty()) {
    Add(errs, flow_ctx + ": cycle detected: " + cycle);
  }
}

}  // namespace

bool StaysInNodeFolder(std::string_view rel) {
  if (rel.starts_with('/')) return false;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    if (rel.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return true;
}

Error NodeFolderEscape(std::string_view what, std::string_view path) {
  std::string message(what);
  message.append(" ").append(Quote(path)).append(": path must stay inside the node folder");
  return Error::New(std::move(message), &kNodeFolderEscape);
}

std::vector<Error> Validate(const Bundle& b) {
  Errors errs;
  ValidateManifest(b, errs);
  const ToolSet tools(b.manifest.tools_required.begin(), b.manifest.tools_required.end());
  for (const auto& [name, versions] : b.flows) {
    for (const auto& [version, flow] : versions) ValidateFlow(b, name, version, flow, tools, errs);
  }
  return errs;
}

}  // namespace norvale::bundle
