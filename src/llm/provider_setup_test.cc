/*
 * Checks how environment settings become clients, limits and caps, and how lanes behave under
 * load, rate limiting and cancellation. The parsing tests pass a map through EnvOf in place of the
 * process environment. The BuiltRegistryTest cases send calls through the adapters to a fake HTTP
 * server, whose replies are timed so that the lane's effect can be measured. The last test puts a
 * hand-opened GateProvider behind a lane to keep its only place occupied. Time checks use a lower
 * and an upper bound where a wait must happen but must also end.
 */
#include "llm/provider_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "llm/adapter_test_support.h"
#include "trace/trace.h"

namespace norvale::llm {
namespace {

// The lookup owns its map, so it stays usable after the argument is gone. The std::less<>
// comparator lets find take a string_view without building a string.
EnvLookup EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BuildProviderRegistryTest, RegistersTheProvidersWhoseKeysAreSet) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> env;
    bool anthropic, openai, gemini;
  };
  const Case cases[] = {
      {"none", {}, false, false, false},
      {"only gemini", {{"GEMINI_API_KEY", "g"}}, false, false, true},
      {"empty counts as unset",
       {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "o"}, {"GEMINI_API_KEY", ""}},
       false,
       true,
       false},
      {"all",
       {{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}, {"GEMINI_API_KEY", "g"}},
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No call is made, so made-up keys are enough: registration looks only at whether a key is
    // non-empty.
    ProviderRegistry r = BuildProviderRegistry(EnvOf(c.env));
    // Expected in every case, including those without an Anthropic key: the default is a name and
    // does not depend on that adapter being registered.
    EXPECT_EQ(r.DefaultProvider(), "anthropic");
    EXPECT_EQ(r.Has("anthropic"), c.anthropic);
    EXPECT_EQ(r.Has("openai"), c.openai);
    EXPECT_EQ(r.Has("gemini"), c.gemini);
  }
}

TEST(ProviderClientFromEnvTest, BaseUrlsAndKeys) {
  auto http = std::make_shared<net::HttpClient>();
  // Covers both ways to get a default: one variable is set but empty, the other two are missing.
  EnvLookup unset = EnvOf({{"ANTHROPIC_BASE_URL", ""}});
  EXPECT_EQ(AnthropicClientFromEnv(unset, http).base_url, "https://api.anthropic.com");
  EXPECT_EQ(OpenAIClientFromEnv(unset, http).base_url, "https://api.openai.com/v1");
  EXPECT_EQ(GeminiClientFromEnv(unset, http).base_url, "https://generativelanguage.googleapis.com");

  EnvLookup set = EnvOf({{"ANTHROPIC_BASE_URL", "http://a"},
                         {"OPENAI_BASE_URL", "http://o/v1"},
                         {"GOOGLE_GEMINI_BASE_URL", "http://g"},
                         {"ANTHROPIC_API_KEY", "ka"},
                         {"OPENAI_API_KEY", "ko"},
                         {"GEMINI_API_KEY", "kg"}});
  ProviderClient a = AnthropicClientFromEnv(set, http);
  ProviderClient o = OpenAIClientFromEnv(set, http);
  ProviderClient g = GeminiClientFromEnv(set, http);
  // Joins URL and key so that one comparison catches a value taken from the wrong variable.
  EXPECT_EQ(a.base_url + " " + a.api_key, "http://a ka");
  EXPECT_EQ(o.base_url + " " + o.api_key, "http://o/v1 ko");
  EXPECT_EQ(g.base_url + " " + g.api_key, "http://g kg");
}

TEST(CallLimitsFromEnvTest, SecondsFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> env;
    std::chrono::milliseconds idle, call;
    std::string error;
  };
  // Rows with an error leave both durations empty, since the loop never compares them. The last
  // row overflows the integer parse itself, while "0" parses and fails the range check.
  const Case cases[] = {
      {"defaults", {}, std::chrono::minutes(5), std::chrono::minutes(30), ""},
      {"empty keeps the default",
       {{"NORVALE_STREAM_IDLE_TIMEOUT", ""}},
       std::chrono::minutes(5),
       std::chrono::minutes(30),
       ""},
      {"both set",
       {{"NORVALE_STREAM_IDLE_TIMEOUT", "900"}, {"NORVALE_LLM_CALL_TIMEOUT", "7200"}},
       std::chrono::seconds(900),
       std::chrono::seconds(7200),
       ""},
      {"zero",
       {{"NORVALE_STREAM_IDLE_TIMEOUT", "0"}},
       {},
       {},
       "NORVALE_STREAM_IDLE_TIMEOUT=\"0\": want a whole number of seconds from 1 to 86400"},
      {"fraction",
       {{"NORVALE_LLM_CALL_TIMEOUT", "1.5"}},
       {},
       {},
       "NORVALE_LLM_CALL_TIMEOUT=\"1.5\": want a whole number of seconds from 1 to 86400"},
      {"beyond any integer",
       {{"NORVALE_LLM_CALL_TIMEOUT", "99999999999999999999"}},
       {},
       {},
       "NORVALE_LLM_CALL_TIMEOUT=\"99999999999999999999\": want a whole number of seconds from 1 "
       "to 86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CallLimits> limits = CallLimitsFromEnv(EnvOf(c.env));
    // The error must match in full, as it names the variable and quotes the value the user has to
    // correct.
    if (!c.error.empty()) {
      ASSERT_FALSE(limits);
      EXPECT_EQ(limits.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(limits) << limits.error().Message();
    EXPECT_EQ(limits->idle_timeout, c.idle);
    EXPECT_EQ(limits->call_timeout, c.call);
  }
  // The same kind of error seen through BuildProviderRegistry: the provider is still registered,
  // and the message arrives as a warning ending in a newline.
  std::string warned;
  ProviderRegistry r = BuildProviderRegistry(
      EnvOf({{"ANTHROPIC_API_KEY", "a"}, {"NORVALE_STREAM_IDLE_TIMEOUT", "soon"}}),
      [&](std::string_view line) { warned += line; });
  EXPECT_TRUE(r.Has("anthropic"));
  // Appending in the sink and comparing the whole text also shows that the warning comes once,
  // although AnthropicClientFromEnv parses the same variable again.
  EXPECT_EQ(warned,
            "warning: NORVALE_STREAM_IDLE_TIMEOUT=\"soon\": want a whole number of seconds from 1 "
            "to 86400\n");
}

// The base fixture supplies the fake server, HTTP client and context used below as fake_, http_
// and ctx_.
class BuiltRegistryTest : public test::AdapterTest {};

TEST_F(BuiltRegistryTest, TheIdleLimitComesFromTheEnvironment) {
  testing::HttpTestServer::Reply silent = testing::StreamReply({": hi\n\n", "never sent"});
  // A pause of 60 s against an idle limit of 1 s: the call can end early only if the limit from
  // the environment reaches the stream.
  silent.before_chunk = [this](size_t) { fake_.Server().Pause(std::chrono::seconds(60)); };
  fake_.Enqueue(testing::FakeApi::kAnthropic, silent);
  // Built without a registry or a lane, so the error checked below comes straight from the
  // adapter.
  std::unique_ptr<LLMProvider> p = NewAnthropicProvider(AnthropicClientFromEnv(
      EnvOf({{"ANTHROPIC_API_KEY", "ka"},
             {"ANTHROPIC_BASE_URL", fake_.BaseURL(testing::FakeApi::kAnthropic)},
             {"NORVALE_STREAM_IDLE_TIMEOUT", "1"}}),
      http_));
  CompletionRequest req;
  req.model = "claude-x";
  req.max_tokens = 100;
  req.messages = {Message{.role = "user", .content = "hi"}};
  Result<CompletionResponse> r = p->Complete(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no data received for 1s (idle limit)"), std::string::npos)
      << r.error().Message();
  // The lane and the callers' retry logic act on this classification, so a silent stream has to
  // count as transient.
  EXPECT_TRUE(IsTransient(r.error()));
}

TEST_F(BuiltRegistryTest, RoutesEachPrefixToItsApi) {
  // A trailing "/" on a base URL is not doubled.
  ProviderRegistry registry = BuildProviderRegistry(
      EnvOf({{"ANTHROPIC_API_KEY", "ka"},
             {"OPENAI_API_KEY", "ko"},
             {"GEMINI_API_KEY", "kg"},
             {"ANTHROPIC_BASE_URL", fake_.BaseURL(testing::FakeApi::kAnthropic) + "/"},
             {"OPENAI_BASE_URL", fake_.BaseURL(testing::FakeApi::kOpenAI)},
             {"GOOGLE_GEMINI_BASE_URL", fake_.BaseURL(testing::FakeApi::kGemini) + "/"}}));
  // Each API answers with its own text, so a call sent to the wrong one shows in the content.
  fake_.Answer(testing::FakeApi::kAnthropic, {.text = {"from anthropic"}});
  fake_.Answer(testing::FakeApi::kOpenAI, {.text = {"from openai"}});
  fake_.Answer(testing::FakeApi::kGemini, {.text = {"from gemini"}});
  struct Case {
    std::string model, content, key_header, key;
  };
  // "claude-x" has no prefix and so goes to the default provider; the other two name theirs before
  // the slash. Each API expects its key in a different header, and OpenAI's carries "Bearer " in
  // front.
  const Case cases[] = {
      {"claude-x", "from anthropic", "x-api-key", "ka"},
      {"openai/gpt-4o", "from openai", "authorization", "Bearer ko"},
      {"gemini/gemini-2.5-flash", "from gemini", "x-goog-api-key", "kg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CompletionRequest req;
    req.model = c.model;
    req.max_tokens = 100;
    req.messages = {Message{.role = "user", .content = "hi"}};
    Result<CompletionResponse> r = registry.Complete(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content, c.content);
    // The last recorded request is the one just made, because the calls run one after another.
    EXPECT_EQ(fake_.Calls().back().http.Header(c.key_header), c.key);
  }
}

TEST_F(BuiltRegistryTest, ServesConcurrentCalls) {
  ProviderRegistry registry = BuildProviderRegistry(EnvOf(
      {{"OPENAI_API_KEY", "ko"}, {"OPENAI_BASE_URL", fake_.BaseURL(testing::FakeApi::kOpenAI)}}));
  // The text comes in two pieces, so every answer also shows that concurrent streams are joined
  // without mixing.
  fake_.SetFallback(testing::FakeApi::kOpenAI,
                    testing::StreamReply(testing::OpenAIEvents({.text = {"same", " answer"}})));
  constexpr size_t kCalls = 16;
  // Sized before the tasks start: each task writes only its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<std::string> answers(kCalls);
  TaskGroup group(ctx_, 4);
  for (size_t i = 0; i < kCalls; ++i) {
    // `i` is captured by value because the loop changes it while tasks run.
    group.Go([&, i](const RunContext& ctx) -> Result<void> {
      CompletionRequest req;
      req.model = "openai/gpt-4o";
      req.max_tokens = 10;
      req.messages = {Message{.role = "user", .content = "call " + std::to_string(i)}};
      Result<CompletionResponse> r = registry.Complete(ctx, req);
      if (!r) return Fail(r.error());
      answers[i] = r->content;
      return {};
    });
  }
  // The tasks must have finished before `answers` is read.
  Result<void> done = group.Wait();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(answers, std::vector<std::string>(kCalls, "same answer"));
  // One request per call also shows that none was retried.
  EXPECT_EQ(fake_.Calls().size(), kCalls);
}

TEST(RequestCapsTest, ProviderEqualsCountLists) {
  struct Case {
    std::string_view list;
    RequestCaps caps;
    std::string error;
  };
  const std::string want_form = ": want provider=N with N a whole number from 1 to 100000";
  // The row with openai twice keeps the later count, 3. The trailing comma in "anthropic=2," makes
  // an empty item, so the error quotes "". In "anthropic=2 ,openai=1" parsing stops at the space,
  // and the error quotes only the failing item. "mistral=2" is well formed and so gets as far as
  // the check of the name.
  const Case cases[] = {
      {"", {}, ""},
      {"anthropic=8", {{"anthropic", 8}}, ""},
      {"anthropic=8,openai=4,gemini=100000",
       {{"anthropic", 8}, {"openai", 4}, {"gemini", 100000}},
       ""},
      {"openai=1,openai=3", {{"openai", 3}}, ""},
      {"anthropic", {}, "\"anthropic\"" + want_form},
      {"anthropic=", {}, "\"anthropic=\"" + want_form},
      {"anthropic=0", {}, "\"anthropic=0\"" + want_form},
      {"anthropic=-1", {}, "\"anthropic=-1\"" + want_form},
      {"anthropic=100001", {}, "\"anthropic=100001\"" + want_form},
      {"anthropic=2x", {}, "\"anthropic=2x\"" + want_form},
      {"anthropic=99999999999999999999999",
       {},
       "\"anthropic=99999999999999999999999\"" + want_form},
      {"anthropic=2,", {}, "\"\"" + want_form},
      {"anthropic=2 ,openai=1", {}, "\"anthropic=2 \"" + want_form},
      {"mistral=2",
       {},
       "\"mistral=2\": unknown provider \"mistral\" (want anthropic, openai or gemini)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Result<RequestCaps> caps = ParseRequestCaps(c.list);
    if (!c.error.empty()) {
      ASSERT_FALSE(caps);
      EXPECT_EQ(caps.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(caps) << caps.error().Message();
    EXPECT_EQ(*caps, c.caps);
  }
}

CompletionRequest Ask(std::string model, std::string text = "hi") {
  CompletionRequest req;
  req.model = std::move(model);
  req.max_tokens = 100;
  req.messages = {Message{.role = "user", .content = std::move(text)}};
  return req;
}

// The JSON trace lines of one event.
std::vector<std::string> EventLines(const std::string& trace, std::string_view event) {
  std::vector<std::string> out;
  // Matches the raw text, so it relies on the trace writing no space after the colon.
  const std::string key = "\"event\":\"" + std::string(event) + "\"";
  for (size_t start = 0; start < trace.size();) {
    // On a last line without a newline `end` is npos, and substr cuts the oversized length down to
    // what is left.
    size_t end = trace.find('\n', start);
    std::string line = trace.substr(start, end - start);
    if (line.find(key) != std::string::npos) out.push_back(line);
    // Must come before the step below: npos + 1 wraps to 0 and the scan would start over without
    // end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST_F(BuiltRegistryTest, TheLaneCapsCallsInFlight) {
  struct Case {
    std::string_view name;
    std::string env_caps;
    RequestCaps flag_caps;
    int want_in_flight;
    std::string warning;
  };
  constexpr int kCalls = 12;
  // The expected number in flight is the cap, or all 12 calls where no cap applies to anthropic.
  // The fourth row caps only other providers, one by each route, and must not slow this one.
  const Case cases[] = {
      {"no cap", "", {}, kCalls, ""},
      {"from the environment", "anthropic=2", {}, 2, ""},
      {"the flag wins over the environment", "anthropic=2", {{"anthropic", 3}}, 3, ""},
      {"another provider's cap", "openai=1", {{"gemini", 1}}, kCalls, ""},
      {"a malformed variable caps nothing",
       "anthropic=few",
       {},
       kCalls,
       "warning: NORVALE_MAX_REQUESTS=\"anthropic=few\": \"anthropic=few\": want provider=N with "
       "N a whole number from 1 to 100000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that its highest number in flight and its call count start
    // from zero.
    testing::FakeProvider fake;
    // Every answer waits until the calls the lane lets through are all in
    // flight, so a lane that lets more through shows in MaxInFlight.
    testing::HttpTestServer::Reply answer =
        testing::StreamReply(testing::AnthropicEvents({.text = {"ok"}}));
    // Holds the answer until the expected number of calls is in flight, then 20 ms more, so that a
    // call beyond the cap has time to arrive and be counted. The limit of 2 s lets a case fail on
    // its numbers instead of hanging when too few calls arrive.
    answer.before_chunk = [&fake, want = c.want_in_flight](size_t index) {
      if (index != 1) return;
      fake.Server().WaitInFlight(want, std::chrono::seconds(2));
      fake.Server().Pause(std::chrono::milliseconds(20));
    };
    fake.SetFallback(testing::FakeApi::kAnthropic, answer);
    std::string warned;
    ProviderRegistry registry = BuildProviderRegistry(
        EnvOf({{"ANTHROPIC_API_KEY", "ka"},
               {"ANTHROPIC_BASE_URL", fake.BaseURL(testing::FakeApi::kAnthropic)},
               {"NORVALE_MAX_REQUESTS", c.env_caps}}),
        [&](std::string_view line) { warned += line; }, c.flag_caps);

    // The group must not limit the tasks itself, or the cases without a cap could not reach 12 in
    // flight.
    TaskGroup group(ctx_, 0);
    for (int i = 0; i < kCalls; ++i) {
      group.Go([&](const RunContext& ctx) -> Result<void> {
        Result<CompletionResponse> r = registry.Complete(ctx, Ask("claude-x"));
        if (!r) return Fail(r.error());
        return {};
      });
    }
    Result<void> done = group.Wait();
    ASSERT_TRUE(done) << done.error().Message();
    // Equality checks both directions: more means the cap leaks, fewer means the lane holds back
    // calls it should let through.
    EXPECT_EQ(fake.Server().MaxInFlight(), c.want_in_flight);
    EXPECT_EQ(fake.Calls().size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(warned, c.warning);
  }
}

TEST_F(BuiltRegistryTest, A429WithRetryAfterHoldsBackTheWholeLane) {
  testing::HttpTestServer::Reply limited =
      testing::AnthropicErrorReply(429, "rate_limit_error", "slow down");
  // One second, which the trace below must show as 1000 ms.
  limited.headers.push_back({"retry-after", "1"});
  // Only the first request gets the 429; the retry and the second call get the fallback answer.
  fake_.Enqueue(testing::FakeApi::kAnthropic, limited);
  fake_.SetFallback(testing::FakeApi::kAnthropic,
                    testing::StreamReply(testing::AnthropicEvents({.text = {"ok"}})));
  ProviderRegistry registry = BuildProviderRegistry(
      EnvOf({{"ANTHROPIC_API_KEY", "ka"},
             {"ANTHROPIC_BASE_URL", fake_.BaseURL(testing::FakeApi::kAnthropic)}}));
  trace::StringSink sink;
  trace::Tracer tracer(&sink, nullptr);
  RunContext ctx = ctx_.WithTracer(&tracer);
  using Clock = std::chrono::steady_clock;

  // The retry's own wait is skipped; in its place a second call starts
  // while the lane is held back, and must wait for the pause too.
  TaskGroup group(ctx, 0);
  std::optional<Result<CompletionResponse>> second;
  Clock::duration second_took{};
  registry.SetRetryLineSink([](std::string_view) {});
  // Runs between the 429 and the retry, when Leave has already set the back-off. It starts the
  // second call and returns without sleeping, so a delay in either call can come only from the
  // lane.
  registry.SetSleep([&](const RunContext&, Clock::duration) {
    group.Go([&](const RunContext& task_ctx) -> Result<void> {
      Clock::time_point start = Clock::now();
      second = registry.Complete(task_ctx, Ask("claude-x", "second"));
      second_took = Clock::now() - start;
      return {};
    });
    return true;
  });
  Clock::time_point start = Clock::now();
  Result<CompletionResponse> first = registry.Complete(ctx, Ask("claude-x", "first"));
  Clock::duration first_took = Clock::now() - start;
  // The second call was started before `first` returned, so this wait covers it, and `second` and
  // `second_took` can then be read.
  ASSERT_TRUE(group.Wait());

  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(*second) << second->error().Message();
  // The first call includes the full pause of 1 s; 950 ms leaves a little slack.
  EXPECT_GE(first_took, std::chrono::milliseconds(950));
  // The second call starts a moment after the pause was set, so it waits somewhat less than 1 s.
  // The upper bound shows that the pause is shared and does not start again for each call.
  EXPECT_GE(second_took, std::chrono::milliseconds(800));
  EXPECT_LT(second_took, std::chrono::seconds(3));
  // The 429, its retry and the second call.
  EXPECT_EQ(fake_.Calls().size(), 3u);
  std::vector<std::string> backoffs = EventLines(sink.Text(), kProviderBackoff);
  // Only the failed call reports a back-off, while the retry and the second call each report a
  // wait for it.
  ASSERT_EQ(backoffs.size(), 1u) << sink.Text();
  EXPECT_NE(backoffs[0].find("\"model\":\"anthropic/claude-x\""), std::string::npos) << backoffs[0];
  EXPECT_NE(backoffs[0].find("\"duration_ms\":1000"), std::string::npos) << backoffs[0];
  EXPECT_NE(backoffs[0].find("429 Too Many Requests"), std::string::npos) << backoffs[0];
  EXPECT_EQ(EventLines(sink.Text(), kProviderLaneWait).size(), 2u) << sink.Text();
}

// Answers once opened; counts the calls that reached it.
class GateProvider : public LLMProvider {
 public:
  Result<CompletionResponse> Complete(const RunContext&, const CompletionRequest&) const override {
    std::unique_lock lock(mu_);
    // Counts arrivals, not finished calls, so a test can tell that a call is inside while the gate
    // is still shut.
    ++calls_;
    // One condition variable serves two kinds of waiter, callers waiting for the gate and tests
    // waiting for a count, so each change wakes all of them.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    return CompletionResponse{.content = "done"};
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Nothing shuts the gate again, so calls after Open return at once.
    open_ = true;
    cv_.notify_all();
  }
  void WaitForCalls(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;  // guarded by mu_
  bool open_ = false;      // guarded by mu_
};

TEST(ProviderLaneTest, AWaiterWhoseContextEndsLeavesAtOnceAndTakesNoPlace) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string_view name;
    bool cancel;  // else a deadline
    std::string error;
  };
  const Case cases[] = {{"cancelled", true, "context canceled"},
                        {"deadline", false, "context deadline exceeded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_unique<GateProvider>();
    // Stays valid while `lane` lives, since the lane owns the provider; it lets the test watch and
    // open the gate from outside.
    GateProvider* inner = gate.get();
    std::unique_ptr<LLMProvider> lane = NewProviderLane("anthropic", 1, std::move(gate));
    RunContext root;
    TaskGroup holder(root, 1);
    holder.Go([&](const RunContext& ctx) -> Result<void> {
      Result<CompletionResponse> r = lane->Complete(ctx, Ask("claude-x"));
      if (!r) return Fail(r.error());
      return {};
    });
    // Makes sure the holder has the only place before the waiter tries; otherwise the waiter might
    // get in first.
    inner->WaitForCalls(1);

    // Both variants end the wait after about 150 ms, one through the stop callback and the other
    // through the deadline in Enter.
    RunContext waiter =
        c.cancel ? root.WithCancel() : root.WithTimeout(std::chrono::milliseconds(150));
    TaskGroup canceller(root, 1);
    if (c.cancel) {
      canceller.Go([&](const RunContext&) -> Result<void> {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        waiter.Cancel();
        return {};
      });
    }
    Clock::time_point start = Clock::now();
    // The gate is still shut, so the lane's place cannot come free during this call; only the end
    // of the context can finish it.
    Result<CompletionResponse> r = lane->Complete(waiter, Ask("claude-x"));
    Clock::duration took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // The lower bound shows that the call did wait. It lies under 150 ms because the timeout or
    // the canceller's sleep begins before `start` is taken.
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(2));
    // Still only the holder's call: the waiter never reached the provider.
    EXPECT_EQ(inner->Calls(), 1);

    inner->Open();
    // Once the holder is done its Leave has run, so the place is free again.
    ASSERT_TRUE(holder.Wait());
    // The place the waiter gave up is still there for the next call.
    Result<CompletionResponse> next = lane->Complete(root, Ask("claude-x"));
    ASSERT_TRUE(next) << next.error().Message();
    // Had the waiter been counted in the lane, the cap of 1 would have kept this call out, and
    // with no deadline on `root` it would have blocked.
    EXPECT_EQ(inner->Calls(), 2);
  }
}

}  // namespace
}  // namespace norvale::llm
