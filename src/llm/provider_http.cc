/*
 * Turns the HTTP side of a provider call into the library's results and errors. A request takes
 * its limits from ApplyLimits and is sent by PostEvents, which feeds the streamed body to a parser
 * and through it to the caller's handler. A bad status becomes text through StatusText, and
 * IsTransientStatus and TaggedError decide whether the error is marked for a retry. The JSON
 * helpers read answers leniently, but a number that is not whole is an error where an integer is
 * expected. No state is kept between calls.
 */
#include "llm/internal/provider_http.h"

#include <fmt/core.h>

#include <cctype>
#include <cmath>
#include <utility>

#include "base/quote.h"
#include "json/json.h"

namespace norvale::llm::detail {

std::string JoinURL(std::string_view base, std::string_view path) {
  std::string url(base);
  if (!url.ends_with('/')) url += '/';
  if (path.starts_with('/')) path.remove_prefix(1);
  url.append(path);
  return url;
}

// The views point at string literals, so they outlive the call. An unlisted status such as 529
// gives "".
std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The URL goes through RedactUrl because this text ends up in error messages. Without a reason
// phrase the text ends at the number, with no trailing space.
std::string StatusText(std::string_view url, long status) {
  std::string out = "POST \"" + net::RedactUrl(url) + "\": " + std::to_string(status);
  if (std::string_view reason = ReasonPhrase(status); !reason.empty()) {
    out += ' ';
    out.append(reason);
  }
  return out;
}

// Independent of ReasonPhrase: 529 is transient yet has no phrase, and 501 has a phrase but is not
// retried.
bool IsTransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

Error TaggedError(std::string text, bool transient) {
  return Error::New(std::move(text), transient ? &net::kTransient : nullptr);
}

// Built without the transient tag. For a 307 the text ends in `307 Temporary Redirect: redirect to
// "<location>" not followed`.
Error RedirectError(std::string_view url, long status, std::string_view location) {
  std::string text = StatusText(url, status) + ": redirect";
  if (!location.empty()) text += " to " + Quote(net::RedactUrl(location));
  return Error::New(text + " not followed");
}

// The limit on a single event is not set here; PostEvents takes it as an argument.
void ApplyLimits(net::Request& req, const CallLimits& limits) {
  req.connect_timeout = limits.connect_timeout;
  req.idle_timeout = limits.idle_timeout;
  req.timeout = limits.call_timeout;
  req.max_body_bytes = limits.max_body_bytes;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into `body`, which must outlive it. If a three-byte character fills bytes
// 499 to 501, body[500] is a continuation byte, so the cut moves back to 499.
std::string_view BodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 500;
  if (body.size() <= kMax) return body;
  // Cut before a UTF-8 continuation byte, never inside a character.
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

Result<net::Response> PostEvents(const net::HttpClient& http, const RunContext& ctx,
                                 const net::Request& req, bool bare_json,
                                 const SseParser::Handler& on_event, size_t max_event_bytes) {
  SseParser parser(on_event);
  parser.SetMaxEventBytes(max_event_bytes);
  if (bare_json) parser.AcceptBareJson();
  Result<net::Response> resp =
      http.PostStream(ctx, req, [&parser](std::string_view chunk) { return parser.Feed(chunk); });
  // Checked before `resp` is returned, so that an oversized event is reported with its limit,
  // whatever the transport made of the ended transfer.
  if (parser.Overflowed()) {
    return Fail("Post " + Quote(net::RedactUrl(req.url)) +
                ": a server-sent event exceeds the limit of " +
                net::FormatByteLimit(max_event_bytes));
  }
  return resp;
}

Error UnexpectedEOF(std::string_view final_event) {
  return Error::New("stream ended before " + std::string(final_event) + ": unexpected EOF",
                    &net::kTransient);
}

// Both ends of the range are accepted. The first count outside it, in the order of the list, is
// the one reported.
Result<void> CheckUsage(const TokenUsage& reported) {
  const std::pair<std::string_view, int64_t> counts[] = {
      {"input tokens", reported.input_tokens},
      {"output tokens", reported.output_tokens},
      {"cache read tokens", reported.cache_read_tokens},
      {"cache write tokens", reported.cache_write_tokens},
      {"reasoning tokens", reported.reasoning_tokens},
  };
  for (const auto& [what, n] : counts) {
    if (n < 0 || n > kMaxAnswerTokens) {
      return Fail(fmt::format("the answer reports {} {}, not a count from 0 to {}", n, what,
                              kMaxAnswerTokens));
    }
  }
  return {};
}

// An empty description is still written, but a missing schema leaves its key out. `schema_key` is
// the caller's because the name depends on the API.
void WriteFunction(json::Writer& w, const ToolDefinition& tool, std::string_view schema_key) {
  w.BeginObject();
  w.Key("name");
  w.String(tool.name);
  w.Key("description");
  w.String(tool.description);
  if (tool.input_schema) {
    w.Key(schema_key);
    w.Write(Value::FromObject(*tool.input_schema));
  }
  w.EndObject();
}

const Object* ObjectField(const Object& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v ? v->IfObject() : nullptr;
}

const Array* ArrayField(const Object& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v ? v->IfArray() : nullptr;
}

std::string StringField(const Object& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  const std::string* s = v ? v->IfString() : nullptr;
  return s ? *s : std::string();
}

std::optional<int64_t> WholeNumber(double d) {
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  constexpr double kLimit = 9223372036854775808.0;
  // The range must be checked before the cast, which is undefined for a double outside int64_t.
  // 3.0 gives 3; 0.5, NaN and 2^63 give nullopt.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Has three outcomes: empty for a missing or non-numeric member, the integer, or an error for a
// number such as 0.5.
Result<std::optional<int64_t>> IntField(const Object& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr || !v->IsNumber()) return std::optional<int64_t>();
  // Integers skip the double, which cannot hold every value above 2^53.
  if (v->kind() == Value::Kind::kInt) return std::optional<int64_t>(v->AsInt());
  std::optional<int64_t> n = WholeNumber(v->AsNumber());
  if (!n) {
    std::string shown;
    json::AppendNumber(shown, v->AsNumber());
    return Fail("field " + Quote(key) + ": number " + shown + " is not an integer");
  }
  return n;
}

}  // namespace norvale::llm::detail
