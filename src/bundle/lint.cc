// Lint: Validate's checks, then what the loader's parse of each node's
// settings found, then the references the parsed settings make.
#include "bundle/lint.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/quote.h"
#include "base/text.h"

namespace norvale::bundle {
namespace {

// One flow node as lint reports it.
struct NodeContext {
  const Bundle& b;
  const Flow& flow;
  std::string ctx;  // "flows/<name>/<version>/node:<id>"
  LintReport& report;

  void AddError(const std::string& problem) const {
    report.errors.push_back(Error::New(ctx + ": " + problem));
  }
  void AddWarning(const std::string& problem) const {
    report.warnings.push_back(Error::New(ctx + ": " + problem));
  }
  void AddWrapped(const Error& err) const { report.errors.push_back(Error::Wrap(ctx, err)); }
};

std::string ProviderList() {
  std::string out;
  for (std::string_view p : kModelProviders) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// "provider/model" names its provider; a bare model goes to the default.
void CheckModel(const NodeContext& n, std::string_view what, std::string_view model) {
  const size_t slash = model.find('/');
  const std::string_view provider =
      slash == std::string_view::npos ? kDefaultModelProvider : model.substr(0, slash);
  if (std::find(kModelProviders.begin(), kModelProviders.end(), provider) !=
      kModelProviders.end()) {
    return;
  }
  n.AddError(std::string(what) + " " + Quote(model) + ": unknown provider " + Quote(provider) +
             " (known: " + ProviderList() + ")");
}

void CheckTool(const NodeContext& n, const std::string& tool) {
  if (n.b.FindTool(tool) == nullptr) {
    n.AddWarning("tool " + Quote(tool) + " has no signature in the bundle");
  }
}

void CheckInFlow(const NodeContext& n, std::string_view what, const std::string& node) {
  if (!n.flow.nodes.contains(node)) {
    n.AddError(std::string(what) + " " + Quote(node) + " not in nodes map");
  }
}

// " (did you mean "x"?)" when one of `candidates` is near `word`, else "".
std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> near = Closest(word, candidates);
  return near ? " (did you mean " + Quote(*near) + "?)" : "";
}

// What a path may name in one flow: its nodes, its declared inputs, and the
// iteration variables map and loop nodes bind.
struct PathScope {
  const Flow& flow;
  const std::set<std::string>& iteration_variables;
};

// The problem of a path read in `scope`, when it names nothing there that
// a run could resolve it to, or a flow input the flow does not declare
// (a warning: a caller may still pass it). Empty when the path is sound.
struct PathProblem {
  std::string error{};
  std::string warning{};
};

// The first segment of a path that starts with $., else "".
std::string_view PathHead(std::string_view path) {
  if (!path.starts_with("$.")) return "";
  path.remove_prefix(2);
  return path.substr(0, path.find('.'));
}

PathProblem CheckPath(const PathScope& scope, std::string_view path) {
  const std::string quoted = "path " + Quote(path);
  if (path.size() < 2 || !path.starts_with("$.")) return {.error = quoted + ": must start with $."};
  std::vector<std::string> segments;
  for (std::string_view rest = path.substr(2);;) {
    const size_t dot = rest.find('.');
    segments.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const std::string& head = segments[0];
  const bool iteration_variable = scope.iteration_variables.contains(head);
  std::vector<std::string> nodes;
  for (const auto& [id, ref] : scope.flow.nodes) nodes.push_back(id);
  if (segments.size() == 1) {
    if (iteration_variable) return {};
    return {.error = quoted +
                     ": too short \u2014 expected $.inputs.<field>, $.<node>.output[.<path>], "
                     "or $.<iter_var>" +
                     DidYouMean(head, {scope.iteration_variables.begin(),
                                       scope.iteration_variables.end()})};
  }
  if (head == "inputs") {
    if (segments[1].empty()) return {.error = quoted + ": $.inputs requires a field name"};
    if (scope.flow.inputs.empty() || scope.flow.inputs.contains(segments[1])) return {};
    std::vector<std::string> declared;
    for (const auto& [name, field] : scope.flow.inputs) declared.push_back(name);
    return {.warning = quoted + ": the flow declares no input " + Quote(segments[1]) +
                       DidYouMean(segments[1], declared)};
  }
  if (iteration_variable) return {};
  if (!scope.flow.nodes.contains(head)) {
    return {.error =
                quoted + ": no node " + Quote(head) + " in the flow" + DidYouMean(head, nodes)};
  }
  if (segments[1] != "output") {
    return {.error = quoted + ": node reference must be $.<node>.output[.<path>]" +
                     DidYouMean(segments[1], {"output"})};
  }
  return {};
}

// The references of settings that parsed.
void CheckSettings(const NodeContext& n, const NodeSettings& settings) {
  if (const auto* prompt = std::get_if<PromptSettings>(&settings)) {
    CheckModel(n, "model", prompt->model);
    for (const std::string& tool : prompt->tools) {
      if (tool.find(':') == std::string::npos) CheckTool(n, tool);
    }
  } else if (const auto* router = std::get_if<RouterSettings>(&settings)) {
    for (size_t i = 0; i < router->branches.size(); ++i) {
      CheckInFlow(n, "branch[" + std::to_string(i) + "] goto", router->branches[i].goto_target);
    }
    if (router->decide_with) CheckModel(n, "decide_with.model", router->decide_with->model);
  } else if (const auto* map = std::get_if<MapSettings>(&settings)) {
    CheckInFlow(n, "do node", map->do_node);
  } else if (const auto* loop = std::get_if<LoopSettings>(&settings)) {
    CheckInFlow(n, "do node", loop->do_node);
  } else if (const auto* parallel = std::get_if<ParallelSettings>(&settings)) {
    for (const auto& [branch, node] : parallel->branches) {
      CheckInFlow(n, "branch " + Quote(branch) + " node", node);
    }
  } else if (const auto* call = std::get_if<ToolCallSettings>(&settings)) {
    CheckTool(n, call->tool);
  }
}

// Reports the problem of `path`, read by `what`, in `scope`.
void ReportPath(const NodeContext& n, const PathScope& scope, const std::string& what,
                std::string_view path) {
  PathProblem problem = CheckPath(scope, path);
  if (!problem.error.empty()) n.AddError(what + ": " + problem.error);
  if (!problem.warning.empty()) n.AddWarning(what + ": " + problem.warning);
}

void LintNode(const NodeContext& n, const PathScope& scope, const Node& node) {
  for (const auto& [name, binding] : node.inputs) {
    if (binding.value && !binding.from.empty()) {
      n.AddError("input " + Quote(name) + ": " + std::string(kBothFromAndValue));
    } else if (!binding.from.empty()) {
      ReportPath(n, scope, "input " + Quote(name), binding.from);
    }
  }
  if (node.settings) {
    if (const auto* map = std::get_if<MapSettings>(&*node.settings)) {
      ReportPath(n, scope, "over", map->over);
    } else if (const auto* loop = std::get_if<LoopSettings>(&*node.settings)) {
      ReportPath(n, scope, "over", loop->over);
    }
  }
  if (!node.on_error_policy) n.AddWrapped(node.on_error_policy.error());
  if (node.settings) {
    CheckSettings(n, *node.settings);
    return;
  }
  // Validate already reports every subflow setting and a decide_with prompt
  // file outside the node folder.
  if (node.type == "subflow" || node.settings.error().Is(kNodeFolderEscape)) return;
  n.AddWrapped(node.settings.error());
}

// The iteration variables that the bundle's map and loop nodes bind. A
// path may name any of them anywhere: which nodes run inside which map is
// not checked here.
std::set<std::string> IterationVariables(const Bundle& b) {
  std::set<std::string> names;
  for (const auto& [name, versions] : b.nodes) {
    for (const auto& [version, node] : versions) {
      if (!node.settings) continue;
      if (const auto* map = std::get_if<MapSettings>(&*node.settings)) names.insert(map->as);
      if (const auto* loop = std::get_if<LoopSettings>(&*node.settings)) names.insert(loop->as);
    }
  }
  return names;
}

}  // namespace

LintReport Lint(const Bundle& b) {
  LintReport report;
  report.errors = Validate(b);
  const std::set<std::string> iteration_variables = IterationVariables(b);
  for (const auto& [name, versions] : b.flows) {
    for (const auto& [version, flow] : versions) {
      const std::string flow_ctx = "flows/" + name + "/" + version;
      const PathScope scope{flow, iteration_variables};
      for (const auto& [id, ref] : flow.nodes) {
        const Node* node = b.FindNode(ref);
        if (node == nullptr) continue;  // Validate reports it
        LintNode(NodeContext{b, flow, flow_ctx + "/node:" + id, report}, scope, *node);
      }
      // Validate reports an output path that does not start with $. or
      // whose head is neither inputs nor a node of the flow.
      const NodeContext outputs{b, flow, flow_ctx, report};
      for (const auto& [output, binding] : flow.outputs) {
        for (const std::string& path : binding.from_any.value_or(std::vector{binding.from})) {
          const std::string_view head = PathHead(path);
          if (head == "inputs" || flow.nodes.contains(head)) {
            ReportPath(outputs, scope, "output " + Quote(output), path);
          }
        }
      }
    }
  }
  return report;
}

}  // namespace norvale::bundle
