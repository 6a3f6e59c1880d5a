/*
 * Turns a model's answer into a JSON object, asking a second model only when the answer holds
 * none. extractOrHaiku drives the work: it refuses a truncated answer, hands one without a schema
 * to extractOutput, and otherwise tries parseJSONFlexible on the text. Only if that finds nothing
 * does extractWithHaiku send the text and the schema to the API. Objects found on either schema
 * path go through unwrapSchemaEcho last.
 */
#include "llm/extract.h"

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "base/text.h"
#include "json/json.h"
#include "llm/prompt_request.h"
#include "llm/provider_http.h"

namespace norvale::llm {
namespace {

// Shared by extractOutput and extractOrHaiku, so a cut-off answer reads the same with and without
// a schema.
constexpr std::string_view kTruncated =
    "LLM output was truncated (stop_reason: max_tokens); increase max_tokens in node config or "
    "simplify the prompt";
constexpr std::string_view kFence = "```";
// Leads each error extractWithHaiku returns, which sets a failed second call apart from a failure
// of the first.
constexpr std::string_view kHaikuPrefix = "haiku extraction";

// The words of a JSON Schema that an answer echoing the schema's shape puts
// beside its "properties".
constexpr std::array<std::string_view, 9> kSchemaWords = {
    "properties",           "type",        "required", "$schema", "$defs", "definitions",
    "additionalProperties", "description", "title",
};

// The extraction call may take as long as the API's own clients allow.
constexpr std::chrono::minutes kExtractionTimeout{10};

// Broken JSON and valid JSON of another kind, such as [1] or "x", both give nullopt.
std::optional<Object> parseObject(std::string_view text) {
  Result<Value> v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->AsObject();
}

// Names are compared whole and by case, so "Type" is not a schema word.
bool isSchemaWord(std::string_view key) {
  for (std::string_view w : kSchemaWords) {
    if (w == key) return true;
  }
  return false;
}

// The request body: model, max_tokens, the extraction prompt as one system
// text block and one user message of one text block.
std::string extractionBody(std::string_view text, const bundle::RawMap& schema) {
  // Schema and text are joined plainly here; the writer escapes their quotes and line breaks when
  // the whole goes in as one JSON string.
  std::string user = "JSON schema describing the desired output:\n";
  user += schemaJSON(schema);
  user += "\n\nText to extract the data from:\n";
  user += text;

  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(kExtractionModel);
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

// `POST "<url>": <status>[ <reason>]: <type>: <message> (request-id <id>)`,
// the provider's error type and message kept for the reader.
Error statusError(std::string_view url, const net::Response& resp) {
  // The request id comes from the header first. One in the body replaces it, but only beside an
  // error object; any other body is quoted as an excerpt.
  std::string text = detail::StatusText(url, resp.status);
  std::string request_id(resp.Header("request-id"));
  Result<Value> body = json::Parse(resp.body);
  const Object* obj = body ? body->IfObject() : nullptr;
  const Object* err = obj ? detail::ObjectField(*obj, "error") : nullptr;
  if (err != nullptr) {
    text += ": " + detail::StringField(*err, "type") + ": " + detail::StringField(*err, "message");
    if (std::string id = detail::StringField(*obj, "request_id"); !id.empty()) request_id = id;
  } else if (!resp.body.empty()) {
    text += ": ";
    text.append(detail::BodyExcerpt(resp.body));
  }
  if (!request_id.empty()) text += " (request-id " + request_id + ")";
  return Error::New(std::move(text));
}

}  // namespace

// Tries the text without its code fence first, then the span from the first "{" to the last "}".
// Returns nullopt when neither is one JSON object.
std::optional<Object> parseJSONFlexible(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with(kFence)) {
    // Drops the 7 bytes of a fence tagged json, or the 3 of a bare one. Another tag, as in ```js,
    // stays in front of the object until the brace search cuts it off.
    if (text.substr(kFence.size()).starts_with("json")) text.remove_prefix(kFence.size() + 4);
    if (text.starts_with(kFence)) text.remove_prefix(kFence.size());
    // A missing closing fence is accepted: the text is then kept to its end.
    if (size_t last = text.rfind(kFence); last != std::string_view::npos) {
      text = text.substr(0, last);
    }
    text = TrimSpace(text);
  }
  if (std::optional<Object> whole = parseObject(text)) return whole;
  size_t first = text.find('{');
  size_t last = text.rfind('}');
  // Braces in the wrong order, as in "} {", enclose nothing.
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
    return std::nullopt;
  }
  // The span is the widest one, so {"a":1} or {"b":2} is taken as a single piece, fails to parse
  // and gives nullopt.
  return parseObject(text.substr(first, last - first + 1));
}

// A model may answer in the shape of the schema: {"type":"object","properties":{"city":"Oslo"}}
// becomes {"city":"Oslo"}. Whenever a check below fails, the data is returned unchanged. The
// result is empty only when the input is.
std::optional<Object> unwrapSchemaEcho(std::optional<Object> data, const bundle::RawMap& schema) {
  if (!data) return data;
  auto props = schema.find("properties");
  if (props == schema.end()) return data;
  std::optional<Object> described = parseObject(props->second);
  // If the schema itself describes a field named "properties", that member may be real data and
  // must stay.
  if (!described || described->Contains("properties")) return data;
  const Value* inner = data->Find("properties");
  if (inner == nullptr || !inner->is_object()) return data;
  // One key outside the schema words, such as "city" beside "properties", marks the object as an
  // answer and not an echo.
  for (const auto& [key, value] : *data) {
    if (!isSchemaWord(key)) return data;
  }
  return inner->AsObject();
}

// Accepts only an answer that is a JSON object as a whole. Anything else, fenced JSON and arrays
// included, is kept as text: Sunny becomes {"text":"Sunny"}.
Result<Object> extractOutput(const CompletionResponse& resp) {
  if (resp.StopReason == "max_tokens") return Fail(std::string(kTruncated));
  if (std::optional<Object> whole = parseObject(resp.Content)) return *std::move(whole);
  Object text;
  text.Set("text", Value::String(resp.Content));
  return text;
}

Result<Object> extractWithHaiku(const RunContext& ctx, std::string_view text,
                                const bundle::RawMap& schema, const ProviderClient& client) {
  if (client.api_key.empty()) {
    return FailWrap(kHaikuPrefix, Error::New("ANTHROPIC_API_KEY is not set"));
  }
  const std::string url = detail::JoinURL(client.base_url, "/v1/messages");
  net::Request req{
      .url = url,
      .body = extractionBody(text, schema),
      .headers = {"x-api-key: " + client.api_key, "anthropic-version: 2023-06-01",
                  "content-type: application/json"},
      .timeout = kExtractionTimeout,
  };
  // One attempt only: a transport failure or a status other than 2xx goes straight back to the
  // caller.
  Result<net::Response> resp = client.http->Post(ctx, req);
  if (!resp) return FailWrap(kHaikuPrefix, std::move(resp.error()));
  if (!detail::IsSuccess(resp->status)) return FailWrap(kHaikuPrefix, statusError(url, *resp));

  Result<Value> body = json::Parse(resp->body);
  if (!body) {
    return FailWrap(kHaikuPrefix, Error::Wrap("decoding response", std::move(body.error())));
  }
  const Object* message = body->IfObject();
  const Array* content = message ? detail::ArrayField(*message, "content") : nullptr;
  if (content != nullptr) {
    for (const Value& block : *content) {
      const Object* b = block.IfObject();
      if (b == nullptr || detail::StringField(*b, "type") != "text") continue;
      // The first text block that yields an object wins, and later blocks are not read.
      if (std::optional<Object> found = parseJSONFlexible(detail::StringField(*b, "text"))) {
        return *std::move(found);
      }
    }
  }
  // Also reached when the body is no object or has no content array.
  return Fail(std::string(kHaikuPrefix) + ": no valid JSON in response");
}

Result<Object> extractOrHaiku(const RunContext& ctx, const bundle::RawMap& schema,
                              const CompletionResponse& resp, const EnvLookup& env) {
  // Checked here as well because the schema path does not pass through extractOutput. Without it a
  // cut-off answer could be parsed in part or sent on to the second model.
  if (resp.StopReason == "max_tokens") return Fail(std::string(kTruncated));
  if (schema.empty()) return extractOutput(resp);
  if (std::optional<Object> found = parseJSONFlexible(resp.Content)) {
    // The optional going in holds an object, so the one coming out does too and can be
    // dereferenced.
    return *unwrapSchemaEcho(std::move(found), schema);
  }
  // The client is built only at this point, so the environment's key matters only when the answer
  // itself had no usable JSON.
  ProviderClient client = AnthropicClientFromEnv(env, std::make_shared<net::HttpClient>());
  Result<Object> extracted = extractWithHaiku(ctx, resp.Content, schema, client);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  return *unwrapSchemaEcho(*std::move(extracted), schema);
}

}  // namespace norvale::llm
