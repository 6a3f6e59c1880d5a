#include "llm/provider_http.h"

#include <cctype>

namespace norvale::llm::detail {

std::string JoinURL(std::string_view base, std::string_view path) {
  std::string url(base);
  if (!url.ends_with('/')) url += '/';
  if (path.starts_with('/')) path.remove_prefix(1);
  url.append(path);
  return url;
}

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

std::string StatusText(std::string_view url, long status) {
  std::string out = "POST \"" + std::string(url) + "\": " + std::to_string(status);
  if (std::string_view reason = ReasonPhrase(status); !reason.empty()) {
    out += ' ';
    out.append(reason);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
                                 const SseParser::Handler& on_event) {
  SseParser parser(on_event);
  if (bare_json) parser.AcceptBareJson();
  return http.PostStream(ctx, req,
                         [&parser](std::string_view chunk) { return parser.Feed(chunk); });
}

Error UnexpectedEOF(std::string_view final_event) {
  return Error::New("stream ended before " + std::string(final_event) + ": unexpected EOF");
}

void WriteFunction(json::Writer& w, const ToolDefinition& tool, std::string_view schema_key) {
  w.BeginObject();
  w.Key("name");
  w.String(tool.Name);
  w.Key("description");
  w.String(tool.Description);
  if (tool.InputSchema) {
    w.Key(schema_key);
    w.Write(Value::FromObject(*tool.InputSchema));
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

std::optional<int64_t> IntField(const Object& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return static_cast<int64_t>(v->AsNumber());
}

}  // namespace norvale::llm::detail
