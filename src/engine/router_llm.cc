/*
 * Asks a model to pick one of a fixed set of choices and accepts the answer only if it is one of
 * them. ExecuteLlmDecision renders the prompt, builds a request with DecisionSchema, sends it,
 * then passes the reply through ExtractJson and DecodeDecision to a membership check. The first
 * step that fails ends the call with its own error text. Nothing is kept between calls, so
 * concurrent callers share only the provider and the tracer.
 */
#include "engine/router_llm.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/quote.h"
#include "base/text.h"
#include "engine/prompt_request.h"
#include "exec/path_expr.h"
#include "json/json.h"
#include "llm/request_trace.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

constexpr std::string_view kFence = "```";

// {"type":"object","properties":{"decision":{"type":"string","enum":[...]}},
//  "required":["decision"]}
Object DecisionSchema(const std::vector<std::string>& choices) {
  // The schema only asks for a listed value; the reply is still checked against the choices
  // afterwards, because a provider may not enforce it.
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
  // A bare null counts as an object without members: it yields "", which the choice check then
  // judges.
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
  // Tested before the fence search, so backticks inside a JSON string do not cut the object short.
  if (trimmed.starts_with('{')) return std::string(trimmed);
  // The tagged fence is looked for in the whole text first, so an earlier bare fence does not win
  // over a later ```json one.
  size_t marker = trimmed.find("```json");
  size_t marker_size = 7;
  if (marker == std::string_view::npos) {
    marker = trimmed.find(kFence);
    marker_size = kFence.size();
  }
  if (marker == std::string_view::npos) return std::string(trimmed);
  std::string_view rest = trimmed.substr(marker + marker_size);
  // Without a closing fence everything after the marker is kept.
  if (size_t end = rest.find(kFence); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(TrimSpace(rest));
}

Result<LLMDecision> ExecuteLlmDecision(const RunContext& ctx, const std::string& node_name,
                                       const bundle::DecideWithSettings& config,
                                       const Object& inputs, const llm::LLMProvider* provider) {
  Result<std::string> rendered = exec::Render(config.prompt_text, inputs);
  if (!rendered) return FailWrap("rendering classify prompt", std::move(rendered.error()));

  llm::Message message;
  message.role = "user";
  std::vector<llm::ContentBlock> files = engine::CollectFileBlocks(inputs);
  // Without files the prompt is plain content; with files it becomes the first block, the files
  // follow, and content stays unset.
  if (files.empty()) {
    message.content = *std::move(rendered);
  } else {
    message.blocks.push_back(
        llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(rendered)});
    for (llm::ContentBlock& b : files) message.blocks.push_back(std::move(b));
  }

  llm::CompletionRequest req;
  req.model = config.model;
  // Zero or a negative limit selects the default.
  req.max_tokens = config.max_tokens > 0 ? config.max_tokens : bundle::kDecisionMaxTokens;
  req.system = std::string(kClassifySystem);
  req.messages.push_back(std::move(message));
  req.temperature = 0.0;
  req.thinking_budget = config.thinking_budget;
  req.reasoning_effort = config.reasoning_effort;
  req.output_schema = DecisionSchema(config.choices);
  req.caller = node_name;

  // Checked after rendering, so a prompt error is reported first, and before the event, so no
  // request is traced that was not sent.
  if (provider == nullptr) return Fail("LLM call failed: no LLM provider configured");
  trace::Emit(ctx, {.event = trace::kLLMRequest,
                    .node = node_name,
                    .model = req.model,
                    .inputs = llm::RequestToTrace(req)});
  Stopwatch watch;
  Result<llm::CompletionResponse> resp = provider->Complete(ctx, req);
  // A failed call leaves an llm_request event without an llm_response.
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

  // Decoding follows the response event, so the trace holds the raw reply even when it cannot be
  // parsed.
  Result<std::string> decision = DecodeDecision(ExtractJson(resp->content));
  if (!decision) {
    return Fail(Error::WithCause(
        "parsing LLM response: " + decision.error().Message() + "; content: " + resp->content,
        decision.error()));
  }
  // The match is exact: "Billing" is refused when the choice is "billing", and so is the "" of a
  // missing key unless "" is a choice.
  if (std::find(config.choices.begin(), config.choices.end(), *decision) == config.choices.end()) {
    return Fail("LLM returned " + Quote(*decision) + " which is not in choices " +
                ChoiceList(config.choices));
  }
  return LLMDecision{*std::move(decision), config.model};
}

}  // namespace norvale::engine
