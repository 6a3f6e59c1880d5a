// HTTP client over libcurl: POST with a whole body or a streamed one,
// cancelled at once when the caller's context is done, with connections
// reused across calls. One HttpClient is shared by every task of a run.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"

namespace norvale::net {

struct Request {
  std::string url{};
  std::string body{};
  std::vector<std::string> headers{};  // "Name: value"
  // Overall limit of the transfer; zero means none (the context's deadline
  // still applies).
  std::chrono::milliseconds timeout{0};
};

struct Response {
  long status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // names lower-cased
  // The value of the first header with this (lower-case) name, or "".
  std::string_view Header(std::string_view name) const;
};

// Receives the body of a 2xx response as it arrives, on the calling thread;
// returning false ends the transfer with an error. Must not throw.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// Initialises libcurl. Call in main before any thread starts; later calls
// (HttpClient's constructor makes one) do nothing.
void GlobalInit();

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs req.body and returns the status and the whole body, whatever the
  // status. Transport failures come back as errors reading
  // `Post "<url>": <reason>`, the URL without its query, whose reason carries
  // the phrase callers test for retries ("i/o timeout", "connection reset",
  // "unexpected EOF") when one applies; request headers never appear. A
  // transfer stopped because `ctx` is done returns ctx's error as it is
  // (tagged kCanceled or kDeadlineExceeded).
  Result<Response> Post(const RunContext& ctx, const Request& req) const;

  // The same, but a 2xx body goes piece by piece to `on_chunk` (and
  // Response.body stays empty); any other status collects the whole body.
  Result<Response> PostStream(const RunContext& ctx, const Request& req,
                              const ChunkHandler& on_chunk) const;

  // TCP connections opened so far (for checking reuse).
  long ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::net
