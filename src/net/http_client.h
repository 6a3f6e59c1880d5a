// HTTP client over libcurl: POST with a whole body or a streamed one,
// cancelled at once when the caller's context is done, with connections
// reused across calls. One HttpClient is shared by every task of a run.
// Thread-safe.
//
// Every transfer of the process, whichever client started it, runs on one
// event loop: one curl multi handle, whose connection cache all share
// (HTTP/2 streams share a connection where the server offers it), driven
// through epoll by one I/O thread. That thread reads every socket, runs
// the chunk handlers and watches deadlines and idle limits; the calling
// thread sleeps on its transfer and wakes once, when the answer or the
// error is whole.
//
// Waiting callers stay on their own threads rather than becoming
// coroutines. With 2 000 streamed calls at 500 at once (first byte after
// 0.5 s, then 50 events 10 ms apart) the process peaks at 503 threads and
// 41 MiB; with 10 000 at 2 000 at once, at 2 003 threads and 125 MiB, about
// 56 KiB per waiting thread. A sleeping thread costs no CPU: the CPU per
// streamed event goes to the I/O thread's reads (curl's recv and poll per
// read) and to parsing, so coroutines would save memory the process does
// not lack and no CPU at all. With many transfers open the I/O thread
// wakes at most once a millisecond and reads every socket that is ready:
// at 500 streams that cut its wake-ups from 0.7 to 0.03 per event and the
// process's CPU by about 30 %.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"

namespace norvale::net {

// A failure that a later attempt may well not meet: a timeout, a connection
// reset or cut short. Set where the fact is known (here the transport; the
// provider adapters add the HTTP statuses and error types of their APIs), so
// callers decide on retries by this tag, never by an error's text.
inline constexpr ErrorTag kTransient{"transient"};

// How long a connection may take to open, unless a request says otherwise.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
// The most bytes of a reply's body a transfer takes, unless a request says
// otherwise: beyond it the transfer fails, so a server can never make us
// hold more.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;

struct Request {
  std::string url{};
  std::string body{};
  std::vector<std::string> headers{};  // "Name: value"
  // Overall limit of the transfer; zero means none (the context's deadline
  // still applies).
  std::chrono::milliseconds timeout{0};
  // Limit on opening the connection; zero means curl's own (300 s).
  std::chrono::milliseconds connect_timeout{kDefaultConnectTimeout};
  // Longest stretch without a byte of the reply once the request is sent;
  // zero means none. For streams that may stop sending.
  std::chrono::milliseconds idle_timeout{0};
  // The most bytes of the body taken, streamed or collected. A reply that
  // announces a longer body fails before any of it is read.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct Response {
  long status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // names lower-cased
  // The value of the first header with this (lower-case) name, or "".
  std::string_view Header(std::string_view name) const;
};

// Receives the body of a 2xx response as it arrives, on the process's HTTP
// thread between the reads of all other transfers: it must return promptly
// and never wait for another transfer. Returning false ends the transfer
// with an error. Must not throw.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// `url` without user info, query or fragment, which may carry credentials:
// the only form of a URL that error texts, traces and models may see.
std::string RedactUrl(std::string_view url);

// "64 MiB", "64 KiB" for whole mebibytes or kibibytes, else "<n> bytes".
std::string FormatByteLimit(size_t bytes);

// Initialises libcurl. Call in main before any thread starts; later calls
// (HttpClient's constructor makes one) do nothing.
void GlobalInit();

// Lets one request through to the network with this chunk handler (null:
// collect the whole body), for a Tap that passes requests on.
using Send = std::function<Result<Response>(const ChunkHandler* on_chunk)>;

// Stands between a client and the network and sees every request the
// client is given: it passes a request on through `send`, keeping what
// comes back, or answers it itself. `on_chunk` is the caller's handler of a
// streamed 2xx body (null for Post). Must be thread-safe.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual Result<Response> Exchange(const RunContext& ctx, const Request& req,
                                    const ChunkHandler* on_chunk, const Send& send) const = 0;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs req.body and returns the status and the whole body, whatever the
  // status. Redirects are never followed: a 3xx comes back as any other
  // status. Transport failures come back as errors reading
  // `Post "<url>": <reason>`, the URL as RedactUrl shows it, tagged
  // kTransient when a later attempt may succeed (timeouts, idle limit,
  // connection reset, reply cut short); request headers never appear. A body
  // over req.max_body_bytes fails with "response body exceeds the limit of
  // ...". A transfer stopped because `ctx` is done returns ctx's error as it
  // is (tagged kCanceled or kDeadlineExceeded).
  Result<Response> Post(const RunContext& ctx, const Request& req) const;

  // The same, but a 2xx body goes piece by piece to `on_chunk` (and
  // Response.body stays empty); any other status collects the whole body.
  Result<Response> PostStream(const RunContext& ctx, const Request& req,
                              const ChunkHandler& on_chunk) const;

  // From now on every request of this client goes through `tap` (null:
  // straight on). Call before the client serves its first request.
  void SetTap(std::shared_ptr<const Tap> tap) { tap_ = std::move(tap); }

  // TCP connections opened so far (for checking reuse).
  long ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<const Tap> tap_;
};

}  // namespace norvale::net
