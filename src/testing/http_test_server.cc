#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"

namespace norvale::testing {
namespace {

// httplib listens with a backlog of 5; a burst of concurrent connects would
// overflow it and stall on SYN retransmission.
constexpr int kBacklog = 256;

// httplib adds these pseudo headers to every request it receives.
bool IsPseudoHeader(std::string_view name) {
  return name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
         name == "local_port";
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Server : public httplib::Server {
 public:
  void DeepenBacklog() { ::listen(svr_sock_, kBacklog); }
};

// Serves each connection on a thread of its own. httplib keeps a worker for
// every open connection until the client closes it or it idles out, so a
// fixed pool would let the idle connections of a concurrency test starve new
// ones. Called only from the accept loop.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{.thread = std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              .done = done});
  }

  void shutdown() override {
    for (Worker& w : workers_) w.thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// httplib's stop() closes only the listening socket; a worker waiting on an
// idle keep-alive connection would hold the shutdown for up to 5 s. Shutting
// down the server's side of every connection to `port` (the sockets of this
// process bound to it that have a peer) ends those waits at once.
void ShutDownConnections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    std::string name = entry.path().filename();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::string_view HttpTestServer::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

struct HttpTestServer::Impl {
  // Ends one request's time in flight, once, when the reply is about to be
  // complete or when the reply is dropped.
  struct InFlight {
    explicit InFlight(Impl* i) : impl(i) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { Leave(); }
    void Leave() {
      if (std::exchange(left, true)) return;
      MutexLock lock(impl->mu);
      --impl->in_flight;
    }
    Impl* impl;
    bool left = false;  // touched by the one thread serving the request
  };

  // What a chunked reply has sent so far.
  struct Stream {
    Reply reply;
    size_t next = 0;
    size_t pieces = 0;  // written so far, repeats included
    size_t sent = 0;
  };

  void Serve(const httplib::Request& req, httplib::Response& res);
  static void SendCut(Reply reply, std::shared_ptr<InFlight> flight, httplib::Response& res);
  static void SendChunks(Reply reply, std::shared_ptr<InFlight> flight, httplib::Response& res);

  bool Pause(std::chrono::milliseconds d) {
    MutexLock lock(mu);
    cv.WaitFor(mu, d, [this]() REQUIRES(mu) { return stopping; });
    return !stopping;
  }

  Server server;
  int port = 0;
  Mutex mu;
  CondVar cv;  // max_in_flight grew or stopping was set
  std::map<std::string, Handler, std::less<>> handlers GUARDED_BY(mu);
  std::vector<Request> requests GUARDED_BY(mu);
  std::set<std::pair<std::string, int>> clients GUARDED_BY(mu);
  int in_flight GUARDED_BY(mu) = 0;
  int max_in_flight GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;

  std::thread thread;  // last, so it stops before the rest goes
};

void HttpTestServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  Request rec;
  size_t question = req.target.find('?');
  rec.path = req.target.substr(0, question);
  if (question != std::string::npos) rec.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    std::string lower = ToLower(name);
    if (!IsPseudoHeader(lower)) rec.headers.emplace_back(std::move(lower), value);
  }
  std::stable_sort(rec.headers.begin(), rec.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rec.body = req.body;

  Handler handler;
  {
    MutexLock lock(mu);
    requests.push_back(rec);
    clients.emplace(req.remote_addr, req.remote_port);
    max_in_flight = std::max(max_in_flight, ++in_flight);
    if (auto it = handlers.find(rec.path); it != handlers.end()) handler = it->second;
  }
  cv.NotifyAll();
  auto flight = std::make_shared<InFlight>(this);
  if (!handler) {
    res.status = 404;
    res.set_content("no handler for " + rec.path, "text/plain");
    return;
  }
  Reply reply = handler(rec);
  if (reply.delay.count() > 0) Pause(reply.delay);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.chunks.empty()) {
    SendChunks(std::move(reply), std::move(flight), res);
  } else if (reply.cut_after) {
    SendCut(std::move(reply), std::move(flight), res);
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

void HttpTestServer::Impl::SendCut(Reply reply, std::shared_ptr<InFlight> flight,
                                   httplib::Response& res) {
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  size_t end = std::min(*reply.cut_after, body->size());
  res.set_content_provider(
      body->size(), reply.content_type,
      [body, end, flight = std::move(flight)](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset >= end) {
          flight->Leave();
          return false;  // httplib closes the connection
        }
        if (end == body->size()) flight->Leave();
        sink.write(body->data() + offset, end - offset);
        return true;
      });
}

void HttpTestServer::Impl::SendChunks(Reply reply, std::shared_ptr<InFlight> flight,
                                      httplib::Response& res) {
  std::string content_type = reply.content_type;
  auto stream = std::make_shared<Stream>(Stream{.reply = std::move(reply)});
  res.set_chunked_content_provider(
      content_type, [stream, flight = std::move(flight)](size_t, httplib::DataSink& sink) {
        const Reply& r = stream->reply;
        if (stream->next == r.chunks.size() && r.repeat_chunks) stream->next = 0;
        if (stream->next == r.chunks.size()) {
          flight->Leave();
          sink.done();
          return true;
        }
        if (stream->pieces > 0 && r.before_chunk) r.before_chunk(stream->pieces);
        ++stream->pieces;
        std::string_view piece = r.chunks[stream->next++];
        bool cut = r.cut_after && piece.size() >= *r.cut_after - stream->sent;
        if (cut) {
          piece = piece.substr(0, *r.cut_after - stream->sent);
          flight->Leave();
        }
        // An empty write would end the chunked body. A failed write means the
        // client has gone, which ends an endless stream too.
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) {
          flight->Leave();
          return false;
        }
        stream->sent += piece.size();
        return !cut;
      });
}

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.server.new_task_queue = [] { return new ThreadPerConnection; };
  impl.server.set_keep_alive_max_count(1'000'000);
  // Headers and body go out in separate writes; with Nagle's algorithm the
  // second would wait for the client's delayed ACK.
  impl.server.set_tcp_nodelay(true);
  impl.server.Post(
      ".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.Serve(req, res); });
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("http test server: cannot bind 127.0.0.1");
  impl.server.DeepenBacklog();
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  while (!impl.server.is_running()) std::this_thread::yield();
}

HttpTestServer::~HttpTestServer() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.NotifyAll();
  impl_->server.stop();
  ShutDownConnections(impl_->port);
  impl_->thread.join();
}

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int HttpTestServer::Port() const { return impl_->port; }

void HttpTestServer::Handle(std::string path, Handler handler) {
  MutexLock lock(impl_->mu);
  impl_->handlers.insert_or_assign(std::move(path), std::move(handler));
}

void HttpTestServer::Handle(std::string path, Reply reply) {
  Handle(std::move(path), [reply = std::move(reply)](const Request&) { return reply; });
}

std::vector<HttpTestServer::Request> HttpTestServer::Requests() const {
  MutexLock lock(impl_->mu);
  return impl_->requests;
}

size_t HttpTestServer::RequestCount() const {
  MutexLock lock(impl_->mu);
  return impl_->requests.size();
}

int HttpTestServer::InFlight() const {
  MutexLock lock(impl_->mu);
  return impl_->in_flight;
}

int HttpTestServer::MaxInFlight() const {
  MutexLock lock(impl_->mu);
  return impl_->max_in_flight;
}

int HttpTestServer::Connections() const {
  MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->clients.size());
}

bool HttpTestServer::WaitInFlight(int n, std::chrono::milliseconds limit) const {
  MutexLock lock(impl_->mu);
  return impl_->cv.WaitFor(impl_->mu, limit,
                           [&]() REQUIRES(impl_->mu) { return impl_->max_in_flight >= n; });
}

bool HttpTestServer::Pause(std::chrono::milliseconds d) const { return impl_->Pause(d); }

}  // namespace norvale::testing
