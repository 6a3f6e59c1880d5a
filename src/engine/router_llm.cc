#include "engine/router_llm.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "engine/prompt_request.h"
#include "exec/path_expr.h"
#include "json/json.h"
#include "llm/request_trace.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

constexpr std::string_view kFence = "```";

// The decide_with config.
struct DecideWith {
  std::string model;
  std::string prompt;
  std::vector<std::string> choices;
  int64_t max_tokens = 0;
  std::optional<int64_t> thinking_budget;
  std::optional<std::string> reasoning_effort;
};

bool Present(const json::Node& obj, std::string_view key) {
  const json::Node* field = obj.Field(key);
  return field != nullptr && field->kind != json::Node::Kind::kNull;
}

Result<DecideWith> DecodeDecideWith(std::string_view text) {
  Result<json::Node> tree = json::ParseTree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  DecideWith d;
  if (tree->kind == json::Node::Kind::kNull) return d;
  if (tree->kind != json::Node::Kind::kObject) {
    return Fail("cannot decode " + std::string(json::KindName(tree->kind)) + " as object");
  }
  const json::Node& obj = *tree;
  Result<void> r = json::DecodeString(obj, "model", d.model);
  if (r) r = json::DecodeString(obj, "prompt", d.prompt);
  if (r) r = json::DecodeStringArray(obj, "choices", d.choices);
  if (r) r = json::DecodeInt(obj, "max_tokens", d.max_tokens);
  if (r && Present(obj, "thinking_budget")) {
    d.thinking_budget.emplace();
    r = json::DecodeInt(obj, "thinking_budget", *d.thinking_budget);
  }
  if (r && Present(obj, "reasoning_effort")) {
    d.reasoning_effort.emplace();
    r = json::DecodeString(obj, "reasoning_effort", *d.reasoning_effort);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return d;
}

Result<void> CheckDecideWith(const DecideWith& d) {
  if (d.model.empty()) return Fail("decide_with.model is required");
  if (d.prompt.empty()) return Fail("decide_with.prompt is required");
  if (d.choices.empty()) return Fail("decide_with.choices must not be empty");
  if (d.reasoning_effort && *d.reasoning_effort != "low" && *d.reasoning_effort != "medium" &&
      *d.reasoning_effort != "high") {
    return Fail("decide_with.reasoning_effort must be \"low\", \"medium\", or \"high\", got " +
                Quote(*d.reasoning_effort));
  }
  if (d.thinking_budget && *d.thinking_budget < 0) {
    return Fail("decide_with.thinking_budget must be >= 0, got " +
                std::to_string(*d.thinking_budget));
  }
  return {};
}

// {"type":"object","properties":{"decision":{"type":"string","enum":[...]}},
//  "required":["decision"]}
Object DecisionSchema(const std::vector<std::string>& choices) {
  Array options;
  options.reserve(choices.size());
  for (const std::string& c : choices) options.push_back(Value::String(c));
  Object decision;
  decision.Set("type", Value::String("string"));
  decision.Set("enum", Value::FromArray(std::move(options)));
  Object properties;
  properties.Set("decision", Value::FromObject(std::move(decision)));
  Object schema;
  schema.Set("type", Value::String("object"));
  schema.Set("properties", Value::FromObject(std::move(properties)));
  schema.Set("required", Value::FromArray(Array{Value::String("decision")}));
  return schema;
}

// The "decision" member of the reply's JSON (matched regardless of letter
// case; "" when missing).
Result<std::string> DecodeDecision(std::string_view json_text) {
  Result<json::Node> tree = json::ParseTree(json_text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::string decision;
  if (tree->kind == json::Node::Kind::kNull) return decision;
  if (tree->kind != json::Node::Kind::kObject) {
    return Fail("cannot decode " + std::string(json::KindName(tree->kind)) + " as object");
  }
  if (Result<void> r = json::DecodeString(*tree, "decision", decision); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return decision;
}

// "[a b c]".
std::string ChoiceList(const std::vector<std::string>& choices) {
  std::string out = "[";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ' ';
    out += choices[i];
  }
  return out + "]";
}

}  // namespace

std::string ExtractJson(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.starts_with('{')) return std::string(trimmed);
  size_t marker = trimmed.find("```json");
  size_t marker_size = 7;
  if (marker == std::string_view::npos) {
    marker = trimmed.find(kFence);
    marker_size = kFence.size();
  }
  if (marker == std::string_view::npos) return std::string(trimmed);
  std::string_view rest = trimmed.substr(marker + marker_size);
  if (size_t end = rest.find(kFence); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(TrimSpace(rest));
}

Result<LLMDecision> ExecuteLlmDecision(const RunContext& ctx, const std::string& node_name,
                                       std::string_view decide_with, const std::string& node_dir,
                                       const Object& inputs, const llm::LLMProvider* provider) {
  Result<DecideWith> config = DecodeDecideWith(decide_with);
  if (!config) return FailWrap("invalid decide_with config", std::move(config.error()));
  if (Result<void> ok = CheckDecideWith(*config); !ok) return std::unexpected(ok.error());

  std::string prompt = config->prompt;
  if (prompt.starts_with("./")) {
    // The file must lie in the node's folder, also where links lead.
    const std::string_view rel = std::string_view(prompt).substr(2);
    if (!bundle::StaysInNodeFolder(rel)) {
      return Fail(bundle::NodeFolderEscape("decide_with.prompt", prompt));
    }
    std::string path = JoinPath(node_dir, rel);
    Result<std::string> content = ReadFileWithin(node_dir, path, kBundleFileLimit);
    if (!content) return FailWrap("reading prompt file " + Quote(path), content.error());
    prompt = *std::move(content);
  }
  Result<std::string> rendered = exec::Render(prompt, inputs);
  if (!rendered) return FailWrap("rendering classify prompt", std::move(rendered.error()));

  llm::Message message;
  message.role = "user";
  std::vector<llm::ContentBlock> files = engine::CollectFileBlocks(inputs);
  if (files.empty()) {
    message.content = *std::move(rendered);
  } else {
    message.blocks.push_back(
        llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(rendered)});
    for (llm::ContentBlock& b : files) message.blocks.push_back(std::move(b));
  }

  llm::CompletionRequest req;
  req.model = config->model;
  req.max_tokens = config->max_tokens > 0 ? config->max_tokens : kDecisionMaxTokens;
  req.system = std::string(kClassifySystem);
  req.messages.push_back(std::move(message));
  req.temperature = 0.0;
  req.thinking_budget = config->thinking_budget;
  req.reasoning_effort = config->reasoning_effort;
  req.output_schema = DecisionSchema(config->choices);

  if (provider == nullptr) return Fail("LLM call failed: no LLM provider configured");
  trace::Emit(ctx, {.event = trace::kLLMRequest,
                    .node = node_name,
                    .model = req.model,
                    .inputs = llm::RequestToTrace(req)});
  Stopwatch watch;
  Result<llm::CompletionResponse> resp = provider->Complete(ctx, req);
  if (!resp) return FailWrap("LLM call failed", std::move(resp.error()));
  Object text;
  text.Set("text", Value::String(resp->content));
  trace::Emit(ctx, {.event = trace::kLLMResponse,
                    .node = node_name,
                    .model = req.model,
                    .output = std::move(text),
                    .input_tokens = resp->input_tokens,
                    .output_tokens = resp->output_tokens,
                    .duration_ms = watch.ElapsedMillis()});

  Result<std::string> decision = DecodeDecision(ExtractJson(resp->content));
  if (!decision) {
    return Fail(Error::WithCause(
        "parsing LLM response: " + decision.error().Message() + "; content: " + resp->content,
        decision.error()));
  }
  if (std::find(config->choices.begin(), config->choices.end(), *decision) ==
      config->choices.end()) {
    return Fail("LLM returned " + Quote(*decision) + " which is not in choices " +
                ChoiceList(config->choices));
  }
  return LLMDecision{*std::move(decision), config->model};
}

}  // namespace norvale::engine
