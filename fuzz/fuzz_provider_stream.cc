// Fuzzes each provider adapter's reading of an answer: a loopback server
// sends the input as the body of the reply to a streamed completion call,
// which must give an answer or an error, never a crash. The first byte picks
// the API (Anthropic, OpenAI, Gemini) and the status (200 streams; the
// others exercise the error-body readers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/run_context.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "net/http_client.h"

namespace {

// Serves every request on one connection at a time with the current reply.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetReply(int status, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " +
                       (status == 200 ? "text/event-stream" : "application/json") +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    norvale::MutexLock lock(mu_);
    reply_ = head + body;
  }

 private:
  void Serve() {
    for (;;) {
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      while (Answer(conn)) {
      }
      close(conn);
    }
  }

  // Reads one request (headers and a Content-Length body) and writes the
  // reply; false when the connection is done.
  bool Answer(int conn) {
    std::string in;
    char buf[16384];
    size_t body_at = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (body_at == std::string::npos) {
        body_at = in.find("\r\n\r\n");
        if (body_at != std::string::npos) {
          body_at += 4;
          size_t cl = in.find("Content-Length: ");
          if (cl == std::string::npos) cl = in.find("content-length: ");
          want = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        }
      }
      if (body_at != std::string::npos && in.size() >= body_at + want) break;
      ssize_t n = read(conn, buf, sizeof(buf));
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string reply;
    {
      norvale::MutexLock lock(mu_);
      reply = reply_;
    }
    for (size_t done = 0; done < reply.size();) {
      ssize_t n = write(conn, reply.data() + done, reply.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  norvale::Mutex mu_;
  std::string reply_ GUARDED_BY(mu_);
};

constexpr std::array<int, 4> kStatuses = {200, 200, 400, 429};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  if (size == 0) return 0;
  static ReplyServer* server = new ReplyServer();
  static const auto kHttp = std::make_shared<const net::HttpClient>();
  static const std::array<std::unique_ptr<llm::LLMProvider>, 3> kProviders = {
      llm::NewAnthropicProvider({server->BaseURL(), "k", kHttp}),
      llm::NewOpenAIProvider({server->BaseURL() + "/v1", "k", kHttp}),
      llm::NewGeminiProvider({server->BaseURL(), "k", kHttp}),
  };

  server->SetReply(kStatuses[(data[0] / 3) % kStatuses.size()],
                   std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  llm::CompletionRequest req;
  req.model = data[0] % 3 == 2 ? "gemini-2.5-flash" : "m";
  req.max_tokens = 100;
  req.messages.push_back({.role = "user", .content = "hi"});
  (void)kProviders[data[0] % 3]->Complete(RunContext(), req);
  return 0;
}
