// What the three adapters share on the wire: URL joining, the text of an
// HTTP error status, one streamed POST read as server-sent events, and
// lenient field access to the JSON objects the APIs answer with.
// Internal to the llm library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "llm/sse.h"
#include "net/http_client.h"

namespace norvale::llm::detail {

// `base` with a "/" added when it has none, then `path` without its leading
// "/": "http://h/proxy" + "/v1/messages" gives "http://h/proxy/v1/messages".
std::string JoinURL(std::string_view base, std::string_view path);

// The standard reason phrase of `status` ("Too Many Requests"), or "".
std::string_view ReasonPhrase(long status);

// `POST "<url>": <status>[ <reason phrase>]`.
std::string StatusText(std::string_view url, long status);

// At most the first 500 bytes of an error body that is not the provider's
// JSON error shape (a gateway's HTML page, say).
std::string_view BodyExcerpt(std::string_view body);

inline bool IsSuccess(long status) { return status >= 200 && status < 300; }

// POSTs `req` and hands each server-sent event of a 2xx body to `on_event`;
// returning false from it ends the transfer (the caller keeps its reason).
// Returns the transport's error, or the response: its status, and for any
// other status than 2xx its whole body. `bare_json`: see
// SseParser::AcceptBareJson.
Result<net::Response> PostEvents(const net::HttpClient& http, const RunContext& ctx,
                                 const net::Request& req, bool bare_json,
                                 const SseParser::Handler& on_event);

// The error of a stream that ended before `final_event`: its text carries
// "unexpected EOF", which makes the call worth retrying.
Error UnexpectedEOF(std::string_view final_event);

// Field access that treats a missing member, null and a value of another
// kind alike: nullptr, "" or nullopt.
const Object* ObjectField(const Object& obj, std::string_view key);
const Array* ArrayField(const Object& obj, std::string_view key);
std::string StringField(const Object& obj, std::string_view key);
std::optional<int64_t> IntField(const Object& obj, std::string_view key);

}  // namespace norvale::llm::detail
