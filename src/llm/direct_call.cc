/*
 * Sends one ready-made JSON body to the Messages API and gives back the text blocks of the answer,
 * making a single attempt. A status other than 2xx becomes an error worded by StatusError. A good
 * answer is parsed once, and both the token counts, through UsageOfMessage, and the texts are read
 * from that one value. Nothing is kept between calls.
 */
#include "llm/direct_call.h"

#include <utility>

#include "json/json.h"
#include "llm/internal/provider_http.h"

namespace norvale::llm {
namespace {

// `POST "<url>": <status>[ <reason>]: <type>: <message> (request-id <id>)`,
// the provider's error type and message kept for the reader.
Error StatusError(std::string_view url, const net::Response& resp) {
  // With status 429 and an error object this builds: POST "<url>": 429 Too Many Requests:
  // rate_limit_error: slow down (request-id req_1).
  std::string text = detail::StatusText(url, resp.status);
  std::string request_id(resp.Header("request-id"));
  Result<Value> body = json::Parse(resp.body);
  const Object* obj = body ? body->IfObject() : nullptr;
  const Object* err = obj ? detail::ObjectField(*obj, "error") : nullptr;
  if (err != nullptr) {
    text += ": " + detail::StringField(*err, "type") + ": " + detail::StringField(*err, "message");
    // An id in the body replaces the one from the header, but only when the body has the
    // provider's error shape.
    if (std::string id = detail::StringField(*obj, "request_id"); !id.empty()) request_id = id;
  } else if (!resp.body.empty()) {
    // A body of another shape, such as a gateway's HTML page, is quoted only up to the excerpt
    // limit.
    text += ": ";
    text.append(detail::BodyExcerpt(resp.body));
  }
  if (!request_id.empty()) text += " (request-id " + request_id + ")";
  return Error::New(std::move(text));
}

// The usage of a Messages API answer, cached prompt tokens counted in the
// input; a count that is missing or not a whole number counts 0, one out
// of range fails.
Result<TokenUsage> UsageOfMessage(const Object& message) {
  TokenUsage u;
  const Object* usage = detail::ObjectField(message, "usage");
  if (usage == nullptr) return u;
  auto count = [&](std::string_view key) -> int64_t {
    Result<std::optional<int64_t>> n = detail::IntField(*usage, key);
    // IntField fails on a value like 2.5, and that failure is turned into 0 here.
    return n ? n->value_or(0) : 0;
  };
  u.cache_read_tokens = count("cache_read_input_tokens");
  u.cache_write_tokens = count("cache_creation_input_tokens");
  u.input_tokens = count("input_tokens");
  u.output_tokens = count("output_tokens");
  // The check must see the counts as reported, before the sum below. It holds each to
  // 1,000,000,000, so the three added together cannot overflow.
  if (Result<void> sane = detail::CheckUsage(u); !sane) return std::unexpected(sane.error());
  // Input 10, cache read 100 and cache write 20 give 130 input tokens, while the two cache counts
  // keep their own fields.
  u.input_tokens += u.cache_read_tokens + u.cache_write_tokens;
  return u;
}

}  // namespace

Result<std::vector<std::string>> AnthropicMessageTexts(const RunContext& ctx,
                                                       const ProviderClient& client,
                                                       std::string body,
                                                       std::chrono::milliseconds timeout,
                                                       TokenUsage* usage) {
  // An empty key is refused before any request, unless the client is marked keyless.
  if (client.api_key.empty() && !client.keyless) return Fail("ANTHROPIC_API_KEY is not set");
  const std::string url = detail::JoinURL(client.base_url, "/v1/messages");
  net::Request req{
      .url = url,
      .body = std::move(body),
      .headers = {"x-api-key: " + client.api_key, "anthropic-version: 2023-06-01",
                  "content-type: application/json"},
      .timeout = timeout,
  };
  Result<net::Response> resp = client.http->Post(ctx, req);
  if (!resp) return std::unexpected(std::move(resp.error()));
  if (!detail::IsSuccess(resp->status)) return std::unexpected(StatusError(url, *resp));

  Result<Value> parsed = json::Parse(resp->body);
  if (!parsed) return std::unexpected(Error::Wrap("decoding response", std::move(parsed.error())));
  std::vector<std::string> texts;
  const Object* message = parsed->IfObject();
  // The caller's usage is written only when the answer is a JSON object whose counts pass the
  // check; on every other path it keeps its old value.
  if (usage != nullptr && message != nullptr) {
    Result<TokenUsage> reported = UsageOfMessage(*message);
    if (!reported) return std::unexpected(Error::Wrap("decoding response", reported.error()));
    *usage = *reported;
  }
  const Array* content = message ? detail::ArrayField(*message, "content") : nullptr;
  // JSON that is no object, or has no content array, gives an empty list and not an error.
  if (content == nullptr) return texts;
  for (const Value& block : *content) {
    const Object* b = block.IfObject();
    if (b == nullptr || detail::StringField(*b, "type") != "text") continue;
    // A text block with no text still adds "", so the list has one entry for each text block.
    texts.push_back(detail::StringField(*b, "text"));
  }
  return texts;
}

}  // namespace norvale::llm
