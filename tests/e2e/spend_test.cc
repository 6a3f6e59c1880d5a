// End-to-end tests of what a run spends: the binary against the fake model
// provider, reporting its model calls, tokens and cost in meta.json, the
// run_usage event and the usage line, and stopping at --max-cost,
// --max-total-tokens and --max-model-calls before the call that could pass
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "json/json.h"
#include "testing/fake_provider.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using testing::RunNorvale;
using testing::TempDir;
using namespace std::chrono_literals;

// A prompt node asking `model` one short question.
std::string PromptNode(std::string_view model, std::string_view on_error = "fail") {
  return R"({"type":"prompt","on_error":")" + std::string(on_error) + R"(","config":{"model":")" +
         std::string(model) + R"(","max_tokens":50,"user":"say it"}})";
}

// Prompt nodes a, b, c in a row: a and c ask claude-x, b asks openai/gpt-q.
// Every node skips its failures, which a spent budget must not let it do.
std::string WriteChain(const TempDir& dir) {
  dir.Write("chain/manifest.json", R"({"name":"spend","bundle_version":"1","entry":"main@1"})");
  dir.Write("chain/nodes/a/1/node.json", PromptNode("anthropic/claude-x", "skip"));
  dir.Write("chain/nodes/b/1/node.json", PromptNode("openai/gpt-q", "skip"));
  dir.Write("chain/nodes/c/1/node.json", PromptNode("anthropic/claude-x", "retry:2"));
  dir.Write("chain/flows/main/1/flow.json",
            R"({"entry":"a","nodes":{"a":"a@1","b":"b@1","c":"c@1"},)"
            R"("edges":[{"from":"a","to":"b"},{"from":"b","to":"c"}],)"
            R"("outputs":{"a":{"from":"$.a.output.text"},"c":{"from":"$.c.output.text"}}})");
  return dir.Path("chain");
}

// Map m over $.inputs.list, asking claude-x about each item, all at once.
std::string WriteMap(const TempDir& dir) {
  dir.Write("map/manifest.json", R"({"name":"spend","bundle_version":"1","entry":"main@1"})");
  dir.Write(
      "map/nodes/m/1/node.json",
      R"({"type":"map","config":{"over":"$.inputs.list","as":"it","do":"p","concurrency":4}})");
  dir.Write("map/nodes/p/1/node.json",
            R"({"type":"prompt","inputs":{"x":{"from":"$.it"}},)"
            R"("config":{"model":"anthropic/claude-x","max_tokens":100,"user":"{{ x }}"}})");
  dir.Write("map/flows/main/1/flow.json",
            R"({"inputs":{"list":{"type":"array"}},"entry":"m","nodes":{"m":"m@1","p":"p@1"},)"
            R"("edges":[],"outputs":{"items":{"from":"$.m.output.items"}}})");
  return dir.Path("map");
}

class SpendTest : public ::testing::Test {
 protected:
  // Every Anthropic call reads `in` and writes `out` tokens; every OpenAI
  // call half as many.
  void Answer(int64_t in, int64_t out, std::chrono::milliseconds delay = 0ms) {
    testing::HttpTestServer::Reply claude = testing::StreamReply(
        testing::AnthropicEvents({.text = {"fine"}, .input_tokens = in, .output_tokens = out}));
    claude.delay = delay;
    fake_.SetFallback(FakeApi::kAnthropic, claude);
    fake_.SetFallback(FakeApi::kOpenAI,
                      testing::StreamReply(testing::OpenAIEvents(
                          {.text = {"sure"}, .input_tokens = in / 2, .output_tokens = out / 2})));
  }

  CommandResult Run(std::vector<std::string> args, std::string_view command = "run") {
    args.insert(args.begin(), std::string(command));
    return RunNorvale(args, {{"ANTHROPIC_API_KEY", "sk-test"},
                             {"ANTHROPIC_BASE_URL", fake_.BaseURL(FakeApi::kAnthropic)},
                             {"OPENAI_API_KEY", "sk-test"},
                             {"OPENAI_BASE_URL", fake_.BaseURL(FakeApi::kOpenAI)}});
  }

  TempDir dir_;
  FakeProvider fake_;
};

// The JSON lines of `jsonl` whose event is `name`.
std::vector<Object> Events(const std::string& jsonl, std::string_view name) {
  std::vector<Object> found;
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) {
    Result<Object> e = json::ParseObject(line);
    if (e && e->Get("event") == Value::String(std::string(name))) found.push_back(*e);
  }
  return found;
}

TEST_F(SpendTest, ReportsTotalsPerModelWithAndWithoutPrices) {
  Answer(1000, 100);
  const std::string bundle = WriteChain(dir_);
  const double claude = 2 * (1000 * 3 + 100 * 15) / 1e6;  // two calls at $3 / $15
  const double gpt = (500 * 2 + 50 * 8) / 1e6;            // one call at $2 / $8
  struct Case {
    std::string name;
    std::string prices;
    std::optional<double> cost;  // nullopt: unpriced
    std::string line;
  };
  const std::vector<Case> cases = {
      {"gpt-q unpriced", R"({"models": {"claude-x": {"input": 3, "output": 15}}})", std::nullopt,
       "usage: 3 model calls, 2500 input tokens, 250 output tokens, cost unknown (unpriced: "
       "openai/gpt-q)\n"},
      {"all priced",
       R"({"models": {"claude-x": {"input": 3, "output": 15}, "gpt-q": {"input": 2, "output": 8}}})",
       claude + gpt, "usage: 3 model calls, 2500 input tokens, 250 output tokens, $0.0104\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = dir_.Path("data-" + std::to_string(&c - cases.data()));
    CommandResult r = Run({bundle, "--prices", dir_.Write("prices.json", c.prices), "--data-dir",
                           data, "--run-id", "r"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;

    Result<Object> meta = json::ParseObject(*ReadFile(data + "/runs/r/meta.json"));
    ASSERT_TRUE(meta);
    const Value usage = meta->Get("usage");
    ASSERT_TRUE(usage.IsObject());
    const Object& u = usage.AsObject();
    EXPECT_EQ(u.Get("model_calls"), Value::Int(3));
    EXPECT_EQ(u.Get("input_tokens"), Value::Int(2500));
    EXPECT_EQ(u.Get("output_tokens"), Value::Int(250));
    EXPECT_EQ(u.Contains("cost_usd"), c.cost.has_value());
    if (c.cost) {
      EXPECT_NEAR(u.Get("cost_usd").AsNumber(), *c.cost, 1e-12);
    } else {
      EXPECT_EQ(u.Get("unpriced"), Value::FromArray(Array{Value::String("openai/gpt-q")}));
    }
    const Value by_model = u.Get("by_model");
    const Value claude_figures = by_model.AsObject().Get("anthropic/claude-x");
    EXPECT_EQ(claude_figures.AsObject().Get("model_calls"), Value::Int(2));
    EXPECT_NEAR(claude_figures.AsObject().Get("cost_usd").AsNumber(), claude, 1e-12);
    const Value by_node = u.Get("by_node");
    EXPECT_EQ(by_node.AsObject().Get("b").AsObject().Get("input_tokens"), Value::Int(500));

    // The run's last event carries the same figures.
    std::vector<Object> events = Events(r.out, "run_usage");
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_EQ(events[0].Get("output"), usage);
    EXPECT_EQ(events[0].Get("run_id"), Value::String("r"));
    const size_t last = r.out.rfind('\n', r.out.size() - 2);
    EXPECT_NE(r.out.find("\"event\":\"run_usage\"", last == std::string::npos ? 0 : last),
              std::string::npos)
        << r.out;
  }
}

TEST_F(SpendTest, BudgetStopsTheRunBeforeTheCallThatCouldPassIt) {
  // Every call: 30 tokens in, 20 out; claude-x costs $100 / $1000 a million,
  // so a call costs $0.023 and reserves about $0.05 (50 tokens out).
  Answer(30, 20);
  const std::string bundle = WriteChain(dir_);
  const std::string prices = dir_.Write(
      "prices.json",
      R"({"models": {"claude-x": {"input": 100, "output": 1000}, "gpt-q": {"input": 100, "output": 1000}}})");
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {{"--max-model-calls", "2"},
       "budget: the next model call would pass --max-model-calls 2 (2 calls made, none in "
       "flight)"},
      // The prompt "say it" is estimated at 2 tokens: a call reserves 52.
      {{"--max-total-tokens", "126"},
       "budget: the next model call could pass --max-total-tokens 126 (spent 75 tokens in 2 "
       "calls, 0 reserved by calls in flight, up to 52 for this call)"},
      {{"--max-cost", "0.08"},
       "budget: the next model call could pass --max-cost 0.08 (spent $0.0345 in 2 calls, "
       "$0.0000 reserved by calls in flight, up to $0.0502 for this call)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    const size_t calls_before = fake_.Calls().size();
    std::vector<std::string> args = {bundle, "--prices", prices};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CommandResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("error running flow: node \"c\": prompt node: " + c.error),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("[NODE]  skip"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[NODE]  retry"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: 2 model calls, 45 input tokens, 30 output tokens"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fake_.Calls().size() - calls_before, 2u);
  }
}

// Four items start at once; each reserves its 100 tokens of max_tokens, so
// only two fit in 250 and the others are never sent. The two in flight
// finish and are counted.
TEST_F(SpendTest, CallsInFlightHoldTheirReserveInAConcurrentMap) {
  Answer(10, 10, 800ms);
  CommandResult r =
      Run({WriteMap(dir_), "--input", R"(list=["a","b","c","d"])", "--max-total-tokens", "250"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("budget: the next model call could pass --max-total-tokens 250 (spent 0 "
                       "tokens in 0 calls, 202 reserved by calls in flight, up to 101 for this "
                       "call)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fake_.Calls().size(), 2u);
  EXPECT_NE(r.err.find("usage: 2 model calls, 20 input tokens, 20 output tokens"),
            std::string::npos)
      << r.err;
}

TEST_F(SpendTest, ResumeAfterABudgetStopContinuesWithANewBudget) {
  Answer(30, 20);
  const std::string bundle = WriteChain(dir_);
  const std::string checkpoint = dir_.Path("cp.json");
  CommandResult stopped = Run({bundle, "--checkpoint", checkpoint, "--max-model-calls", "2"});
  ASSERT_EQ(stopped.exit_code, 1) << stopped.err;
  ASSERT_EQ(fake_.Calls().size(), 2u);

  CommandResult resumed =
      Run({bundle, "--resume", checkpoint, "--checkpoint", checkpoint, "--max-model-calls", "2"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "{\n  \"a\": \"fine\",\n  \"c\": \"fine\"\n}\n");
  EXPECT_EQ(fake_.Calls().size(), 3u);  // only c ran again
  EXPECT_NE(resumed.err.find("usage: 1 model call, 30 input tokens, 20 output tokens"),
            std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.err.find("usage since the run began: 3 model calls, 75 input tokens, 50 "
                             "output tokens"),
            std::string::npos)
      << resumed.err;
}

// In SDK mode meta.json and the run_usage event count every process of a
// resumed run, per model and per node too; the budget stays the process's.
TEST_F(SpendTest, UsageAddsUpAcrossResumes) {
  Answer(30, 20);
  const std::string bundle = WriteChain(dir_);
  const std::string checkpoint = dir_.Path("cp.json");
  const std::string data = dir_.Path("data");
  const std::vector<std::string> sdk = {"--data-dir", data,           "--run-id",
                                        "r",          "--checkpoint", checkpoint};
  std::vector<std::string> first = {bundle, "--max-model-calls", "1"};
  first.insert(first.end(), sdk.begin(), sdk.end());
  ASSERT_EQ(Run(first).exit_code, 1);
  // Each resume may make one call: a, then b, then c.
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> again = {bundle, "--resume", checkpoint, "--max-model-calls", "1"};
    again.insert(again.end(), sdk.begin(), sdk.end());
    CommandResult r = Run(again);
    ASSERT_EQ(r.exit_code, i == 1 ? 0 : 1) << r.err;
  }
  ASSERT_EQ(fake_.Calls().size(), 3u);
  Result<Object> meta = json::ParseObject(*ReadFile(data + "/runs/r/meta.json"));
  ASSERT_TRUE(meta);
  const Object usage = meta->Get("usage").AsObject();
  EXPECT_EQ(usage.Get("model_calls"), Value::Int(3));
  EXPECT_EQ(usage.Get("input_tokens"), Value::Int(75));
  EXPECT_EQ(usage.Get("output_tokens"), Value::Int(50));
  EXPECT_EQ(
      usage.Get("by_model").AsObject().Get("anthropic/claude-x").AsObject().Get("model_calls"),
      Value::Int(2));
  EXPECT_EQ(usage.Get("by_node").AsObject().size(), 3u);
  const std::vector<Object> events = Events(*ReadFile(data + "/runs/r/trace.jsonl"), "run_usage");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Get("output").AsObject().Get("model_calls"), Value::Int(3));
}

// A budget that stops the run inside its first node, a map, leaves a
// checkpoint and says how to resume; the resumed run asks only for the
// items the first did not finish.
TEST_F(SpendTest, ABudgetStopInTheFirstNodeResumesWithItsFinishedItems) {
  Answer(10, 10);
  const std::string bundle = WriteMap(dir_);
  const std::string checkpoint = dir_.Path("cp.json");
  CommandResult stopped = Run({bundle, "--input", R"(list=["a","b","c","d"])", "--checkpoint",
                               checkpoint, "--max-model-calls", "2"});
  ASSERT_EQ(stopped.exit_code, 1) << stopped.err;
  ASSERT_EQ(fake_.Calls().size(), 2u);
  EXPECT_NE(
      stopped.err.find("stopped by budget: resume with: norvale run " + bundle + " --resume " +
                       checkpoint + " --checkpoint " + checkpoint + " --max-model-calls 2\n"),
      std::string::npos)
      << stopped.err;

  CommandResult resumed = Run({bundle, "--resume", checkpoint, "--checkpoint", checkpoint});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(fake_.Calls().size(), 4u);  // the two unfinished items only
  size_t answers = 0;
  for (size_t at = resumed.out.find("fine"); at != std::string::npos;
       at = resumed.out.find("fine", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 4u) << resumed.out;
}

// A batch's budget holds all its lines together. The line it stops keeps
// its checkpoint; a rerun with a larger budget runs the line never started
// and leaves the stopped one to --retry stopped, which resumes it.
TEST_F(SpendTest, ABatchBudgetCapsTheWholeBatchAndStoppedLinesResume) {
  Answer(30, 20);
  const std::string bundle = WriteChain(dir_);
  const std::string inputs = dir_.Write("in.jsonl", "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  auto batch = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {bundle,           "--inputs-jsonl", inputs, "--out",
                                     dir_.Path("out"), "--concurrency",  "1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args, "batch");
  };
  // Three calls a line: lines 1 and 2 end, line 3 is stopped after its
  // first node, line 4 never starts.
  CommandResult capped = batch({"--max-model-calls", "7"});
  EXPECT_EQ(capped.exit_code, 1) << capped.err;
  EXPECT_EQ(fake_.Calls().size(), 7u);
  EXPECT_TRUE(
      capped.err.ends_with("4 lines: 2 done, 0 failed, 1 stopped by budget, cost unknown\n"))
      << capped.err;
  EXPECT_NE(capped.err.find("batch: stopped by budget"), std::string::npos) << capped.err;
  const std::string results = ReadFile(dir_.Path("out/results.jsonl")).value_or("");
  EXPECT_NE(results.find(R"("line":3,"state":"failed")"), std::string::npos) << results;
  EXPECT_NE(results.find(R"("stopped":"budget")"), std::string::npos) << results;

  CommandResult more = batch({"--max-model-calls", "10"});
  EXPECT_EQ(more.exit_code, 1) << more.err;
  EXPECT_EQ(fake_.Calls().size(), 10u);  // line 4 alone
  EXPECT_TRUE(more.err.ends_with("4 lines: 3 done, 0 failed, 1 stopped by budget, cost unknown\n"))
      << more.err;

  CommandResult retried = batch({"--retry", "stopped"});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(fake_.Calls().size(), 12u);  // line 3's last two nodes
  EXPECT_TRUE(
      retried.err.ends_with("4 lines: 4 done, 0 failed, 0 stopped by budget, cost unknown\n"))
      << retried.err;
  CommandResult merged = RunNorvale({"batch-results", dir_.Path("out")});
  EXPECT_EQ(std::count(merged.out.begin(), merged.out.end(), '\n'), 4) << merged.out;
  EXPECT_EQ(merged.out.find("failed"), std::string::npos) << merged.out;
}

}  // namespace
}  // namespace norvale
