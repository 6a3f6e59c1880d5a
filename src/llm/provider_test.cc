/*
 * Checks the free functions that split model names, classify errors, read Retry-After values and
 * format durations, then the way ProviderRegistry routes and retries requests. The free functions
 * are tested through tables of inputs and expected results. The registry tests share a fixture
 * that replaces the sleep and the retry line output with recorders, so the retry schedule can be
 * compared exactly without waiting for it. Providers are played by ScriptedProvider, which returns
 * prepared results and keeps the model names it was given. Each test therefore checks the result,
 * the calls made, the waits and the printed lines against one another.
 */
#include "llm/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace norvale::llm {
namespace {

using namespace std::chrono_literals;

// The default provider applies only when there is no slash at all. "/m" has an empty prefix, so
// its provider is "" and not "anthropic", while "a/b/c" is cut once and leaves "b/c" as the model.
TEST(ParseModelTest, SplitsAtFirstSlash) {
  struct Case {
    std::string_view model, provider, bare;
  };
  const Case cases[] = {
      {"claude-x", "anthropic", "claude-x"},
      {"openai/gpt-4o", "openai", "gpt-4o"},
      {"a/b/c", "a", "b/c"},
      {"/m", "", "m"},
      {"gemini/", "gemini", ""},
      {"", "anthropic", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ParsedModel p = ParseModel(c.model, "anthropic");
    EXPECT_EQ(p.provider, c.provider);
    EXPECT_EQ(p.model, c.bare);
  }
}

// The decision is the tag set where the fact is known; the text of an error
// never makes it transient or not.
TEST(IsTransientTest, FollowsTheTagNeverTheText) {
  struct Case {
    std::string_view name;
    Error err;
    bool transient;
  };
  // The first two rows carry words that sound transient but no tag, so they must be false. The
  // tagged rows show that the tag is also found through a cause added by Wrap or WithCause. A
  // different tag, as in the canceled row, does not count.
  const Case cases[] = {
      {"400 quoting a 500", Error::New("POST \"u\": 400 Bad Request: says 500 unavailable"), false},
      {"rate limit in words only", Error::New("Rate Limit reached, unexpected EOF"), false},
      {"tagged, plain words", Error::New("the peer went away", &net::kTransient), true},
      {"tagged cause", Error::Wrap("outer", Error::New("x", &net::kTransient)), true},
      {"tagged cause of WithCause",
       Error::WithCause("call failed", Error::New("x", &net::kTransient)), true},
      {"canceled", Error::Wrap("outer", Error::New("context canceled", &kCanceled)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTransient(c.err), c.transient);
  }
}

TEST(ParseRetryAfterTest, SecondsOrDateCapped) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string_view value;
    std::optional<std::chrono::milliseconds> want;
  };
  // Results are capped at 20 s: "21" gives 20 s, and so does the long run of nines, which no
  // 64-bit integer can hold and which must not be taken for malformed input. Dates are measured
  // from `now`: 08:49:47 is 10 s ahead, 08:49:00 is already past and gives 0 s, and the next day
  // hits the cap. Zero means retry without waiting, whereas nullopt means the value could not be
  // used.
  const Case cases[] = {
      {"19", 19s},
      {" 3 ", 3s},
      {"0", 0s},
      {"20", 20s},
      {"21", 20s},
      {"999999999", 20s},
      {"99999999999999999999999999999", 20s},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 20s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(FormatDurationTest, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  // From one second up, the largest unit needed comes first and the smaller ones stay even when
  // zero, so 3600s is "1h0m0s" but 90s starts at minutes. Below one second a single unit with a
  // fraction is used: 1500us becomes "1.5ms".
  const Case cases[] = {
      {2s, "2s"},        {8s, "8s"},       {20s, "20s"},      {0s, "0s"},
      {90s, "1m30s"},    {1500ms, "1.5s"}, {3600s, "1h0m0s"}, {250ms, "250ms"},
      {1500us, "1.5ms"}, {12ns, "12ns"},   {2500ns, "2.5µs"}, {-2s, "-2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

// The provider prefix is part of the name: `web_search` is known under `anthropic` but not under
// `openai`.
TEST(KnownBuiltinToolsTest, HoldsTheSevenNames) {
  EXPECT_TRUE(IsKnownBuiltinTool("anthropic:web_search"));
  EXPECT_TRUE(IsKnownBuiltinTool("gemini:url_context"));
  EXPECT_FALSE(IsKnownBuiltinTool("anthropic:web_fetch"));
  EXPECT_FALSE(IsKnownBuiltinTool("openai:web_search"));
}

// Answers from a script, one entry per call (the last repeats), and records
// the model of every request and the context it ran under.
class ScriptedProvider : public LLMProvider {
 public:
  // The script needs at least one entry. With none, `script_.size() - 1` would wrap round to a
  // huge number and Complete would index an empty vector.
  explicit ScriptedProvider(std::vector<Result<CompletionResponse>> script)
      : script_(std::move(script)) {}

  Result<CompletionResponse> Complete(const RunContext& ctx,
                                      const CompletionRequest& req) const override {
    models.push_back(req.model);
    // The request was recorded just above, so size() already counts this call: call 1 reads index
    // 0. With two entries, call 3 gives min(2, 1) = 1 and repeats the last.
    size_t i = std::min(models.size() - 1, script_.size() - 1);
    // Runs before the result is returned, with a call number that starts at 1, so a test can
    // change the context while an attempt is still under way.
    if (on_call) on_call(ctx, models.size());
    return script_[i];
  }

  // Mutable because Complete is const in the interface. Nothing locks it, so calls must not
  // overlap.
  mutable std::vector<std::string> models;
  std::function<void(const RunContext&, size_t call)> on_call;

 private:
  std::vector<Result<CompletionResponse>> script_;
};

CompletionResponse Answer(std::string text) {
  CompletionResponse r;
  r.content = std::move(text);
  r.stop_reason = "end_turn";
  return r;
}

class ProviderRegistryTest : public ::testing::Test {
 protected:
  // Registers a scripted provider under `name` and returns it.
  ScriptedProvider* Add(std::string name, std::vector<Result<CompletionResponse>> script) {
    auto p = std::make_unique<ScriptedProvider>(std::move(script));
    // Taken before the move, because the registry then owns the provider. The pointer is for
    // reading `models` or setting `on_call` while `registry_` is alive.
    ScriptedProvider* raw = p.get();
    registry_.Register(std::move(name), std::move(p));
    return raw;
  }

  void SetUp() override {
    registry_.SetSleep([this](const RunContext&, std::chrono::steady_clock::duration d) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      // True reports a wait that ran its full length, so the registry goes on to the next attempt.
      return true;
    });
    registry_.SetRetryLineSink([this](std::string_view line) { lines_ += line; });
  }

  Result<CompletionResponse> Complete(std::string model) {
    CompletionRequest req;
    req.model = std::move(model);
    req.max_tokens = 100;
    return registry_.Complete(ctx_, req);
  }

  ProviderRegistry registry_;
  RunContext ctx_;
  // Waits in call order, cut to whole seconds by the cast; a wait of 1500ms would be recorded as
  // 1s.
  std::vector<std::chrono::seconds> sleeps_;
  std::string lines_;
};

TEST_F(ProviderRegistryTest, RoutesByPrefixAndPassesTheBareModel) {
  ScriptedProvider* anthropic = Add("anthropic", {Answer("a")});
  ScriptedProvider* openai = Add("openai", {Answer("o")});
  ScriptedProvider* other = Add("a", {Answer("x")});

  // Built here rather than through the fixture's Complete, which keeps its request to itself and
  // so could not show that the registry left the model name alone.
  CompletionRequest req;
  req.model = "openai/gpt-4o";
  Result<CompletionResponse> r = registry_.Complete(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "o");
  EXPECT_EQ(req.model, "openai/gpt-4o");  // the caller's request is not changed

  ASSERT_TRUE(Complete("claude-x"));
  ASSERT_TRUE(Complete("a/b/c"));
  EXPECT_EQ(openai->models, std::vector<std::string>{"gpt-4o"});
  EXPECT_EQ(anthropic->models, std::vector<std::string>{"claude-x"});
  EXPECT_EQ(other->models, std::vector<std::string>{"b/c"});
  EXPECT_EQ(lines_, "");
}

// The message quotes the full model string as the caller gave it. "/claude" fails although
// "anthropic" is registered, because an empty prefix does not fall back to the default.
TEST_F(ProviderRegistryTest, UnregisteredProviderFailsWithoutCalling) {
  Add("anthropic", {Answer("a")});
  struct Case {
    std::string model, message;
  };
  const Case cases[] = {
      {"gemini/gemini-2.5-flash",
       "provider \"gemini\" not registered (model: \"gemini/gemini-2.5-flash\")"},
      {"/claude", "provider \"\" not registered (model: \"/claude\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Result<CompletionResponse> r = Complete(c.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// The default provider's name is available on an empty registry; the failure comes only when a
// request is routed to it.
TEST_F(ProviderRegistryTest, DefaultProviderNeedNotBeRegistered) {
  ProviderRegistry empty;
  EXPECT_EQ(empty.DefaultProvider(), "anthropic");
  CompletionRequest req;
  req.model = "claude-x";
  Result<CompletionResponse> r = empty.Complete(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider \"anthropic\" not registered (model: \"claude-x\")");
}

TEST_F(ProviderRegistryTest, RetriesTransientErrorsThreeTimesThenGivesUp) {
  std::vector<Result<CompletionResponse>> script;
  // Four failures cover the first attempt and three retries. Numbering them shows which attempt's
  // error is returned.
  for (int i = 1; i <= 4; ++i) {
    script.push_back(std::unexpected(Error::New(
        "openai: API call failed: attempt " + std::to_string(i) + ": 503 Service Unavailable",
        &net::kTransient)));
  }
  ScriptedProvider* p = Add("openai", script);
  Result<CompletionResponse> r = Complete("openai/gpt-4o");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "openai: API call failed: attempt 4: 503 Service Unavailable");
  // Giving up keeps the last error's text but changes how it is classified: it is marked as
  // exhausted and is no longer transient, so a caller that retries on IsTransient does not start
  // over.
  EXPECT_TRUE(r.error().Is(kRetriesExhausted));
  EXPECT_FALSE(IsTransient(r.error()));
  EXPECT_EQ(p->models.size(), 4u);
  // Three waits for four attempts: nothing is slept after the last failure.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{2s, 8s, 20s}));
  EXPECT_EQ(
      lines_,
      "provider openai: transient error, retry 1/3 in 2s: openai: API call failed: attempt 1: "
      "503 Service Unavailable\n"
      "provider openai: transient error, retry 2/3 in 8s: openai: API call failed: attempt 2: "
      "503 Service Unavailable\n"
      "provider openai: transient error, retry 3/3 in 20s: openai: API call failed: attempt "
      "3: 503 Service Unavailable\n");
}

TEST_F(ProviderRegistryTest, SucceedsOnALaterAttempt) {
  ScriptedProvider* p = Add(
      "anthropic",
      {std::unexpected(Error::New("anthropic: API call failed: 529: overloaded", &net::kTransient)),
       Answer("fine")});
  Result<CompletionResponse> r = Complete("claude-x");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "fine");
  EXPECT_EQ(p->models.size(), 2u);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{2s});
}

// An error without the tag comes back after one call, with no wait and no retry line. It is not
// marked as exhausted, since no retry was made.
TEST_F(ProviderRegistryTest, NonTransientErrorReturnsAtOnce) {
  ScriptedProvider* p =
      Add("anthropic", {std::unexpected(Error::New("anthropic: unknown role \"system\""))});
  Result<CompletionResponse> r = Complete("claude-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "anthropic: unknown role \"system\"");
  EXPECT_FALSE(r.error().Is(kRetriesExhausted));
  EXPECT_EQ(p->models.size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(lines_, "");
}

TEST_F(ProviderRegistryTest, CancelDuringWaitReturnsTheLastProviderError) {
  RunContext ctx = RunContext().WithCancel();
  ScriptedProvider* p =
      Add("anthropic", {std::unexpected(Error::New("first: 529 overloaded", &net::kTransient)),
                        std::unexpected(Error::New("second: 529 overloaded", &net::kTransient)),
                        Answer("never")});
  // The run is cancelled while the second attempt is under way, so the real
  // 8-second wait that follows must end at once.
  p->on_call = [](const RunContext& c, size_t call) {
    if (call == 2) c.Cancel();
  };
  registry_.SetSleep([this](const RunContext& c, std::chrono::steady_clock::duration d) {
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    // The first wait is faked to save two seconds. The second goes to the context's own SleepFor,
    // which has to notice the cancellation made during call 2.
    return sleeps_.size() == 1 ? true : c.SleepFor(d);
  });
  auto start = std::chrono::steady_clock::now();
  CompletionRequest req;
  req.model = "claude-x";
  Result<CompletionResponse> r = registry_.Complete(ctx, req);
  // The bound is well below the 8-second wait, so meeting it proves that the wait was cut short,
  // yet it leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(r);
  // The caller gets the provider's second error rather than a cancellation error, and the third
  // script entry is never reached.
  EXPECT_EQ(r.error().Message(), "second: 529 overloaded");
  EXPECT_FALSE(r.error().Is(kCanceled));
  EXPECT_EQ(p->models.size(), 2u);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{2s, 8s}));
}

}  // namespace
}  // namespace norvale::llm
