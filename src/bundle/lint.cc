// Lint: Validate's checks, then what the loader's parse of each node's
// settings found, then the references the parsed settings make.
#include "bundle/lint.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "bundle/flow_order.h"
#include "schema/output_schema.h"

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
  const FlowOrder& order;
};

// Who reads a path: a node of the flow, or the flow's outputs (`reader`
// empty), through `from` or one path of a `from_any` list.
struct PathReader {
  std::string_view reader{};
  bool any_of = false;
  bool optional = false;  // an optional input binding: null is expected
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

// The dot-separated segments after "$.".
std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> segments;
  for (std::string_view rest = path.substr(2);;) {
    const size_t dot = rest.find('.');
    segments.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return segments;
}

PathProblem CheckPath(const PathScope& scope, std::string_view path) {
  const std::string quoted = "path " + Quote(path);
  if (path.size() < 2 || !path.starts_with("$.")) return {.error = quoted + ": must start with $."};
  const std::vector<std::string> segments = PathSegments(path);
  const std::string& head = segments[0];
  const bool iteration_variable = scope.iteration_variables.contains(head);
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
    std::vector<std::string> nodes;
    for (const auto& [id, ref] : scope.flow.nodes) nodes.push_back(id);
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

// The keys a JSON Schema gives an object, when it names them closely enough
// to call any other key a mistake: its "properties", with nothing beside
// them that lets further keys in or combines other schemas.
std::optional<std::vector<std::string>> SchemaFields(const Value& schema) {
  const Object* obj = schema.IfObject();
  if (obj == nullptr) return std::nullopt;
  const Value* properties = obj->Find("properties");
  if (properties == nullptr || !properties->IsObject()) return std::nullopt;
  if (const Value* extra = obj->Find("additionalProperties");
      extra != nullptr && !(extra->IsBool() && !extra->AsBool())) {
    return std::nullopt;
  }
  for (std::string_view open :
       {"patternProperties", "allOf", "anyOf", "oneOf", "$ref", "if", "dependencies"}) {
    if (obj->Find(open) != nullptr) return std::nullopt;
  }
  std::vector<std::string> fields;
  for (const auto& [key, value] : properties->AsObject()) fields.push_back(key);
  return fields;
}

// The keys of the output object `def` gives, when its settings fix them.
std::optional<std::vector<std::string>> OutputFields(const Bundle& b, const Node& def) {
  if (auto map = SettingsAs<MapSettings>(def.settings)) return std::vector<std::string>{"items"};
  if (auto loop = SettingsAs<LoopSettings>(def.settings)) {
    return std::vector<std::string>{(*loop)->accumulate.empty() ? "items" : (*loop)->accumulate};
  }
  if (auto parallel = SettingsAs<ParallelSettings>(def.settings)) {
    std::vector<std::string> fields;
    for (const auto& [branch, target] : (*parallel)->branches) fields.push_back(branch);
    return fields;
  }
  if (auto transform = SettingsAs<TransformSettings>(def.settings)) {
    std::vector<std::string> fields;
    for (const TransformField& field : (*transform)->output) fields.push_back(field.name);
    return fields;
  }
  if (auto subflow = SettingsAs<SubflowSettings>(def.settings)) {
    const Flow* flow = b.FindFlow((*subflow)->flow);
    if (flow == nullptr) return std::nullopt;
    std::vector<std::string> fields;
    for (const auto& [name, binding] : flow->outputs) fields.push_back(name);
    return fields;
  }
  if (auto router = SettingsAs<RouterSettings>(def.settings)) {
    if ((*router)->decide_with || def.inputs.contains("decision")) {
      return std::vector<std::string>{"decision"};
    }
    return std::vector<std::string>{};
  }
  return std::nullopt;
}

// Checks the keys a path reads below a node's output against the fields
// the node's settings or its output_schema give it. A prompt node's schema
// is followed into nested objects while it names their properties.
void CheckOutputFields(const NodeContext& n, const std::string& at, const Node& producer,
                       std::string_view producer_id, const std::vector<std::string>& keys) {
  std::optional<Value> schema;
  std::optional<std::vector<std::string>> fields;
  if (producer.type == "prompt") {
    if (producer.output_schema.empty()) return;
    Result<Value> doc = schema::OutputSchemaDocument(producer.output_schema);
    if (!doc) return;
    schema = *std::move(doc);
    fields = SchemaFields(*schema);
  } else {
    fields = OutputFields(n.b, producer);
  }
  std::string walked;
  for (const std::string& key : keys) {
    if (!fields) return;
    const std::string prefix = walked.empty() ? "" : walked + ".";
    if (std::find(fields->begin(), fields->end(), key) == fields->end()) {
      std::optional<std::string> near = Closest(key, *fields);
      n.AddError(at + ": node " + Quote(producer_id) + " has no output field " +
                 Quote(prefix + key) +
                 (near ? " (did you mean " + Quote(prefix + *near) + "?)" : ""));
      return;
    }
    walked = prefix + key;
    if (!schema) return;
    schema = *schema->AsObject().Find("properties")->AsObject().Find(key);
    fields = SchemaFields(*schema);
  }
}

// Whether the node a sound path names has run when `reader` reads it, and
// whether the keys it reads are fields of that node's output. Flow outputs
// read after the walk: a node that never runs before it ends is an error;
// one that runs on some routes only is a warning for `from`, where the
// output is then null, and expected for a `from_any` list, whose paths
// stand in for each other. An optional input binding expects null as well.
void CheckNodeRead(const NodeContext& n, const PathScope& scope, const PathReader& r,
                   const std::string& what, std::string_view path) {
  std::vector<std::string> segments = PathSegments(path);
  if (segments.size() < 2 || segments[0] == "inputs" || segments[1] != "output" ||
      scope.iteration_variables.contains(segments[0])) {
    return;
  }
  const std::string& producer = segments[0];
  auto ref = scope.flow.nodes.find(producer);
  if (ref == scope.flow.nodes.end()) return;
  const std::string at = what + ": path " + Quote(path);
  const std::string reader = r.reader.empty() ? "the flow's outputs" : Quote(r.reader);
  const std::optional<RunsBefore> runs = r.reader.empty()
                                             ? scope.order.BeforeEnd(producer)
                                             : scope.order.BeforeNode(producer, r.reader);
  if (runs == RunsBefore::kNever) {
    n.AddError(at + ": node " + Quote(producer) + " is not upstream of " + reader);
  } else if (runs == RunsBefore::kSometimes && !r.any_of && !r.optional) {
    n.AddWarning(at + ": node " + Quote(producer) + " is upstream of " + reader +
                 " on some routes only");
  }
  if (const Node* def = n.b.FindNode(ref->second); def != nullptr) {
    CheckOutputFields(n, at, *def, producer,
                      std::vector<std::string>(segments.begin() + 2, segments.end()));
  }
}

// Reports the problems of `path`, read by `what`, in `scope`.
void ReportPath(const NodeContext& n, const PathScope& scope, const PathReader& r,
                const std::string& what, std::string_view path) {
  PathProblem problem = CheckPath(scope, path);
  if (!problem.error.empty()) n.AddError(what + ": " + problem.error);
  if (!problem.warning.empty()) n.AddWarning(what + ": " + problem.warning);
  if (problem.error.empty()) CheckNodeRead(n, scope, r, what, path);
}

// The names of the {{ name }} placeholders in `text`, as templates find
// them: leftmost first, not overlapping, a name of ASCII letters, digits
// and "_" with optional blanks, tabs, line breaks or form feeds around it.
std::vector<std::string> Placeholders(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::vector<std::string> names;
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    size_t i = at + 2;
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && word(text[i])) ++i;
    const size_t end = i;
    while (i < text.size() && blank(text[i])) ++i;
    if (end > start && text.substr(i, 2) == "}}") {
      names.emplace_back(text.substr(start, end - start));
      at = i + 2;
    } else {
      at += 1;
    }
  }
  return names;
}

// Templates are filled from the node's inputs alone: a placeholder that
// names no input fails the node when it renders.
void CheckTemplate(const NodeContext& n, const Node& node, const std::string& what,
                   std::string_view text) {
  for (const std::string& name : Placeholders(text)) {
    if (node.inputs.contains(name)) continue;
    std::vector<std::string> inputs;
    for (const auto& [input, binding] : node.inputs) inputs.push_back(input);
    n.AddError(what + ": template placeholder {{ " + name + " }} has no corresponding input" +
               DidYouMean(name, inputs));
  }
}

void CheckTemplates(const NodeContext& n, const Node& node) {
  if (!node.settings) return;
  if (const auto* prompt = std::get_if<PromptSettings>(&*node.settings)) {
    CheckTemplate(n, node, "system", prompt->system);
    if (!prompt->messages) CheckTemplate(n, node, "user", prompt->user);
    for (size_t i = 0; prompt->messages && i < prompt->messages->size(); ++i) {
      const PromptTurn& turn = (*prompt->messages)[i];
      const std::string at = "messages[" + std::to_string(i) + "]";
      if (turn.is_text) CheckTemplate(n, node, at, turn.text);
      for (const ContentItem& item : turn.items) {
        if (item.type == "text") CheckTemplate(n, node, at, item.value);
      }
    }
  } else if (const auto* router = std::get_if<RouterSettings>(&*node.settings)) {
    if (router->decide_with) {
      CheckTemplate(n, node, "decide_with.prompt", router->decide_with->prompt_text);
    }
  } else if (const auto* call = std::get_if<ToolCallSettings>(&*node.settings)) {
    for (const ToolArg& arg : call->args) {
      if (arg.is_template) CheckTemplate(n, node, "arg " + Quote(arg.name), arg.value.AsString());
    }
  } else if (const auto* transform = std::get_if<TransformSettings>(&*node.settings)) {
    for (const TransformField& field : transform->output) {
      if (field.source == TransformField::Source::kTemplate) {
        CheckTemplate(n, node, "output " + Quote(field.name), field.text);
      }
    }
  }
}

// A config key no reader of the node's type looks up: a misspelt setting
// would otherwise be ignored without a word.
void CheckConfigKeys(const NodeContext& n, const Node& node) {
  std::optional<std::span<const std::string_view>> known = KnownConfigKeys(node.type);
  if (!known) return;
  const std::vector<std::string> candidates(known->begin(), known->end());
  for (const auto& [key, raw] : node.config) {
    if (std::find(known->begin(), known->end(), key) != known->end()) continue;
    n.AddError("config key " + Quote(key) + " is not a " + node.type + " setting" +
               DidYouMean(key, candidates));
  }
}

// An output_schema that cannot be checked fails its node after the call
// that produced the output has been paid for.
void CheckOutputSchema(const NodeContext& n, const Node& node) {
  if (!node.settings) return;
  const auto* prompt = std::get_if<PromptSettings>(&*node.settings);
  if (prompt == nullptr || !prompt->output_schema.check || *prompt->output_schema.check) return;
  n.AddError(prompt->output_schema.check->error().Message());
}

void LintNode(const NodeContext& n, const PathScope& scope, std::string_view id, const Node& node) {
  const PathReader r{.reader = id};
  for (const auto& [name, binding] : node.inputs) {
    if (binding.value && !binding.from.empty()) {
      n.AddError("input " + Quote(name) + ": " + std::string(kBothFromAndValue));
    } else if (!binding.from.empty()) {
      ReportPath(n, scope, PathReader{.reader = id, .optional = binding.optional},
                 "input " + Quote(name), binding.from);
    }
  }
  if (node.settings) {
    if (const auto* map = std::get_if<MapSettings>(&*node.settings)) {
      ReportPath(n, scope, r, "over", map->over);
    } else if (const auto* loop = std::get_if<LoopSettings>(&*node.settings)) {
      ReportPath(n, scope, r, "over", loop->over);
    } else if (const auto* transform = std::get_if<TransformSettings>(&*node.settings)) {
      for (const TransformField& field : transform->output) {
        if (field.source == TransformField::Source::kFrom) {
          ReportPath(n, scope, r, "output " + Quote(field.name), field.text);
        }
      }
    }
  }
  CheckTemplates(n, node);
  CheckConfigKeys(n, node);
  CheckOutputSchema(n, node);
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
      const FlowOrder order(b, flow);
      const PathScope scope{flow, iteration_variables, order};
      for (const auto& [id, ref] : flow.nodes) {
        const Node* node = b.FindNode(ref);
        if (node == nullptr) continue;  // Validate reports it
        LintNode(NodeContext{b, flow, flow_ctx + "/node:" + id, report}, scope, id, *node);
      }
      // Validate reports an output path that does not start with $. or
      // whose head is neither inputs nor a node of the flow.
      const NodeContext outputs{b, flow, flow_ctx, report};
      for (const auto& [output, binding] : flow.outputs) {
        const PathReader r{.any_of = binding.from_any.has_value()};
        for (const std::string& path : binding.from_any.value_or(std::vector{binding.from})) {
          const std::string_view head = PathHead(path);
          if (head == "inputs" || flow.nodes.contains(head)) {
            ReportPath(outputs, scope, r, "output " + Quote(output), path);
          }
        }
      }
    }
  }
  return report;
}

}  // namespace norvale::bundle
