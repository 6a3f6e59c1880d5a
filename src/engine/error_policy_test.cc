/*
 * Drives ApplyErrorPolicy with scripted node runs and checks three things: the result, how often
 * the node ran and which trace events came out. The policies are written as bundle text and go
 * through bundle::ParseOnError, so the parser's answers are under test too. The fixture covers
 * plain failures under fail, retry and skip. The two table tests at the end build their own
 * contexts and sinks for the failures that must not be skipped or repeated.
 */
#include "engine/error_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "json/json.h"
#include "llm/usage.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

// Runs an executor scripted to fail its first `failures` calls.
class ApplyErrorPolicyTest : public ::testing::Test {
 protected:
  // A call fails while the count, raised first, is at most `failures`: with 1, call 1 fails and
  // call 2 gives {"ok":true}. Resetting the count lets one test apply several policies.
  Result<Value> Apply(std::string policy, int failures) {
    calls_ = 0;
    return ApplyErrorPolicy(
        ctx_, "n",
        [&]() -> Result<Value> {
          ++calls_;
          // Runs before the outcome is made, so a test can change ctx_ in the middle of an
          // attempt.
          if (on_call_) on_call_();
          if (calls_ <= failures) return Fail("attempt " + std::to_string(calls_) + " failed");
          return Value::FromObject(Object::FromEntries({{"ok", Value::Bool(true)}}));
        },
        bundle::ParseOnError(policy));
  }

  // Drops "ts", which differs from run to run, so that whole lines can be compared. The expected
  // lines hold their keys in alphabetical order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream lines(sink_.Text());
    for (std::string line; std::getline(lines, line);) {
      Result<Object> e = json::ParseObject(line);
      if (!e) continue;
      e->Erase("ts");
      out.push_back(*json::Encode(Value::FromObject(*e)));
    }
    return out;
  }

  // Declaration order matters: the tracer points to the sink and the context to the tracer, so
  // each is built after, and destroyed before, what it points to.
  trace::StringSink sink_;
  trace::Tracer tracer_{&sink_, nullptr};
  RunContext ctx_ = RunContext().WithCancel().WithTracer(&tracer_);
  int calls_ = 0;
  std::function<void()> on_call_;
};

// An empty policy text stands for the default, which runs the node once and emits nothing.
TEST_F(ApplyErrorPolicyTest, FailRunsOnce) {
  Result<Value> out = Apply("", 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "attempt 1 failed");
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(Lines().empty());
}

// With n = 2, attempts 1 and 2 fail and emit node_retry; attempt 3 exceeds n and returns its own
// error without an event. Hence three calls but two lines.
TEST_F(ApplyErrorPolicyTest, RetryReturnsTheLastError) {
  Result<Value> out = Apply("retry:2", 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "attempt 3 failed");
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          R"({"attempt":1,"error":"attempt 1 failed","event":"node_retry","max_retries":2,"node":"n"})",
          R"({"attempt":2,"error":"attempt 2 failed","event":"node_retry","max_retries":2,"node":"n"})"}));
}

TEST_F(ApplyErrorPolicyTest, RetrySucceedsOnALaterAttempt) {
  Result<Value> out = Apply("retry:2", 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ApplyErrorPolicyTest, SkipGivesAnEmptyObject) {
  Result<Value> out = Apply("skip", 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Value::FromObject(Object()));
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{R"({"error":"attempt 1 failed","event":"node_skip","node":"n"})"}));
}

// The script would succeed at once, so a failure here can come from the policy alone.
TEST_F(ApplyErrorPolicyTest, MalformedPolicyNeverRuns) {
  Result<Value> out = Apply("ignore", 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(calls_, 0);
}

// The first call cancels the context but fails with an ordinary error. That failure still emits
// node_retry; the check at the top of attempt 2 then returns the cancellation, so there is one
// line and one call.
TEST_F(ApplyErrorPolicyTest, CancellationStopsFurtherAttempts) {
  on_call_ = [this] { ctx_.Cancel(); };
  Result<Value> out = Apply("retry:3", 5);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kCanceled));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST(SkipPolicyTest, NeverTurnsACancellationIntoAResult) {
  struct Case {
    std::string name;
    // Makes the context the node runs under, and its failure.
    std::function<Result<Value>(const RunContext& ctx)> fail;
    RunContext ctx;
    bool want_skip;
  };
  const RunContext root;
  // A negative timeout gives a deadline already in the past, so the case needs no waiting.
  const RunContext expired = root.WithTimeout(std::chrono::milliseconds(-1));
  std::vector<Case> cases = {
      {"plain failure", [](const RunContext&) -> Result<Value> { return Fail("boom"); },
       root.WithCancel(), true},
      {"run cancelled while the node ran",
       [](const RunContext& ctx) -> Result<Value> {
         ctx.Cancel();
         return Fail("anthropic: request failed");
       },
       root.WithCancel(), false},
      {"cancelled by a sibling's failure",
       [](const RunContext&) -> Result<Value> {
         // The context is still live here, so the error's own kind is what must prevent the skip.
         return Fail(Error::New("context canceled", &kCanceled));
       },
       root.WithCancel(), false},
      {"run deadline passed",
       [](const RunContext& ctx) -> Result<Value> { return Fail(ctx.DoneError()); }, expired,
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::StringSink sink;
    trace::Tracer tracer(&sink, nullptr);
    RunContext ctx = c.ctx.WithTracer(&tracer);
    // Starts as the opposite of the wanted value, so a flag left unwritten fails the check.
    bool skipped = !c.want_skip;
    Result<Value> out = ApplyErrorPolicy(
        ctx, "n", [&] { return c.fail(ctx); }, bundle::ParseOnError("skip"), &skipped);
    EXPECT_EQ(skipped, c.want_skip);
    EXPECT_EQ(out.has_value(), c.want_skip);
    EXPECT_EQ(sink.Text().find("node_skip") != std::string::npos, c.want_skip) << sink.Text();
  }
}

// A call refused by the run's budget ends the run: no policy runs the node
// again or skips past it.
TEST(BudgetErrorTest, NeitherRetriedNorSkipped) {
  for (std::string policy : {"retry:3", "skip"}) {
    SCOPED_TRACE(policy);
    trace::StringSink sink;
    trace::Tracer tracer(&sink, nullptr);
    RunContext ctx = RunContext().WithCancel().WithTracer(&tracer);
    int calls = 0;
    bool skipped = false;
    Result<Value> out = ApplyErrorPolicy(
        ctx, "n",
        [&]() -> Result<Value> {
          ++calls;
          // The budget error is wrapped as a node would wrap it: the policy has to recognise it
          // beneath the added text.
          return FailWrap("prompt node",
                          Error::New("budget: the next model call would pass --max-model-calls 1",
                                     &llm::kBudgetExceeded));
        },
        bundle::ParseOnError(policy), &skipped);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(llm::kBudgetExceeded));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(skipped);
    EXPECT_EQ(sink.Text(), "");
  }
}

}  // namespace
}  // namespace norvale::engine
