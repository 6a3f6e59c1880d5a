#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"
#include "base/quote.h"

namespace norvale::net {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Upper bound of one wait for socket activity. Cancellation wakes the wait at
// once and curl shortens it for its own timers, so this only bounds how long
// a passed context deadline can go unnoticed when nothing else happens.
constexpr int kMaxPollMs = 1000;

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ContainsFolded(std::string_view text, std::string_view lower_needle) {
  return ToLower(text).find(lower_needle) != std::string::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "scheme://host:port", lower-cased: transfers to the same origin prefer the
// slot that last talked to it, where a connection is likely waiting.
std::string OriginOf(std::string_view url) {
  size_t authority = url.find("://");
  if (authority == std::string_view::npos) return ToLower(url);
  return ToLower(url.substr(0, url.find_first_of("/?#", authority + 3)));
}

// Failures a later attempt may not meet: the transfer timed out, or the
// connection broke or closed before the reply was whole. A refused
// connection or an unknown host is more likely a wrong address than a
// passing fault, so it is not among them.
bool IsTransientCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// "300s" for whole seconds, else "250ms".
std::string FormatMillis(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The text of a failed transfer: for timeouts, resets and bodies cut short
// the phrase a reader knows them by ("i/o timeout", "connection reset",
// "unexpected EOF") and curl's detail; otherwise curl's fixed text rather
// than its detailed one, which names hosts and ports.
std::string DescribeFailure(CURLcode code, const char* errbuf, long os_errno) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "i/o timeout (" + detail + ")";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return "unexpected EOF (" + detail + ")";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os_errno == ECONNRESET && !ContainsFolded(detail, "connection reset")) {
        return "connection reset (" + detail + ")";
      }
      return detail;
    default:
      break;
  }
  std::string text = curl_easy_strerror(code);
  if (os_errno != 0) text += " (" + std::string(std::strerror(static_cast<int>(os_errno))) + ")";
  return text;
}

// One easy handle and the multi handle that drives it. The multi handle owns
// the connection cache, so a slot keeps its connections between transfers.
// A slot serves one transfer at a time.
struct Slot {
  CurlEasy easy;
  CurlMulti multi;
  std::string origin;  // of the last transfer
  char errbuf[CURL_ERROR_SIZE] = {};
};

// What the curl callbacks of one transfer see.
struct Transfer {
  CURL* easy = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  Response* response = nullptr;
  size_t max_body_bytes = 0;
  size_t body_bytes = 0;  // received so far
  // When a byte last went either way; the idle limit counts from here.
  std::chrono::steady_clock::time_point last_activity{};
  bool status_known = false;
  bool streaming = false;
  bool stopped_by_handler = false;
  bool too_large = false;
};

// A Content-Length value, or nullopt when it is not a plain decimal.
std::optional<unsigned long long> ParseLength(std::string_view text) {
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (len > t->max_body_bytes - t->body_bytes) {
    t->too_large = true;
    return 0;  // any count but `len` ends the transfer with CURLE_WRITE_ERROR
  }
  t->body_bytes += len;
  if (!t->status_known) {
    // The status is final once the body starts, so this is where a streamed
    // 2xx body is told apart from an error body to collect.
    t->status_known = true;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response->status);
    t->streaming =
        t->on_chunk != nullptr && t->response->status >= 200 && t->response->status < 300;
  }
  if (!t->streaming) {
    t->response->body.append(data, len);
    return len;
  }
  if (!(*t->on_chunk)(std::string_view(data, len))) {
    t->stopped_by_handler = true;
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say): the headers so far
    // belonged to an interim response.
    t->response->headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = ToLower(Trim(line.substr(0, colon)));
  std::string_view value = Trim(line.substr(colon + 1));
  // A body announced longer than the limit fails before any of it arrives.
  if (name == "content-length") {
    std::optional<unsigned long long> length = ParseLength(value);
    if (length && *length > t->max_body_bytes) {
      t->too_large = true;
      return 0;
    }
  }
  t->response->headers.emplace_back(std::move(name), std::string(value));
  return len;
}

// Wakes the transfer's poll when the context is cancelled.
struct Wakeup {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

// How long one poll may wait: until the context's deadline or the moment
// the idle limit would be passed, at most kMaxPollMs.
int PollTimeoutMs(const RunContext& ctx, std::optional<RunContext::Clock::time_point> idle_end) {
  std::optional<RunContext::Clock::time_point> end = ctx.Deadline();
  if (idle_end && (!end || *idle_end < *end)) end = idle_end;
  if (!end) return kMaxPollMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - RunContext::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kMaxPollMs));
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  size_t path = url.find('/', authority);
  size_t at = url.rfind('@', path);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)).append(url.substr(at + 1));
}

std::string FormatByteLimit(size_t bytes) {
  constexpr size_t kKiB = size_t{1} << 10;
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
  // Takes an idle slot, preferring one that last served `origin`, or makes a
  // new one. Slots are never shared, so no lock is held during a transfer.
  Result<std::unique_ptr<Slot>> Acquire(const std::string& origin) {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        auto it = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const auto& s) { return s->origin == origin; });
        auto pick = it == idle.rend() ? std::prev(idle.end()) : std::prev(it.base());
        std::unique_ptr<Slot> slot = std::move(*pick);
        idle.erase(pick);
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->easy.reset(curl_easy_init());
    slot->multi.reset(curl_multi_init());
    if (!slot->easy || !slot->multi) return Fail("http client: cannot create a curl handle");
    return slot;
  }

  // Returns a slot whose transfer has ended. Resetting drops the options that
  // point into the finished transfer but keeps the connections.
  void Release(std::unique_ptr<Slot> slot) {
    curl_multi_remove_handle(slot->multi.get(), slot->easy.get());
    curl_easy_reset(slot->easy.get());
    MutexLock lock(mu);
    idle.push_back(std::move(slot));
  }

  Result<Response> Run(const RunContext& ctx, const Request& req, const ChunkHandler* on_chunk);

  std::atomic<long> connections{0};
  Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle GUARDED_BY(mu);
};

Result<Response> HttpClient::Impl::Run(const RunContext& ctx, const Request& req,
                                       const ChunkHandler* on_chunk) {
  if (ctx.Done()) return Fail(ctx.DoneError());
  std::string prefix = "Post " + Quote(RedactUrl(req.url));
  std::string origin = OriginOf(req.url);
  Result<std::unique_ptr<Slot>> acquired = Acquire(origin);
  if (!acquired) return FailWrap(prefix, std::move(acquired.error()));
  std::unique_ptr<Slot> slot = std::move(*acquired);
  slot->origin = origin;
  CURL* easy = slot->easy.get();
  CURLM* multi = slot->multi.get();

  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const std::string& h : req.headers) {
    has_expect =
        has_expect || ToLower(Trim(std::string_view(h).substr(0, h.find(':')))) == "expect";
    list = curl_slist_append(list, h.c_str());
  }
  // curl would otherwise wait for "100 Continue" before sending a large body.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  CurlSlist headers(list);

  Response response;
  Transfer transfer{.easy = easy,
                    .on_chunk = on_chunk,
                    .response = &response,
                    .max_body_bytes = req.max_body_bytes,
                    .last_activity = std::chrono::steady_clock::now()};
  slot->errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is answered as it is, never followed: the request's headers
  // carry API keys that must not reach another host.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "norvale");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->errbuf);
  if (req.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.connect_timeout.count()));
  }
  const bool idle_limited = req.idle_timeout.count() > 0;

  CURLMcode mc = curl_multi_add_handle(multi, easy);
  bool interrupted = false;
  bool idle_expired = false;
  curl_off_t uploaded = 0;
  if (mc == CURLM_OK) {
    std::stop_callback wake(ctx.Token(), Wakeup{multi});
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.Done()) {
        interrupted = true;
        break;
      }
      std::optional<RunContext::Clock::time_point> idle_end;
      if (idle_limited) {
        // Sending a large request body counts as activity too.
        curl_off_t sent = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent != uploaded) {
          uploaded = sent;
          transfer.last_activity = RunContext::Clock::now();
        }
        idle_end = transfer.last_activity + req.idle_timeout;
        if (RunContext::Clock::now() >= *idle_end) {
          idle_expired = true;
          break;
        }
      }
      mc = curl_multi_poll(multi, nullptr, 0, PollTimeoutMs(ctx, idle_end), nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  long connects = 0;
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (!transfer.status_known) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  std::string failure =
      result == CURLE_OK ? std::string() : DescribeFailure(result, slot->errbuf, os_errno);
  connections.fetch_add(connects, std::memory_order_relaxed);
  // Removing an unfinished transfer closes its connection; a finished one
  // leaves the connection in the slot's cache for the next transfer.
  Release(std::move(slot));

  if (interrupted) return Fail(ctx.DoneError());
  if (idle_expired) {
    return Fail(
        prefix + ": no data received for " + FormatMillis(req.idle_timeout) + " (idle limit)",
        &kTransient);
  }
  if (mc != CURLM_OK) return Fail(prefix + ": " + curl_multi_strerror(mc));
  if (result == CURLE_OK) return response;
  if (ctx.Done()) return Fail(ctx.DoneError());
  if (transfer.stopped_by_handler) return Fail(prefix + ": stream reader stopped the transfer");
  if (transfer.too_large) {
    return Fail(prefix + ": response body exceeds the limit of " +
                FormatByteLimit(req.max_body_bytes));
  }
  return Fail(prefix + ": " + failure, IsTransientCode(result) ? &kTransient : nullptr);
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) { GlobalInit(); }

HttpClient::~HttpClient() = default;

Result<Response> HttpClient::Post(const RunContext& ctx, const Request& req) const {
  return impl_->Run(ctx, req, nullptr);
}

Result<Response> HttpClient::PostStream(const RunContext& ctx, const Request& req,
                                        const ChunkHandler& on_chunk) const {
  return impl_->Run(ctx, req, &on_chunk);
}

long HttpClient::ConnectionsOpened() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

}  // namespace norvale::net
