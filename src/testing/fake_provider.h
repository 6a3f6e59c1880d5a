// Test support: FakeProvider, a loopback server that speaks the streaming
// protocols of the Anthropic Messages, OpenAI Chat Completions and Gemini
// streamGenerateContent APIs. Each API has a queue of scripted replies
// (streamed answers rendered from a FakeAnswer, the APIs' JSON error
// bodies, raw bodies such as recorded streams); every request is recorded
// with its JSON body. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/value.h"
#include "testing/http_test_server.h"

namespace norvale::testing {

enum class FakeApi { kAnthropic, kOpenAI, kGemini };

struct FakeToolCall {
  std::string id{};  // Gemini: sent only when not empty
  std::string name{};
  // Anthropic and OpenAI stream the arguments in these pieces of JSON text;
  // Gemini sends their concatenation as one `args` object.
  std::vector<std::string> input_fragments{};
  std::string thought_signature{};  // Gemini: Base64 text beside the call
};

struct FakeThinking {
  std::string thinking{};
  std::string signature{};
  bool redacted = false;  // a redacted_thinking block whose data is `signature`
};

// One answer, rendered in each API's own stream form.
struct FakeAnswer {
  std::vector<std::string> text{};  // text deltas, in order
  std::vector<FakeToolCall> tool_calls{};
  std::vector<FakeThinking> thinking{};  // Anthropic: blocks before the text
  // Server-side tools that ran. Anthropic: result block types such as
  // "web_search_tool_result", each after a server_tool_use block. Gemini:
  // "code_execution" (executableCode and codeExecutionResult parts) and
  // "google_search" (groundingMetadata on the last chunk).
  std::vector<std::string> server_tools{};
  // The API's own stop word; empty gives end_turn/tool_use (Anthropic),
  // stop/tool_calls (OpenAI), STOP (Gemini).
  std::string stop_reason{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// The body of a 200 response as each API streams `a`, one event per piece.
std::vector<std::string> AnthropicEvents(const FakeAnswer& a);
std::vector<std::string> OpenAIEvents(const FakeAnswer& a);
std::vector<std::string> GeminiEvents(const FakeAnswer& a);

// A streamed 200 reply of these pieces (text/event-stream).
HttpTestServer::Reply StreamReply(std::vector<std::string> pieces);
// `body` cut into pieces of `piece_size` bytes (1: byte by byte), so that
// line ends and multi-byte characters fall across reads.
HttpTestServer::Reply SplitStreamReply(std::string_view body, size_t piece_size);

// Error replies with each API's JSON error body.
HttpTestServer::Reply AnthropicErrorReply(int status, std::string_view type,
                                          std::string_view message,
                                          std::string_view request_id = "req_fake");
HttpTestServer::Reply OpenAIErrorReply(int status, std::string_view type, std::string_view code,
                                       std::string_view message);
HttpTestServer::Reply GeminiErrorReply(int status, std::string_view status_word,
                                       std::string_view message);

class FakeProvider {
 public:
  using Reply = HttpTestServer::Reply;

  // A request as received, with its body parsed (null when not JSON).
  struct Call {
    FakeApi api;
    HttpTestServer::Request http;
    Value json;
  };

  // Serves Gemini calls for these models.
  explicit FakeProvider(const std::vector<std::string>& gemini_models = {"gemini-2.5-flash"});

  // What ANTHROPIC_BASE_URL, OPENAI_BASE_URL (with "/v1") and
  // GOOGLE_GEMINI_BASE_URL should hold to reach this server.
  std::string BaseURL(FakeApi api) const;

  // Replies to the next calls of `api`, in order. A call that finds its queue
  // empty gets the fallback reply (SetFallback), else a 500 whose plain-text
  // body says no reply was scripted.
  void Enqueue(FakeApi api, Reply reply);
  // Enqueues `a` streamed as `api` streams it.
  void Answer(FakeApi api, const FakeAnswer& a);
  void SetFallback(FakeApi api, Reply reply);

  // Every call received so far, in arrival order.
  std::vector<Call> Calls() const;
  // The underlying server (connection counts, pacing).
  HttpTestServer& Server() { return server_; }

 private:
  Reply Next(FakeApi api);

  mutable Mutex mu_;
  std::map<FakeApi, std::deque<Reply>> queues_ GUARDED_BY(mu_);
  std::map<FakeApi, Reply> fallbacks_ GUARDED_BY(mu_);
  // Last, so its threads, which call next(), stop before the queues go.
  HttpTestServer server_;
};

}  // namespace norvale::testing
