// The real adapters behind a ProviderRegistry, recorded into a cassette and
// replayed from it with no server and no key: a retried overload and a
// tool call come back as they did, with the same waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "llm/adapter_test_support.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "net/cassette.h"
#include "testing/fake_provider.h"
#include "testing/temp_dir.h"

namespace norvale::llm {
namespace {

using std::chrono::milliseconds;
using testing::FakeApi;
using Reply = testing::HttpTestServer::Reply;

struct CallResult {
  // Holds an error until Complete assigns it, so a run that never got that far reads as failed and
  // not as an empty answer.
  Result<CompletionResponse> resp = Fail("not run");
  std::vector<milliseconds> waits{};
};

// Both passes go through the same Complete, which builds a fresh registry each time, so a recorded
// and a replayed run differ only in the client, the base URL and the key passed in.
class CassetteReplayTest : public test::AdapterTest {
 protected:
  // One completion through a registry whose adapter for `api` talks through
  // `http` with `key`.
  CallResult Complete(FakeApi api, std::shared_ptr<const net::HttpClient> http,
                      std::string base_url, std::string key) {
    ProviderClient c{std::move(base_url), std::move(key), std::move(http)};
    ProviderRegistry registry;
    // The name both registers the adapter and prefixes the model in the request, as in
    // "openai/gpt-4o", so the two uses must change together.
    const char* name = api == FakeApi::kAnthropic ? "anthropic"
                       : api == FakeApi::kOpenAI  ? "openai"
                                                  : "gemini";
    if (api == FakeApi::kAnthropic) registry.Register(name, NewAnthropicProvider(c));
    if (api == FakeApi::kOpenAI) registry.Register(name, NewOpenAIProvider(c));
    if (api == FakeApi::kGemini) registry.Register(name, NewGeminiProvider(c));
    CallResult run;
    // Notes each wait and returns at once, so a retry costs the test no time. Waits are cut to
    // whole milliseconds, the precision at which the two runs are compared.
    registry.SetSleep([&run](const RunContext&, std::chrono::steady_clock::duration d) {
      run.waits.push_back(std::chrono::duration_cast<milliseconds>(d));
      return true;
    });
    registry.SetRetryLineSink([](std::string_view) {});
    CompletionRequest req;
    req.model = std::string(name) + "/" +
                (api == FakeApi::kAnthropic ? "claude-x"
                 : api == FakeApi::kOpenAI  ? "gpt-4o"
                                            : "gemini-2.5-flash");
    req.max_tokens = 100;
    req.messages = {Message{.role = "user", .content = "weather in Oslo?"}};
    req.tools = {
        ToolDefinition{.name = "weather__1", .description = "weather", .input_schema = {}}};
    run.resp = registry.Complete(ctx_, req);
    return run;
  }
};

TEST_F(CassetteReplayTest, RetriesAndToolCallsReplayWithoutServerOrKey) {
  struct Case {
    std::string name;
    FakeApi api;
    Reply busy;
  };
  // Each provider reports overload with its own status and error body. All three statuses are
  // among those IsTransientStatus lists as worth another attempt.
  const Case cases[] = {
      {"anthropic 529", FakeApi::kAnthropic,
       testing::AnthropicErrorReply(529, "overloaded_error", "Overloaded")},
      {"openai 429", FakeApi::kOpenAI,
       testing::OpenAIErrorReply(429, "rate_limit_error", "", "slow down")},
      {"gemini 503", FakeApi::kGemini, testing::GeminiErrorReply(503, "UNAVAILABLE", "busy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one provider's exchanges out of the next one's tape.
    norvale::testing::TempDir dir;
    const std::string tape = dir.Path("tape");
    // The busy reply goes in ahead of the answer, so the first attempt fails and the second
    // succeeds.
    fake_.Enqueue(c.api, c.busy);
    // The tool input arrives in two fragments, {"city": and "Oslo"}, which join to
    // {"city":"Oslo"}.
    fake_.Answer(c.api, {.text = {"Checking."},
                         .tool_calls = {{.id = "call_1",
                                         .name = "weather__1",
                                         .input_fragments = {R"({"city":)", R"("Oslo"})"}}},
                         .input_tokens = 12,
                         .output_tokens = 7});
    auto recording = std::make_shared<net::HttpClient>();
    recording->SetTap(net::CassetteRecorder::Open(tape).value());
    // The fake server is shared by all cases and its call list keeps growing, so requests are
    // counted as a difference.
    const size_t calls_before = fake_.Calls().size();
    CallResult recorded =
        Complete(c.api, recording, fake_.BaseURL(c.api), std::string(test::kTestKey));
    ASSERT_TRUE(recorded.resp) << recorded.resp.error().Message();
    // Two attempts have one wait between them.
    ASSERT_EQ(recorded.waits.size(), 1u);
    const size_t calls_recorded = fake_.Calls().size();
    EXPECT_EQ(calls_recorded - calls_before, 2u);

    auto replaying = std::make_shared<net::HttpClient>();
    replaying->SetTap(net::CassettePlayer::Load(tape).value());
    // Nothing listens on port 9; only the cassette can answer, keyless.
    CallResult replayed =
        Complete(c.api, replaying,
                 "http://127.0.0.1:9" + std::string(c.api == FakeApi::kOpenAI ? "/v1" : ""), "");
    ASSERT_TRUE(replayed.resp) << replayed.resp.error().Message();
    EXPECT_EQ(replayed.waits, recorded.waits);
    // Text, calls and stop reason are compared with the recorded run, but the token counts with
    // the numbers given to the fake server above.
    test::ExpectResponse(*replayed.resp, {.content = recorded.resp->content,
                                          .calls = recorded.resp->tool_calls,
                                          .stop = recorded.resp->stop_reason,
                                          .input_tokens = 12,
                                          .output_tokens = 7,
                                          .used = {}});
    // An unchanged count shows that the replay sent the fake server nothing.
    EXPECT_EQ(fake_.Calls().size(), calls_recorded);

    // The recorded run sent the real test key, so every file of the tape is joined and searched
    // for it.
    std::string bytes;
    const std::vector<DirEntry> entries = ListDir(tape).value();
    for (const DirEntry& e : entries) bytes += ReadFile(JoinPath(tape, e.name)).value();
    EXPECT_EQ(bytes.find(test::kTestKey), std::string::npos);
  }
}

}  // namespace
}  // namespace norvale::llm
