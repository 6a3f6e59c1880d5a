// Test support: an HTTP server on 127.0.0.1 and an ephemeral port that
// answers POSTs with scripted replies and records every request. It serves
// from its own threads from construction until destruction; the destructor
// cuts short replies that are still waiting. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::testing {

class HttpTestServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A request as the server received it.
  struct Request {
    std::string path;   // without the query
    std::string query;  // the text after "?", or ""
    Headers headers;    // names lower-cased, sorted by name
    std::string body;
    // The value of the first header with this (lower-case) name, or "".
    std::string_view Header(std::string_view name) const;
  };

  struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    Headers headers{};  // extra response headers
    // Waits this long before answering; ends early when the server stops.
    std::chrono::milliseconds delay{0};
    // When not empty, the body is sent with chunked encoding as these pieces,
    // each written on its own, and `body` is ignored.
    std::vector<std::string> chunks{};
    // Runs on the server's thread before piece `index` (1, 2, ...) is sent,
    // so a test can pace the stream. With repeat_chunks the index counts on
    // across repeats.
    std::function<void(size_t index)> before_chunk{};
    // Sends `chunks` again and again, never ending the body, until the
    // client goes away or the server stops (a stream that never ends).
    bool repeat_chunks = false;
    // Closes the connection once this many bytes of the body were sent. With
    // `body`, the Content-Length header still announces the whole body.
    std::optional<size_t> cut_after{};
  };

  using Handler = std::function<Reply(const Request&)>;

  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string Url(std::string_view path) const;
  int Port() const;

  // POSTs to `path` (exact match, query ignored) are answered by `handler`,
  // which may run on several server threads at once. Replaces an earlier
  // handler for the same path. Other paths get 404.
  void Handle(std::string path, Handler handler);
  // POSTs to `path` always get `reply`.
  void Handle(std::string path, Reply reply);

  // Every request received so far, in arrival order.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;

  // Requests being answered now, and the most seen at once. A request counts
  // from its arrival until just before the last byte of its reply is sent,
  // so a client that waits for replies never sees more than it sent.
  int InFlight() const;
  int MaxInFlight() const;
  // Client connections that carried at least one request.
  int Connections() const;

  // Waits until `n` requests have been in flight at the same time (now or
  // earlier); false if that did not happen within `limit`.
  bool WaitInFlight(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits `d` or until the server stops; false if it stopped. For handlers
  // and before_chunk hooks that simulate a slow peer.
  bool Pause(std::chrono::milliseconds d) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::testing
