// Lint: Validate's checks, then what the loader's parse of each node's
// settings found, then the references the parsed settings make.
#include "bundle/lint.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/quote.h"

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

void LintNode(const NodeContext& n, const Node& node) {
  for (const auto& [name, binding] : node.inputs) {
    if (binding.value && !binding.from.empty()) {
      n.AddError("input " + Quote(name) + ": " + std::string(kBothFromAndValue));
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

}  // namespace

LintReport Lint(const Bundle& b) {
  LintReport report;
  report.errors = Validate(b);
  for (const auto& [name, versions] : b.flows) {
    for (const auto& [version, flow] : versions) {
      const std::string flow_ctx = "flows/" + name + "/" + version;
      for (const auto& [id, ref] : flow.nodes) {
        const Node* node = b.FindNode(ref);
        if (node == nullptr) continue;  // Validate reports it
        LintNode(NodeContext{b, flow, flow_ctx + "/node:" + id, report}, *node);
      }
    }
  }
  return report;
}

}  // namespace norvale::bundle
