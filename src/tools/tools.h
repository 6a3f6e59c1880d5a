// Tools: the Tool interface, stub tools (ToolFunc), HTTP tools that POST their
// arguments as JSON, and the Registry that maps name@version references to
// tools and their signatures.
// Tools are called from several tasks at once, so every Tool must be safe for
// concurrent calls. The Registry is filled before a run and read during it;
// a reader-writer lock orders the two, and no lock is held while a tool runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "net/http_client.h"

namespace norvale::tools {

// An outside capability called with an argument object. The result is an
// object, or null; on error it is ignored. `ctx` carries cancellation, an
// optional deadline and the run's tracer.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual Result<Value> Call(const RunContext& ctx, const Object& args) const = 0;
};

// A Tool whose Call invokes a plain function (the stub tools of the command
// line). The function must be safe for concurrent calls.
class ToolFunc : public Tool {
 public:
  using Func = std::function<Result<Value>(const RunContext& ctx, const Object& args)>;
  explicit ToolFunc(Func func) : func_(std::move(func)) {}
  Result<Value> Call(const RunContext& ctx, const Object& args) const override {
    return func_(ctx, args);
  }

 private:
  Func func_;
};

// A stub that ignores its arguments. Without `fixed` it returns a new empty
// object on every call; with it, that same value (an object, or null) every
// time.
std::shared_ptr<const Tool> NewStubTool(std::optional<Value> fixed = std::nullopt);

// Each HTTP tool request may take this long, connecting and reading the whole
// reply included.
inline constexpr std::chrono::seconds kHTTPToolTimeout{30};
// The largest tool answer taken; a longer one fails, before any of it is
// read when its length is announced.
inline constexpr size_t kMaxToolAnswerBytes = size_t{64} << 20;

// POSTs the argument object as compact JSON (Content-Type: application/json)
// to an http:// or https:// URL and returns the JSON object of a 2xx reply.
// Redirects are not followed (a 3xx is a status error). Every failure reads
// "tool HTTP call to <url>: ...", the URL without user info, query or
// fragment (net::RedactUrl).
class HTTPTool : public Tool {
 public:
  // `client` is shared by the HTTP tools of a run, so connections are reused.
  HTTPTool(std::string url, std::shared_ptr<const net::HttpClient> client)
      : url_(std::move(url)), client_(std::move(client)) {}

  Result<Value> Call(const RunContext& ctx, const Object& args) const override;
  const std::string& URL() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<const net::HttpClient> client_;
};

// True when `ref` splits at its first "@" into a non-empty name and a
// non-empty rest (a@b@c is name a, version b@c).
bool ValidRef(std::string_view ref);
// True for a provider built-in tool: `ref` splits at its first ":" into a
// non-empty provider and a non-empty rest without "@" ("anthropic:web_search").
bool IsBuiltinToolRef(std::string_view ref);

// What the registry holds for one reference.
struct ToolEntry {
  bundle::ToolSignature sig;
  std::shared_ptr<const Tool> tool;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores `tool` with `sig` under `ref`, replacing an earlier entry. Fails
  // with "tool ref %q must use name@version format" (storing nothing) when
  // `ref` is not name@version.
  Result<void> Register(std::string ref, std::shared_ptr<const Tool> tool,
                        bundle::ToolSignature sig);

  // The entry registered under exactly `ref`, or null. The entry is shared
  // and stays valid after a later Register replaces it.
  std::shared_ptr<const ToolEntry> Lookup(std::string_view ref) const;

  // The manifest's required tools that have no entry, in manifest order with
  // repetitions kept; provider built-in tools count as present.
  std::vector<std::string> MissingTools(const bundle::Bundle& b) const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const ToolEntry>, std::less<>> tools_ GUARDED_BY(mu_);
};

}  // namespace norvale::tools
