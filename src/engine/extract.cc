/*
 * Turns a model's final answer into an object, locally if possible and otherwise with a second
 * model call. ExtractOrHaiku runs the steps in order: refuse a truncated answer, take the
 * schemaless path, search the text for an object, and last choose a model and ask it. An Anthropic
 * model is called directly, with the meter's Begin and Finish around the call; another provider's
 * model is reached through the meter's Complete. Objects found on the schema path, in the answer
 * or by the second call, pass through UnwrapSchemaEcho before they are returned.
 */
#include "engine/extract.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "json/json.h"
#include "llm/direct_call.h"

namespace norvale::engine {
namespace {

constexpr std::string_view kTruncated =
    "LLM output was truncated (stop_reason: max_tokens); increase max_tokens in node config or "
    "simplify the prompt";
constexpr std::string_view kFence = "```";
// Also put before errors of the other providers' extraction calls, so failures read the same
// whichever model was asked.
constexpr std::string_view kHaikuPrefix = "haiku extraction";

// The words of a JSON Schema that an answer echoing the schema's shape puts
// beside its "properties".
constexpr std::array<std::string_view, 9> kSchemaWords = {
    "properties",           "type",        "required", "$schema", "$defs", "definitions",
    "additionalProperties", "description", "title",
};

// The extraction call may take as long as the API's own clients allow.
constexpr std::chrono::minutes kExtractionTimeout{10};

// Invalid JSON and valid JSON of another kind, such as [1, 2] or null, both give nullopt; callers
// then go on to their next step.
std::optional<Object> ParseObject(std::string_view text) {
  Result<Value> v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return v->AsObject();
}

bool IsSchemaWord(std::string_view key) {
  for (std::string_view w : kSchemaWords) {
    if (w == key) return true;
  }
  return false;
}

// The small model of each provider that extraction falls back to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSmallModels = {{
    {"anthropic", kExtractionModel},
    {"openai", "gpt-4.1-mini"},
    {"gemini", "gemini-2.5-flash-lite"},
}};

// The user text of the extraction call.
std::string ExtractionText(std::string_view text, const bundle::OutputSchema& schema) {
  // Shared by both call paths, so every provider's model is given the same user text.
  std::string user = "JSON schema describing the desired output:\n";
  user += schema.json;
  user += "\n\nText to extract the data from:\n";
  user += text;
  return user;
}

// The request body: model, max_tokens, the extraction prompt as one system
// text block and one user message of one text block.
std::string ExtractionBody(std::string_view text, const bundle::OutputSchema& schema,
                           std::string_view model) {
  const std::string user = ExtractionText(text, schema);
  // Keys come out in the order they are written here, and a test compares the body byte for byte,
  // so moving a key changes the request it expects.
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("max_tokens");
  w.Int(kExtractionMaxTokens);
  w.Key("system");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(kExtractionPrompt);
  w.EndObject();
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(user);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Asks a model of another provider, through the run's provider `meter`
// (which also counts the call), for the object `ExtractWithHaiku` asks for.
Result<Object> ExtractThroughProvider(const RunContext& ctx, std::string_view text,
                                      const bundle::OutputSchema& schema,
                                      const ExtractionModel& model, const llm::UsageMeter* meter,
                                      std::string_view node) {
  const std::string name = model.provider + "/" + model.model;
  // Only Anthropic has a direct call here; another provider can be reached through a meter or not
  // at all.
  if (meter == nullptr) return Fail(std::string(kHaikuPrefix) + ": no provider for " + name);
  llm::CompletionRequest req;
  req.model = name;
  req.max_tokens = kExtractionMaxTokens;
  req.system = std::string(kExtractionPrompt);
  req.messages = {llm::Message{.role = "user", .content = ExtractionText(text, schema)}};
  req.caller = std::string(node);
  Result<llm::CompletionResponse> resp = meter->Complete(ctx, req);
  if (!resp) return FailWrap(kHaikuPrefix, std::move(resp.error()));
  if (std::optional<Object> found = ParseJsonFlexible(resp->content)) return *std::move(found);
  return Fail(std::string(kHaikuPrefix) + ": no valid JSON in response");
}

}  // namespace

Result<ExtractionModel> ChooseExtractionModel(const llm::EnvLookup& env,
                                              std::string_view node_provider,
                                              bool anthropic_keyless) {
  // A variable that is set but empty counts as unset.
  if (std::optional<std::string> chosen = env(kExtractionModelVar); chosen && !chosen->empty()) {
    const size_t slash = chosen->find('/');
    // Without a slash, substr(0, npos) takes the whole text, so "openai" alone would pass as a
    // known provider; the npos test below rejects it. In "openai/" the slash is at 6 and 6 + 1
    // equals the size, so the empty model is rejected. Only the first slash splits: "openai/a/b"
    // names the model "a/b".
    const std::string_view provider = std::string_view(*chosen).substr(0, slash);
    const bool known = std::any_of(kSmallModels.begin(), kSmallModels.end(),
                                   [&](const auto& small) { return small.first == provider; });
    if (slash == std::string::npos || !known || slash + 1 == chosen->size()) {
      return Fail(
          fmt::format("{} {}: want provider/model, the provider one of anthropic, openai "
                      "or gemini",
                      kExtractionModelVar, Quote(*chosen)));
    }
    return ExtractionModel{.provider = std::string(provider), .model = chosen->substr(slash + 1)};
  }
  std::optional<std::string> key = env("ANTHROPIC_API_KEY");
  if (anthropic_keyless || (key && !key->empty())) {
    return ExtractionModel{.provider = "anthropic", .model = std::string(kExtractionModel)};
  }
  // The node's provider matters only from here on: a usable Anthropic key has already won, even
  // for an openai or gemini node.
  for (const auto& [provider, model] : kSmallModels) {
    if (provider == node_provider) {
      return ExtractionModel{.provider = std::string(provider), .model = std::string(model)};
    }
  }
  // Reached for a provider outside the table. With no key set, the direct call then fails and
  // reports the missing key.
  return ExtractionModel{.provider = "anthropic", .model = std::string(kExtractionModel)};
}

std::optional<Object> ParseJsonFlexible(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with(kFence)) {
    // "```json" loses 3 + 4 = 7 characters here. The match is case-sensitive: after "```JSON" the
    // next line removes just the backticks, "JSON" stays in front, and the brace search below has
    // to find the object.
    if (text.substr(kFence.size()).starts_with("json")) text.remove_prefix(kFence.size() + 4);
    if (text.starts_with(kFence)) text.remove_prefix(kFence.size());
    // Cuts at the last fence, which also drops prose after it. An answer with no closing fence is
    // kept to its end.
    if (size_t last = text.rfind(kFence); last != std::string_view::npos) {
      text = text.substr(0, last);
    }
    text = TrimSpace(text);
  }
  if (std::optional<Object> whole = ParseObject(text)) return whole;
  // The span must parse as one object. "[{"a":1}]" gives {"a":1}, but "{"a":1} and {"b":2}" spans
  // both objects and gives nullopt. For "} x {" the first brace is at 4 and the last at 0, so the
  // order test keeps the length below from wrapping around.
  size_t first = text.find('{');
  size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
    return std::nullopt;
  }
  return ParseObject(text.substr(first, last - first + 1));
}

std::optional<Object> UnwrapSchemaEcho(std::optional<Object> data,
                                       const bundle::OutputSchema& schema) {
  if (!data || !schema.unwrap_echo) return data;
  const Value* inner = data->Find("properties");
  if (inner == nullptr || !inner->IsObject()) return data;
  // A single key that is not a schema word, such as "temp", means the data has real fields of its
  // own, and unwrapping would lose them.
  for (const auto& [key, value] : *data) {
    if (!IsSchemaWord(key)) return data;
  }
  return inner->AsObject();
}

Result<Object> ExtractOutput(const llm::CompletionResponse& resp) {
  // Checked again here because this function can be called without ExtractOrHaiku.
  if (resp.stop_reason == "max_tokens") return Fail(std::string(kTruncated));
  if (std::optional<Object> whole = ParseObject(resp.content)) return *std::move(whole);
  Object text;
  text.Set("text", Value::String(resp.content));
  return text;
}

Result<Object> ExtractWithHaiku(const RunContext& ctx, std::string_view text,
                                const bundle::OutputSchema& schema,
                                const llm::ProviderClient& client, const llm::UsageMeter* meter,
                                std::string_view node, std::string_view model) {
  std::string body = ExtractionBody(text, schema, model);
  std::optional<llm::UsageMeter::Ticket> ticket;
  // Begin comes before sending, so a refused call costs nothing. The estimate is a quarter of the
  // body's bytes rounded up: 9 bytes give (9 + 3) / 4 = 3. It has to be taken before the body is
  // moved into the call below.
  if (meter != nullptr) {
    // The body's size stands in for its prompt: a little more than it.
    Result<llm::UsageMeter::Ticket> t =
        meter->Begin(ctx, node, "anthropic/" + std::string(model),
                     static_cast<int64_t>(body.size() + 3) / 4, kExtractionMaxTokens);
    if (!t) return FailWrap(kHaikuPrefix, std::move(t.error()));
    ticket = *std::move(t);
  }
  llm::TokenUsage usage;
  Result<std::vector<std::string>> texts =
      llm::AnthropicMessageTexts(ctx, client, std::move(body), kExtractionTimeout, &usage);
  // Runs before the result is examined, so that a failed call closes its ticket too.
  if (ticket) meter->Finish(*ticket, usage);
  if (!texts) return FailWrap(kHaikuPrefix, std::move(texts.error()));
  // The first text block that yields an object wins; later blocks are not read.
  for (const std::string& t : *texts) {
    if (std::optional<Object> found = ParseJsonFlexible(t)) return *std::move(found);
  }
  return Fail(std::string(kHaikuPrefix) + ": no valid JSON in response");
}

Result<Object> ExtractOrHaiku(const RunContext& ctx, const bundle::OutputSchema& schema,
                              const llm::CompletionResponse& resp, const llm::EnvLookup& env,
                              const llm::UsageMeter* meter, std::string_view node,
                              std::string_view node_provider) {
  // Comes first because a cut answer can still contain something that parses, which would pass for
  // the full output.
  if (resp.stop_reason == "max_tokens") return Fail(std::string(kTruncated));
  if (schema.json.empty()) return ExtractOutput(resp);
  if (std::optional<Object> found = ParseJsonFlexible(resp.content)) {
    // Dereferencing is sound: given an object, UnwrapSchemaEcho returns one, changed or not.
    return *UnwrapSchemaEcho(std::move(found), schema);
  }
  // A run's meter carries the client over the run's HTTP client (and so its
  // cassette); without one the call goes out on its own.
  const bool run_client = meter != nullptr && meter->DirectClient();
  // The && guards the dereference: `keyless` is read only when the meter has a client.
  Result<ExtractionModel> model =
      ChooseExtractionModel(env, node_provider, run_client && meter->DirectClient()->keyless);
  if (!model) return FailWrap(kHaikuPrefix, std::move(model.error()));
  Result<Object> extracted =
      model->provider != "anthropic"
          ? ExtractThroughProvider(ctx, resp.content, schema, *model, meter, node)
          : ExtractWithHaiku(
                ctx, resp.content, schema,
                run_client ? *meter->DirectClient()
                           : llm::AnthropicClientFromEnv(env, std::make_shared<net::HttpClient>()),
                meter, node, model->model);
  // Passed on unchanged, since both call paths have already added the prefix.
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  // The second model may echo the schema's shape as well, despite its prompt.
  return *UnwrapSchemaEcho(*std::move(extracted), schema);
}

}  // namespace norvale::engine
