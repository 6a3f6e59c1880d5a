/*
 * Implements the tools a run can call and the table that finds them by reference. An HTTP call
 * encodes its arguments, checks the URL, posts, then checks status and body in that order, and the
 * first step that fails decides the error. The registry hands out shared entries, so a caller uses
 * a tool after the lock is released.
 */
#include "tools/tools.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "json/json.h"

namespace norvale::tools {
namespace {

// A non-2xx reply quotes at most this much of its body.
constexpr size_t kStatusBodyLimit = 200;

// Control characters can never be part of a URL; refusing them here keeps
// them out of the request line and its headers.
bool HasControlCharacter(std::string_view url) {
  // Through unsigned char, bytes from 0x80 up stay large; as a signed char they would be negative
  // and count as below 0x20.
  return std::any_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::shared_ptr<const Tool> NewStubTool(std::optional<Value> fixed) {
  if (!fixed) {
    return std::make_shared<ToolFunc>([](const RunContext&, const Object&) -> Result<Value> {
      return Value::FromObject(Object());
    });
  }
  // Every call hands out the same immutable value, not a copy.
  return std::make_shared<ToolFunc>(
      [value = *std::move(fixed)](const RunContext&, const Object&) -> Result<Value> {
        return value;
      });
}

Result<Value> HTTPTool::Call(const RunContext& ctx, const Object& args) const {
  // Errors reach the trace and the model: the URL's user info and query,
  // which may carry credentials, never do.
  const std::string shown = net::RedactUrl(url_);
  const std::string prefix = "tool HTTP call to " + shown;

  // The arguments are encoded before the URL is checked, so with both bad the marshaling error is
  // the one reported.
  json::Writer writer;
  writer.BeginObject();
  for (const auto& [key, value] : args) {
    writer.Key(key);
    writer.Write(value);
  }
  writer.EndObject();
  // The writer is asked once, after the whole object, whether any value failed to encode; a NaN
  // argument ends here.
  if (!writer.Ok()) return FailWrap(prefix + ": marshaling inputs", Error::New(writer.Error()));

  if (HasControlCharacter(url_)) {
    return FailWrap(prefix + ": building request",
                    Error::New("parse " + Quote(shown) + ": invalid control character in URL"));
  }
  net::Request request;
  request.url = url_;
  request.body = writer.Take();
  request.headers.push_back("Content-Type: application/json");
  request.timeout = kHTTPToolTimeout;
  request.max_body_bytes = kMaxToolAnswerBytes;

  Result<net::Response> response = client_->Post(ctx, request);
  if (!response) return FailWrap(prefix, std::move(response.error()));

  if (response->status < 200 || response->status > 299) {
    // substr stops at the end of a shorter body, so a 4-byte "down" is quoted whole.
    std::string_view body = response->body;
    return Fail(prefix + ": status " + std::to_string(response->status) + ": " +
                std::string(body.substr(0, kStatusBodyLimit)));
  }
  bool was_null = false;
  Result<Object> object = json::ParseObject(response->body, &was_null);
  if (!object) {
    return FailWrap(prefix + ": response is not a JSON object", std::move(object.error()));
  }
  // The parse can succeed on a JSON null, and only the flag tells it from a real object.
  if (was_null) return Fail(prefix + ": response body was JSON null");
  return Value::FromObject(*std::move(object));
}

bool ValidRef(std::string_view ref) {
  size_t at = ref.find('@');
  // The position must leave text on both sides: "a@" has its "@" at 1 and size 2, and 1 + 1 < 2
  // fails.
  return at != std::string_view::npos && at > 0 && at + 1 < ref.size();
}

bool IsBuiltinToolRef(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size()) return false;
  // An "@" after the colon makes it an ordinary versioned name: "a:b@1" is not built in.
  return ref.find('@', colon + 1) == std::string_view::npos;
}

Result<void> Registry::Register(std::string ref, std::shared_ptr<const Tool> tool,
                                bundle::ToolSignature sig) {
  if (!ValidRef(ref)) return Fail("tool ref " + Quote(ref) + " must use name@version format");
  // The entry is built before locking, so the lock covers only the change to the map.
  auto entry = std::make_shared<const ToolEntry>(ToolEntry{std::move(sig), std::move(tool)});
  WriterLock lock(mu_);
  tools_.insert_or_assign(std::move(ref), std::move(entry));
  return {};
}

std::shared_ptr<const ToolEntry> Registry::Lookup(std::string_view ref) const {
  ReaderLock lock(mu_);
  auto it = tools_.find(ref);
  // The shared pointer is copied while the lock is still held, so a concurrent Register cannot
  // drop the entry in between.
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::MissingTools(const bundle::Bundle& b) const {
  std::vector<std::string> missing;
  // One lock spans the whole loop, so the answer reflects a single state of the registry.
  ReaderLock lock(mu_);
  for (const std::string& ref : b.manifest.tools_required) {
    // A built-in such as "anthropic:web_search" has no version, so Register would refuse it and it
    // could never be found here.
    if (IsBuiltinToolRef(ref)) continue;
    if (tools_.find(ref) == tools_.end()) missing.push_back(ref);
  }
  return missing;
}

}  // namespace norvale::tools
