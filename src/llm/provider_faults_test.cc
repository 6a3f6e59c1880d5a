// Misbehaving provider servers against the real adapters behind a
// ProviderRegistry: every misbehaviour ends in a clear error (never a half
// answer reported as success), retried exactly when it is transient, with
// the waits the registry would take. Limits are short so the table runs in
// seconds; the waits are recorded, not slept.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "llm/adapter_test_support.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "testing/fake_provider.h"
#include "testing/http_test_server.h"

namespace norvale::llm {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeAnswer;
using testing::FakeApi;
using testing::FakeProvider;
using Reply = testing::HttpTestServer::Reply;

// Real adapters talk to a fake provider over HTTP while the registry's sleep is swapped for a
// recorder, so retries run at full speed and the waits can be compared. SetUp gives every adapter
// the same short limits and registers it under its provider name. The first test walks a table: it
// installs a bad reply, makes one completion, then checks the error text, the number of calls and
// the recorded waits. The second test pins the opposite edge, a pause that must not fail. Three
// waits in the schedule mean four calls, the first one and three retries.
const std::vector<milliseconds> kSchedule = {2s, 8s, 20s};
const std::vector<milliseconds> kNoWaits = {};

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// A reply that writes `first`, then keeps the connection open without
// another byte until the server stops.
Reply Silent(const testing::HttpTestServer& server, std::string first) {
  // The reply holds a reference to the server, so the server must outlive it. The 60s pause is far
  // longer than the client's limits, which makes the client the side that gives up.
  Reply r = testing::StreamReply({std::move(first), "never sent"});
  r.before_chunk = [&server](size_t) { server.Pause(60s); };
  return r;
}

// The registry's sleep hook writes into `waits_` through `this`, so the fixture object must stay
// in place while a completion runs.
class ProviderFaultTest : public test::AdapterTest {
 protected:
  void SetUp() override {
    limits_.connect_timeout = 1s;
    // The idle limit must stay below the call limit. A silent server then fails at 150ms with the
    // idle message, while one that keeps sending bytes gets past it and runs into the 300ms call
    // limit.
    limits_.idle_timeout = 150ms;
    limits_.call_timeout = 300ms;
    // The event cap is well below the body cap so that each can be hit alone: one event of 8192
    // bytes breaks only this one, many events of about 1000 bytes break only the 64 KiB one.
    limits_.max_event_bytes = 4000;
    limits_.max_body_bytes = 64 << 10;
    for (FakeApi api : {FakeApi::kAnthropic, FakeApi::kOpenAI, FakeApi::kGemini}) {
      ProviderClient c = Client(api);
      c.limits = limits_;
      if (api == FakeApi::kAnthropic) registry_.Register("anthropic", NewAnthropicProvider(c));
      if (api == FakeApi::kOpenAI) registry_.Register("openai", NewOpenAIProvider(c));
      if (api == FakeApi::kGemini) registry_.Register("gemini", NewGeminiProvider(c));
    }
    // Returning true lets the registry go on to its next attempt as if the wait had passed. The
    // cast to milliseconds makes the recorded values comparable with the tables.
    registry_.SetSleep([this](const RunContext&, std::chrono::steady_clock::duration d) {
      waits_.push_back(std::chrono::duration_cast<milliseconds>(d));
      return true;
    });
    // Retry lines go to an empty sink, which keeps the expected retries out of the test output.
    registry_.SetRetryLineSink([](std::string_view) {});
  }

  // Sends the smallest useful request through the registry, not to an adapter directly, so retries
  // and routing are part of what is tested. The Anthropic model has no provider prefix; the other
  // two name theirs before the slash.
  Result<CompletionResponse> Complete(FakeApi api) {
    CompletionRequest req;
    req.model = api == FakeApi::kAnthropic ? "claude-x"
                : api == FakeApi::kOpenAI  ? "openai/gpt-4o"
                                           : "gemini/gemini-2.5-flash";
    req.max_tokens = 100;
    req.messages = {Message{.role = "user", .content = "hello"}};
    return registry_.Complete(ctx_, req);
  }

  CallLimits limits_;
  ProviderRegistry registry_;
  std::vector<milliseconds> waits_;
};

// Rows share one registry and one fake server, so whatever a row leaves behind must be reset or
// measured as a difference in the loop below.
TEST_F(ProviderFaultTest, EachMisbehaviourFailsClearlyAndIsRetriedOnlyWhenTransient) {
  testing::HttpTestServer elsewhere;  // where a redirect points
  // The redirect target would answer with a complete, valid stream. A client that followed the
  // redirect would therefore report success with "stolen" instead of hiding the mistake behind a
  // second error.
  elsewhere.Handle("/v1/messages",
                   testing::StreamReply(testing::AnthropicEvents({.text = {"stolen"}})));
  const std::string anthropic_ok = Join(testing::AnthropicEvents({.text = {"hello there"}}));
  const std::string openai_ok = Join(testing::OpenAIEvents({.text = {"hello there"}}));

  // The stream is sent in pieces of 40 bytes and cut at half its length, so real text has arrived
  // but the closing message_stop has not.
  Reply truncated = testing::SplitStreamReply(anthropic_ok, 40);
  truncated.cut_after = anthropic_ok.size() / 2;
  // A comment every 20ms never leaves the 150ms idle gap, and comments carry no answer, so only
  // the call limit can end this stream.
  Reply endless = testing::StreamReply({": ping\n\n"});
  endless.repeat_chunks = true;
  endless.before_chunk = [this](size_t) { fake_.Server().Pause(20ms); };
  // One byte every 50ms also stays under the idle limit, but 300ms is enough for only a handful of
  // bytes of the answer.
  Reply trickle = testing::SplitStreamReply(anthropic_ok, 1);
  trickle.before_chunk = [this](size_t) { fake_.Server().Pause(50ms); };
  Reply huge_event =
      testing::StreamReply(testing::AnthropicEvents({.text = {std::string(8192, 'x')}}));
  // 100 texts of 1000 bytes make over 100000 bytes, more than the 65536 allowed, while each event
  // stays below 4000.
  Reply long_stream = testing::StreamReply(
      testing::AnthropicEvents({.text = std::vector<std::string>(100, std::string(1000, 'x'))}));
  // The status alone would be worth a retry, but the oversized body makes the failure final, so
  // its row expects one call.
  Reply huge_error =
      testing::AnthropicErrorReply(429, "rate_limit_error", std::string(100000, 'x'));
  Reply storm_429 = testing::AnthropicErrorReply(429, "rate_limit_error", "slow down");
  // The wait is the larger of the header and the schedule step: 5s beats 2s, then 8s and 20s beat
  // 5s.
  storm_429.headers = {{"retry-after", "5"}};  // longer than the first step only
  Reply storm_429_huge = storm_429;
  // A huge value is held to 20s, the longest step, for all three waits. The date form of the
  // header below gets the same ceiling.
  storm_429_huge.headers = {{"retry-after", "999999999"}};
  Reply storm_429_date = storm_429;
  storm_429_date.headers = {{"retry-after", "Fri, 31 Dec 9999 23:59:59 GMT"}};
  // The query carries the marker LEAK. The expected message quotes the target without its query,
  // and the loop checks that the marker appears in no error.
  Reply redirect{.status = 307,
                 .content_type = "text/plain",
                 .headers = {{"location", elsewhere.Url("/v1/messages?key=LEAK")}}};
  // The number is valid JSON and whole, yet no 64-bit integer holds it. The rest of the stream is
  // complete, so the index is the only reason to fail.
  const std::string huge_index =
      "data: {\"choices\":[{\"index\":1e300,\"delta\":{\"content\":\"x\"},\"finish_reason\":"
      "\"stop\"}]}\n\ndata: [DONE]\n\n";

  // `calls` includes the first attempt, so `waits` has one entry fewer. `error` is an owned string
  // because the redirect row builds its text from the server's address at run time.
  struct Fault {
    std::string_view name;
    FakeApi api;
    Reply reply;        // every call gets it
    std::string error;  // part of the final error
    size_t calls;
    std::vector<milliseconds> waits;
  };
  // Rows with four calls are failures that another attempt may cure, such as a cut stream, a
  // timeout or an overloaded server. Rows with one call would fail the same way again. The 400 row
  // has "500", "unavailable" and "rate limit" in its message to show that the status decides, not
  // words in the text.
  const Fault faults[] = {
      {"truncated stream", FakeApi::kAnthropic, truncated, "unexpected EOF", 4, kSchedule},
      {"empty 200 body", FakeApi::kAnthropic, testing::StreamReply({}),
       "stream ended before message_stop: unexpected EOF", 4, kSchedule},
      {"event without its end", FakeApi::kOpenAI,
       testing::StreamReply({openai_ok.substr(0, openai_ok.size() - 2)}),
       "stream ended before [DONE]: unexpected EOF", 4, kSchedule},
      {"invalid JSON event", FakeApi::kAnthropic,
       testing::StreamReply({"event: message_start\ndata: {this is not json\n\n"}),
       "anthropic: accumulating stream: decoding \"message_start\" event: ", 1, kNoWaits},
      {"stream error event", FakeApi::kAnthropic,
       testing::StreamReply({test::ReadFixture("anthropic-error-midstream.sse")}),
       "stream error event: overloaded_error (as HTTP 529)", 4, kSchedule},
      {"endless keep-alive comments", FakeApi::kAnthropic, endless, "i/o timeout", 4, kSchedule},
      {"trickling server", FakeApi::kAnthropic, trickle, "i/o timeout", 4, kSchedule},
      {"silent after the headers", FakeApi::kAnthropic, Silent(fake_.Server(), ": hi\n\n"),
       "no data received for 150ms (idle limit)", 4, kSchedule},
      {"event over the cap", FakeApi::kAnthropic, huge_event,
       "a server-sent event exceeds the limit of 4000 bytes", 1, kNoWaits},
      {"stream over the body cap", FakeApi::kAnthropic, long_stream,
       "response body exceeds the limit of 64 KiB", 1, kNoWaits},
      {"error body over the cap", FakeApi::kAnthropic, huge_error,
       "response body exceeds the limit of 64 KiB", 1, kNoWaits},
      {"429 storm with retry-after",
       FakeApi::kAnthropic,
       storm_429,
       "429 Too Many Requests: rate_limit_error: slow down",
       4,
       {5s, 8s, 20s}},
      {"429 storm with a huge retry-after",
       FakeApi::kAnthropic,
       storm_429_huge,
       "429 Too Many Requests",
       4,
       {20s, 20s, 20s}},
      {"429 storm with a far retry-after date",
       FakeApi::kAnthropic,
       storm_429_date,
       "429 Too Many Requests",
       4,
       {20s, 20s, 20s}},
      {"529 storm", FakeApi::kAnthropic,
       testing::AnthropicErrorReply(529, "overloaded_error", "Overloaded"),
       "529: overloaded_error: Overloaded", 4, kSchedule},
      {"500 storm", FakeApi::kOpenAI, testing::OpenAIErrorReply(500, "server_error", "", "oops"),
       "500 Internal Server Error: server_error: oops", 4, kSchedule},
      {"503 storm", FakeApi::kGemini, testing::GeminiErrorReply(503, "UNAVAILABLE", "busy"),
       "Error 503, Message: busy, Status: UNAVAILABLE", 4, kSchedule},
      {"400 that quotes a 500", FakeApi::kAnthropic,
       testing::AnthropicErrorReply(400, "invalid_request_error",
                                    "field x: 500 is unavailable (rate limit)"),
       "400 Bad Request: invalid_request_error", 1, kNoWaits},
      {"redirect", FakeApi::kAnthropic, redirect,
       "307 Temporary Redirect: redirect to \"" + elsewhere.Url("/v1/messages") + "\" not followed",
       1, kNoWaits},
      {"index beyond any integer", FakeApi::kOpenAI, testing::StreamReply({huge_index}),
       "field \"index\": number 1e+300 is not an integer", 1, kNoWaits},
      {"negative token count", FakeApi::kAnthropic,
       testing::StreamReply(testing::AnthropicEvents({.text = {"hi"}, .input_tokens = -5})),
       "anthropic: API call failed: the answer reports -5 input tokens, not a count from 0 to "
       "1000000000",
       1, kNoWaits},
      {"token count past any context", FakeApi::kOpenAI,
       testing::StreamReply(
           testing::OpenAIEvents({.text = {"hi"}, .output_tokens = 4'000'000'000'000'000'000})),
       "the answer reports 4000000000000000000 output tokens", 1, kNoWaits},
      {"token count past any context from Gemini", FakeApi::kGemini,
       testing::StreamReply(
           testing::GeminiEvents({.text = {"hi"}, .output_tokens = 2'000'000'000})),
       "the answer reports 2000000000 output tokens", 1, kNoWaits},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // The fake server's call list grows over the whole test, so each row counts from where it
    // started.
    size_t before = fake_.Calls().size();
    waits_.clear();
    // A fallback answers every attempt alike, so a retried row meets the same fault until the
    // attempts run out.
    fake_.SetFallback(f.api, f.reply);
    Result<CompletionResponse> r = Complete(f.api);
    // This has to stop the test, since the checks below read an error that a successful result
    // does not have.
    ASSERT_FALSE(r) << "answered: " << r->content;
    EXPECT_NE(r.error().Message().find(f.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(fake_.Calls().size() - before, f.calls);
    EXPECT_EQ(waits_, f.waits);
    // The exhausted mark belongs only to calls that were retried; a final failure on the first
    // attempt must not carry it.
    EXPECT_EQ(r.error().Is(kRetriesExhausted), f.calls > 1);
    EXPECT_EQ(r.error().Message().find("LEAK"), std::string::npos);
  }
  // Checked once after the loop, because no row may have reached the redirect target.
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(ProviderFaultTest, AStreamMayThinkQuietlyForLessThanTheIdleLimit) {
  // A pause shorter than the idle limit between events is no fault.
  Reply paused = testing::StreamReply(testing::AnthropicEvents({.text = {"thought", " about"}}));
  // Only the second chunk waits, for 100ms: below the 150ms idle limit, and with no other pause
  // the whole call stays under 300ms.
  paused.before_chunk = [this](size_t index) {
    if (index == 1) fake_.Server().Pause(100ms);
  };
  fake_.Enqueue(FakeApi::kAnthropic, paused);
  Result<CompletionResponse> r = Complete(FakeApi::kAnthropic);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "thought about");
  // An empty list shows the answer came on the first attempt and not from a retry.
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace norvale::llm
