// Provider calls on loopback: sequential completions through the registry
// against the fake provider server, which streams a short answer. The raw
// streamed POST of the same reply is the baseline; the difference is the
// adapter's own cost (request building, SSE parsing, folding). The
// "connections" counter is the number of TCP connections the whole run
// opened: one, when connections are reused.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "net/http_client.h"
#include "testing/fake_provider.h"

namespace norvale::llm {
namespace {

using testing::FakeApi;

const testing::FakeAnswer kShortAnswer{
    .text = {"The answer", " is", " 42."}, .input_tokens = 12, .output_tokens = 5};

struct Api {
  FakeApi api;
  std::string model;
  std::unique_ptr<LLMProvider> (*make)(ProviderClient);
};

Api ApiOf(int64_t index) {
  switch (index) {
    case 0:
      return {FakeApi::kAnthropic, "anthropic/claude-sonnet-4-6", NewAnthropicProvider};
    case 1:
      return {FakeApi::kOpenAI, "openai/gpt-4o", NewOpenAIProvider};
    default:
      return {FakeApi::kGemini, "gemini/gemini-2.5-flash", NewGeminiProvider};
  }
}

std::string ProviderName(FakeApi api) {
  return api == FakeApi::kAnthropic ? "anthropic" : api == FakeApi::kOpenAI ? "openai" : "gemini";
}

void BmCompletion(benchmark::State& state) {
  Api api = ApiOf(state.range(0));
  state.SetLabel(ProviderName(api.api));
  testing::FakeProvider fake;
  testing::HttpTestServer::Reply reply =
      testing::StreamReply(api.api == FakeApi::kAnthropic ? testing::AnthropicEvents(kShortAnswer)
                           : api.api == FakeApi::kOpenAI  ? testing::OpenAIEvents(kShortAnswer)
                                                          : testing::GeminiEvents(kShortAnswer));
  fake.SetFallback(api.api, reply);
  auto http = std::make_shared<net::HttpClient>();
  ProviderRegistry registry;
  registry.Register(ProviderName(api.api), api.make({fake.BaseURL(api.api), "bench-key", http}));

  CompletionRequest req;
  req.model = api.model;
  req.max_tokens = 1024;
  req.system = "Answer briefly.";
  req.messages = {Message{.role = "user", .content = "What is six times seven?"}};
  RunContext ctx;
  long before = http->ConnectionsOpened();
  for (auto _ : state) {
    Result<CompletionResponse> r = registry.Complete(ctx, req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->content.data());
  }
  state.counters["connections"] = static_cast<double>(http->ConnectionsOpened() - before);
}
BENCHMARK(BmCompletion)->DenseRange(0, 2)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same reply fetched with a bare streamed POST: the cost of the loopback
// round trip and the fake server, which the adapters cannot avoid.
void BmRawStreamedPost(benchmark::State& state) {
  testing::FakeProvider fake;
  fake.SetFallback(FakeApi::kAnthropic,
                   testing::StreamReply(testing::AnthropicEvents(kShortAnswer)));
  net::HttpClient http;
  net::Request req{.url = fake.BaseURL(FakeApi::kAnthropic) + "/v1/messages",
                   .body = "{}",
                   .headers = {"content-type: application/json"}};
  RunContext ctx;
  long before = http.ConnectionsOpened();
  for (auto _ : state) {
    size_t bytes = 0;
    Result<net::Response> r = http.PostStream(ctx, req, [&](std::string_view chunk) {
      bytes += chunk.size();
      return true;
    });
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["connections"] = static_cast<double>(http.ConnectionsOpened() - before);
}
BENCHMARK(BmRawStreamedPost)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvale::llm
