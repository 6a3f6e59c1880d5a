// What the three adapters share on the wire: URL joining, the text of an
// HTTP error status, one streamed POST read as server-sent events, and
// lenient field access to the JSON objects the APIs answer with.
// Internal to the llm library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "json/json.h"
#include "llm/prices.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "llm/sse.h"
#include "net/http_client.h"

namespace norvale::llm::detail {

// `base` with a "/" added when it has none, then `path` without its leading
// "/": "http://h/proxy" + "/v1/messages" gives "http://h/proxy/v1/messages".
std::string JoinURL(std::string_view base, std::string_view path);

// The standard reason phrase of `status` ("Too Many Requests"), or "".
std::string_view ReasonPhrase(long status);

// `POST "<url>": <status>[ <reason phrase>]`, the URL redacted.
std::string StatusText(std::string_view url, long status);

// The statuses worth another attempt: 408, 429, 500, 502, 503, 504, 529.
bool IsTransientStatus(long status);

// An error with `text`, tagged net::kTransient when `transient`.
Error TaggedError(std::string text, bool transient);

// The error of a 3xx: redirects are never followed, so the key in the
// request's headers never reaches the host named by `location` (shown
// redacted).
Error RedirectError(std::string_view url, long status, std::string_view location);

// At most the first 500 bytes of an error body that is not the provider's
// JSON error shape (a gateway's HTML page, say).
std::string_view BodyExcerpt(std::string_view body);

// `s` with ASCII letters in lower case (roles and error texts compare so).
std::string Lower(std::string_view s);

inline bool IsSuccess(long status) { return status >= 200 && status < 300; }

// POSTs `req` and hands each server-sent event of a 2xx body to `on_event`;
// returning false from it ends the transfer (the caller keeps its reason).
// Returns the transport's error, an error when one event holds more than
// `max_event_bytes`, or the response: its status, and for any other status
// than 2xx its whole body. `bare_json`: see SseParser::AcceptBareJson.
Result<net::Response> PostEvents(const net::HttpClient& http, const RunContext& ctx,
                                 const net::Request& req, bool bare_json,
                                 const SseParser::Handler& on_event,
                                 size_t max_event_bytes = kMaxSseEventBytes);

// The error of a stream that ended before `final_event`: "... unexpected
// EOF", tagged transient.
Error UnexpectedEOF(std::string_view final_event);

// How one adapter's stream is read and reported.
struct StreamSpec {
  std::string_view prefix;        // "anthropic: "
  std::string_view fold_failure;  // what a bad event is reported as ("accumulating stream")
  std::string_view final_event;   // what a whole stream ends with ("message_stop")
  bool bare_json = false;         // see SseParser::AcceptBareJson
};

// The most tokens one answer may report under any count: far above any
// model's context, and far below where a run's sums of them could overflow.
inline constexpr int64_t kMaxAnswerTokens = 1'000'000'000;

// Fails when an answer reports a token count (each as the provider gave it)
// that is negative or over kMaxAnswerTokens: budgets and prices must not
// take such a count on trust.
Result<void> CheckUsage(const TokenUsage& reported);

// Sets the time and size limits of `limits` on `req`.
void ApplyLimits(net::Request& req, const CallLimits& limits);

// One streamed completion call: POSTs `req`, folds every event into `acc`
// (an accumulator with Fold, stream_error, complete and Response), and
// reports each way the call can fail under "<prefix>API call failed": the
// transport, an event over `max_event_bytes`, an error event inside the
// stream, a status other than 2xx (as `status_error` words it from the
// response; a 3xx as RedirectError) and a stream cut short. The server's
// retry-after of a failed status goes into `advice`. `acc.Response()` is the
// answer of a whole stream.
template <class Accumulator, class StatusError>
Result<CompletionResponse> StreamCompletion(const net::HttpClient& http, const RunContext& ctx,
                                            const net::Request& req, const StreamSpec& spec,
                                            size_t max_event_bytes, Accumulator& acc,
                                            const StatusError& status_error, RetryAdvice& advice) {
  std::optional<Error> fold_error;
  Result<net::Response> resp = PostEvents(
      http, ctx, req, spec.bare_json,
      [&](const SseEvent& ev) {
        if (Result<void> r = acc.Fold(ev); !r) {
          fold_error =
              Error::Wrap(std::string(spec.prefix) + std::string(spec.fold_failure), r.error());
          return false;
        }
        return !acc.StreamError();
      },
      max_event_bytes);
  const std::string failed = std::string(spec.prefix) + "API call failed";
  if (fold_error) return std::unexpected(std::move(*fold_error));
  if (acc.StreamError()) return std::unexpected(Error::Wrap(failed, *acc.StreamError()));
  if (!resp) return std::unexpected(Error::Wrap(failed, std::move(resp.error())));
  if (!IsSuccess(resp->status)) {
    if (std::string_view after = resp->Header("retry-after"); !after.empty()) {
      advice.retry_after = ParseRetryAfter(after, std::chrono::system_clock::now());
    }
    if (resp->status >= 300 && resp->status < 400) {
      return std::unexpected(
          Error::Wrap(failed, RedirectError(req.url, resp->status, resp->Header("location"))));
    }
    return std::unexpected(Error::Wrap(failed, status_error(*resp)));
  }
  if (!acc.Complete()) return std::unexpected(Error::Wrap(failed, UnexpectedEOF(spec.final_event)));
  Result<CompletionResponse> answer = acc.Response();
  if (answer) {
    const TokenUsage reported{
        .input_tokens = answer->input_tokens,
        .output_tokens = answer->output_tokens,
        .cache_read_tokens = answer->cache_read_tokens,
        .cache_write_tokens = answer->cache_write_tokens,
        .reasoning_tokens = answer->reasoning_tokens,
    };
    if (Result<void> usage = CheckUsage(reported); !usage) {
      return std::unexpected(Error::Wrap(failed, std::move(usage.error())));
    }
  }
  return answer;
}

// Writes a custom tool as the object the OpenAI and Gemini function
// declarations share: name, description and, when there is one, the input
// schema under `schema_key`.
void WriteFunction(json::Writer& w, const ToolDefinition& tool, std::string_view schema_key);

// Field access that treats a missing member, null and a value of another
// kind alike: nullptr, "" or nullopt.
const Object* ObjectField(const Object& obj, std::string_view key);
const Array* ArrayField(const Object& obj, std::string_view key);
std::string StringField(const Object& obj, std::string_view key);
// A number must also be whole and within the 64-bit range: 1e300, NaN or
// 2.5 fail with "field %q: number %s is not an integer" rather than turn
// into some integer.
Result<std::optional<int64_t>> IntField(const Object& obj, std::string_view key);

// `d` as a 64-bit integer when it is whole and within range, else nullopt.
std::optional<int64_t> WholeNumber(double d);

// A picked value read as StringField reads a member: "" unless a string.
inline std::string_view PickedString(const json::Picked& v) {
  return v.kind == json::Node::Kind::kString ? v.string : std::string_view();
}

}  // namespace norvale::llm::detail
