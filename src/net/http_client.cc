#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/task_group.h"

namespace norvale::net {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Socket events the loop takes from the kernel in one wait.
constexpr int kMaxEventsPerWait = 256;
// With this many transfers open, the loop wakes at most once per
// kBusyWakeInterval: hundreds of streams each sending an event every few
// milliseconds would otherwise wake it for nearly every event, and a
// wake-up costs more than reading the event. The pause adds at most that
// long to an event's way to its caller.
constexpr size_t kBusyTransfers = 64;
constexpr std::chrono::microseconds kBusyWakeInterval{1000};
// Connections kept open for reuse, idle or not: enough for thousands of
// streams in flight at once. curl closes those left unused for two minutes.
constexpr long kMaxCachedConnections = 8192;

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

// How a transfer ended, as the loop saw it.
enum class Ending {
  kRunning,
  kFinished,     // curl finished it, well or not (see Transfer::result)
  kInterrupted,  // the caller's context was cancelled or its deadline passed
  kIdleExpired,  // nothing went either way for the idle limit
  kNotStarted,   // the loop could not take it (see Transfer::multi_code)
};

// One transfer. It lives on the calling thread's stack, which waits until
// the loop hands it back, so the loop may point at it until then.
struct Transfer {
  // Set by the caller before the loop sees the transfer.
  uint64_t id = 0;
  CURL* easy = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  Response* response = nullptr;
  size_t max_body_bytes = 0;
  std::optional<Clock::time_point> deadline{};  // the context's
  std::chrono::milliseconds idle_timeout{0};
  char errbuf[CURL_ERROR_SIZE] = {};

  // Used by curl's callbacks on the loop thread while the transfer runs.
  size_t body_bytes = 0;  // received so far
  // When a byte last went either way; the idle limit counts from here.
  Clock::time_point last_activity{};
  curl_off_t uploaded = 0;
  bool status_known = false;
  bool streaming = false;
  bool stopped_by_handler = false;
  bool too_large = false;

  // Written by the loop before it hands the transfer back.
  CURLcode result = CURLE_OK;
  CURLMcode multi_code = CURLM_OK;

  Mutex mu;
  CondVar ended_cv;
  Ending ending GUARDED_BY(mu) = Ending::kRunning;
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
  t->last_activity = Clock::now();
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
  t->last_activity = Clock::now();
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

// Sending a large request body counts as activity too. Called only for
// transfers with an idle limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

// The event loop that carries every transfer of the process: one curl multi
// handle, whose connection cache all transfers share, driven through its
// socket and timer callbacks by one thread waiting on epoll. Callers hand a
// transfer over and sleep until it has ended; the loop thread runs curl's
// callbacks (and with them the chunk handlers), watches each transfer's
// context deadline and idle limit, and wakes the caller once.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop of the process, started by its first user and stopped when
  // the last one lets go.
  static std::shared_ptr<Loop> Shared();

  // False when the loop could not be set up; it then runs nothing.
  bool Ready() const { return ready_; }

  // Runs `t`, whose easy handle is set up, until it ends; returns once the
  // loop has let go of it. Cancelling `ctx` ends the transfer at once.
  void Run(const RunContext& ctx, Transfer& t);

 private:
  struct Running {
    Transfer* transfer;
    std::multimap<Clock::time_point, uint64_t>::iterator timer;
  };

  void Cancel(uint64_t id);
  void Wake();
  Result<void> Serve();
  void Start(Transfer* t);
  // Takes the transfer off the multi handle and hands it back.
  void End(uint64_t id, Ending ending, CURLcode result);
  void Reap();
  void ExpireTimers();
  // (Re)arms the one timer of a running transfer: the earlier of its
  // context deadline and the end of its idle limit.
  void Arm(uint64_t id, Running& r);
  int WaitMs() const;
  void OnSocketEvent(curl_socket_t s, int what, void* socketp);

  static int SocketCallback(CURL* easy, curl_socket_t s, int what, void* user, void* socketp);
  static int TimerCallback(CURLM* multi, long timeout_ms, void* user);

  bool ready_ = false;
  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<uint64_t> next_id_{1};
  // Set by the first Wake after the loop last looked at its queues: later
  // ones need not write to wake_fd_ again.
  std::atomic<bool> wake_pending_{false};

  Mutex mu_;
  std::vector<Transfer*> submitted_ GUARDED_BY(mu_);
  std::vector<uint64_t> cancelled_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  // The loop thread's own.
  std::optional<Clock::time_point> curl_due_;
  std::unordered_map<uint64_t, Running> running_;
  std::multimap<Clock::time_point, uint64_t> timers_;

  TaskGroup thread_;  // last, so the thread has stopped before the rest goes
};

Loop::Loop() : thread_(RunContext(), 1) {
  GlobalInit();
  multi_ = curl_multi_init();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (multi_ == nullptr || epoll_fd_ < 0 || wake_fd_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, SocketCallback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, TimerCallback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Many streams to one host share a connection where the server speaks
  // HTTP/2; otherwise each keeps its own, reused by later transfers.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  ready_ = true;
  thread_.Go([this](const RunContext&) { return Serve(); });
}

Loop::~Loop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  Wake();
  (void)thread_.Wait();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

std::shared_ptr<Loop> Loop::Shared() {
  struct Current {
    Mutex mu;
    std::weak_ptr<Loop> loop GUARDED_BY(mu);
  };
  static Current* current = new Current();  // never destroyed: clients may outlive main
  MutexLock lock(current->mu);
  std::shared_ptr<Loop> loop = current->loop.lock();
  if (!loop) {
    loop = std::make_shared<Loop>();
    current->loop = loop;
  }
  return loop;
}

void Loop::Wake() {
  if (wake_pending_.exchange(true)) return;
  uint64_t one = 1;
  // The counter cannot overflow with writes of 1 that the loop drains, so
  // the write only fails on a closed descriptor, which a live loop has not.
  (void)!write(wake_fd_, &one, sizeof one);
}

void Loop::Cancel(uint64_t id) {
  {
    MutexLock lock(mu_);
    cancelled_.push_back(id);
  }
  Wake();
}

void Loop::Run(const RunContext& ctx, Transfer& t) {
  t.id = next_id_.fetch_add(1, std::memory_order_relaxed);
  t.deadline = ctx.Deadline();
  t.last_activity = Clock::now();
  {
    MutexLock lock(mu_);
    submitted_.push_back(&t);
  }
  Wake();
  // A context cancelled before this point runs the callback at once.
  std::stop_callback cancel(ctx.Token(), [this, id = t.id] { Cancel(id); });
  MutexLock lock(t.mu);
  t.ended_cv.Wait(t.mu, [&t]() REQUIRES(t.mu) { return t.ending != Ending::kRunning; });
}

void Loop::Start(Transfer* t) {
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
  t->multi_code = curl_multi_add_handle(multi_, t->easy);
  if (t->multi_code != CURLM_OK) {
    MutexLock lock(t->mu);
    t->ending = Ending::kNotStarted;
    t->ended_cv.NotifyOne();
    return;
  }
  auto [it, inserted] = running_.emplace(t->id, Running{t, timers_.end()});
  Arm(t->id, it->second);
}

void Loop::Arm(uint64_t id, Running& r) {
  const Transfer& t = *r.transfer;
  std::optional<Clock::time_point> due = t.deadline;
  if (t.idle_timeout.count() > 0) {
    Clock::time_point idle_end = t.last_activity + t.idle_timeout;
    if (!due || idle_end < *due) due = idle_end;
  }
  r.timer = due ? timers_.emplace(*due, id) : timers_.end();
}

void Loop::End(uint64_t id, Ending ending, CURLcode result) {
  auto it = running_.find(id);
  if (it == running_.end()) return;  // already ended; a late cancellation
  Transfer* t = it->second.transfer;
  if (it->second.timer != timers_.end()) timers_.erase(it->second.timer);
  running_.erase(it);
  // Removing an unfinished transfer closes its connection; a finished one
  // leaves the connection in the cache for the next transfer.
  curl_multi_remove_handle(multi_, t->easy);
  t->result = result;
  MutexLock lock(t->mu);
  t->ending = ending;
  // Notified with the lock held: the caller cannot return, and the
  // transfer cannot go, before the loop is done with it.
  t->ended_cv.NotifyOne();
}

void Loop::Reap() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    // `msg` is gone once the handle is removed, so read it first.
    CURLcode result = msg->data.result;
    End(t->id, Ending::kFinished, result);
  }
}

void Loop::ExpireTimers() {
  Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    uint64_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    Running& r = running_.at(id);
    r.timer = timers_.end();
    const Transfer& t = *r.transfer;
    if (t.deadline && now >= *t.deadline) {
      End(id, Ending::kInterrupted, CURLE_OK);
    } else if (t.idle_timeout.count() > 0 && now >= t.last_activity + t.idle_timeout) {
      End(id, Ending::kIdleExpired, CURLE_OK);
    } else {
      Arm(id, r);  // there was activity since the timer was set
    }
  }
}

int Loop::WaitMs() const {
  std::optional<Clock::time_point> due = curl_due_;
  if (!timers_.empty() && (!due || timers_.begin()->first < *due)) due = timers_.begin()->first;
  if (!due) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
}

Result<void> Loop::Serve() {
  std::array<epoll_event, kMaxEventsPerWait> events;
  std::vector<Transfer*> submitted;
  std::vector<uint64_t> cancelled;
  Clock::time_point last_wake = Clock::now();
  for (;;) {
    // Cleared before the queues are read, so a transfer queued after the
    // read wakes the loop again.
    wake_pending_.store(false);
    {
      MutexLock lock(mu_);
      if (stopping_) return {};
      submitted.swap(submitted_);
      cancelled.swap(cancelled_);
    }
    for (Transfer* t : submitted) Start(t);
    for (uint64_t id : cancelled) End(id, Ending::kInterrupted, CURLE_OK);
    submitted.clear();
    cancelled.clear();

    if (running_.size() >= kBusyTransfers) {
      std::this_thread::sleep_until(last_wake + kBusyWakeInterval);
    }
    int n = epoll_wait(epoll_fd_, events.data(), kMaxEventsPerWait, WaitMs());
    last_wake = Clock::now();
    int running = 0;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
        continue;
      }
      uint32_t got = events[i].events;
      int flags = 0;
      if (got & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (got & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (got & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (curl_due_ && Clock::now() >= *curl_due_) {
      curl_due_.reset();
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    Reap();
    ExpireTimers();
  }
}

void Loop::OnSocketEvent(curl_socket_t s, int what, void* socketp) {
  if (what == CURL_POLL_REMOVE) {
    // curl calls this before it closes the socket; a socket closed already
    // has left the epoll set by itself.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // socketp marks a socket this loop has registered.
  int op = socketp != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_, op, s, &ev) != 0) {
    op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    epoll_ctl(epoll_fd_, op, s, &ev);
  }
  if (socketp == nullptr) curl_multi_assign(multi_, s, this);
}

int Loop::SocketCallback(CURL*, curl_socket_t s, int what, void* user, void* socketp) {
  static_cast<Loop*>(user)->OnSocketEvent(s, what, socketp);
  return 0;
}

int Loop::TimerCallback(CURLM*, long timeout_ms, void* user) {
  auto* loop = static_cast<Loop*>(user);
  if (timeout_ms < 0) {
    loop->curl_due_.reset();
  } else {
    loop->curl_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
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
  // An easy handle from the pool, or a new one (null when curl cannot make
  // one). A pooled handle keeps its buffers; the connections live in the
  // loop's cache.
  CurlEasy TakeEasy() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        CurlEasy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  // Returns a handle whose transfer has ended. Resetting drops the options
  // that point into the finished transfer.
  void GiveBack(CurlEasy easy) {
    curl_easy_reset(easy.get());
    MutexLock lock(mu);
    idle.push_back(std::move(easy));
  }

  Result<Response> Run(const RunContext& ctx, const Request& req, const ChunkHandler* on_chunk);

  std::shared_ptr<Loop> loop = Loop::Shared();
  std::atomic<long> connections{0};
  Mutex mu;
  std::vector<CurlEasy> idle GUARDED_BY(mu);
};

Result<Response> HttpClient::Impl::Run(const RunContext& ctx, const Request& req,
                                       const ChunkHandler* on_chunk) {
  if (ctx.Done()) return Fail(ctx.DoneError());
  std::string prefix = "Post " + Quote(RedactUrl(req.url));
  if (!loop->Ready()) return Fail(prefix + ": http client: cannot start the event loop");
  CurlEasy handle = TakeEasy();
  if (!handle) return Fail(prefix + ": http client: cannot create a curl handle");
  CURL* easy = handle.get();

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
  Transfer transfer;
  transfer.easy = easy;
  transfer.on_chunk = on_chunk;
  transfer.response = &response;
  transfer.max_body_bytes = req.max_body_bytes;
  transfer.idle_timeout = req.idle_timeout;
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
  // HTTP/2 where TLS offers it. Over TLS a new transfer waits for a
  // connection being opened to the same host rather than opening its own,
  // in case the two can share it.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (req.url.starts_with("https:")) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errbuf);
  if (req.idle_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  if (req.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.connect_timeout.count()));
  }

  loop->Run(ctx, transfer);

  Ending ending;
  {
    MutexLock lock(transfer.mu);
    ending = transfer.ending;
  }
  long connects = 0;
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (!transfer.status_known) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  CURLcode result = transfer.result;
  std::string failure =
      result == CURLE_OK ? std::string() : DescribeFailure(result, transfer.errbuf, os_errno);
  connections.fetch_add(connects, std::memory_order_relaxed);
  GiveBack(std::move(handle));

  switch (ending) {
    case Ending::kInterrupted:
      return Fail(ctx.DoneError());
    case Ending::kIdleExpired:
      return Fail(
          prefix + ": no data received for " + FormatMillis(req.idle_timeout) + " (idle limit)",
          &kTransient);
    case Ending::kNotStarted:
      return Fail(prefix + ": " + curl_multi_strerror(transfer.multi_code));
    case Ending::kRunning:
    case Ending::kFinished:
      break;
  }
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
  if (tap_ != nullptr) {
    return tap_->Exchange(ctx, req, nullptr, [&](const ChunkHandler* handler) {
      return impl_->Run(ctx, req, handler);
    });
  }
  return impl_->Run(ctx, req, nullptr);
}

Result<Response> HttpClient::PostStream(const RunContext& ctx, const Request& req,
                                        const ChunkHandler& on_chunk) const {
  if (tap_ != nullptr) {
    return tap_->Exchange(ctx, req, &on_chunk, [&](const ChunkHandler* handler) {
      return impl_->Run(ctx, req, handler);
    });
  }
  return impl_->Run(ctx, req, &on_chunk);
}

long HttpClient::ConnectionsOpened() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

}  // namespace norvale::net
