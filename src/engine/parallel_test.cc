/*
 * Runs parallel nodes inside complete flows and compares the resulting JSON, trace events and
 * error texts. The ParallelTest cases write p's config and the flow with Build, then start the run
 * with RunTs, in that order. Some replace the echo nodes with tools that fail or block, to observe
 * cancellation. The last test leaves that fixture and sends real provider calls to a local fake
 * server to measure how many overlap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "engine/test_fixture.h"
#include "llm/provider_setup.h"
#include "testing/fake_provider.h"

namespace norvale::engine {
namespace {

using std::chrono::steady_clock;

// main@1: parallel node p with the given config, echo nodes x and y (of the
// inputs t1 and t2), then `after`, which reads p's output.
class ParallelTest : public BundleTest {
 protected:
  // The path that after reads exists only when p has a branch named a; NoBranches still expects
  // its run to succeed without one.
  ParallelTest() {
    EchoNode("x@1", "$.inputs.t1");
    EchoNode("y@1", "$.inputs.t2");
    EchoNode("after@1", "$.p.output.a.x", true);
  }

  // The config is pasted in as raw JSON text. No edge leads to x or y, so they run only as
  // branches of p, and the flow output x shows whether a branch's result leaked into the parent's
  // context. Tests that loop over configs call this again, relying on the new p@1 replacing the
  // old one.
  void Build(std::string_view config) {
    Node("p@1", R"({"type": "parallel", "config": )" + std::string(config) + "}");
    Flow("main@1",
         R"({"entry": "p", "nodes": {"p": "p@1", "x": "x@1", "y": "y@1", "after": "after@1"},
      "edges": [{"from": "p", "to": "after"}],
      "outputs": {"p": {"from": "$.p.output"}, "x": {"from": "$.x.output"},
                  "after": {"from": "$.after.output.x"}}})");
  }

  Result<Object> RunTs() {
    Object inputs;
    inputs.Set("t1", Value::String("one"));
    inputs.Set("t2", Value::String("two"));
    return Run(std::move(inputs));
  }
};

TEST_F(ParallelTest, EachBranchRunsItsNodeInItsOwnContext) {
  Build(R"({"branches": {"a": "x", "b": "y"}})");
  // x's output reaches later nodes only through p's output.
  EXPECT_EQ(Json(RunTs()), R"({"after":"one","p":{"a":{"x":"one"},"b":{"x":"two"}},"x":null})");

  std::vector<std::string> names = EventNames();
  // Gives the index of the first match, or names.size() when the name does not occur.
  auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_EQ(names.size(), 19u);
  EXPECT_EQ(at("parallel_start:p"), at("node_start:p") + 1);
  // Branches run concurrently, so only their place after parallel_start is fixed, not the order of
  // x and y.
  for (std::string n : {"node_start:x", "node_start:y"})
    EXPECT_GT(at(n), at("parallel_start:p")) << n;
  EXPECT_EQ(at("node_done:p"), at("node_start:after") - 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "parallel_branch_done:p"), 2);
  // Of 19 events this is index 12, which leaves six for the end of p, the whole of after and the
  // end of the flow.
  EXPECT_EQ(names[names.size() - 7], "parallel_branch_done:p");  // the last branch event
  EXPECT_EQ(EventsNamed("parallel_start"),
            std::vector<std::string>{R"({"event":"parallel_start","item_count":2,"node":"p"})"});
  std::vector<std::string> done = EventsNamed("parallel_branch_done");
  // Either branch may finish first, so the events are sorted before comparing.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{
                      R"({"branch_name":"a","event":"parallel_branch_done","node":"p"})",
                      R"({"branch_name":"b","event":"parallel_branch_done","node":"p"})"}));
  // Branch runners have no run id; the parallel node itself has one.
  for (const std::string& e : EventsNamed("node_done")) {
    // Comparing two booleans checks both directions: events of x and y must lack a run_id, and
    // those of p and after must carry one.
    const bool branch = e.find(R"("node":"x")") != std::string::npos ||
                        e.find(R"("node":"y")") != std::string::npos;
    EXPECT_EQ(e.find("run_id") == std::string::npos, branch) << e;
  }
}

TEST_F(ParallelTest, BranchesMayShareANode) {
  // The config names b before a, yet the expected JSON lists a first: key order does not follow
  // the config. Both branches execute x, each on its own runner and cloned context.
  Build(R"({"branches": {"b": "x", "a": "x"}})");
  EXPECT_EQ(Json(RunTs()), R"({"after":"one","p":{"a":{"x":"one"},"b":{"x":"one"}},"x":null})");
}

TEST_F(ParallelTest, NoBranches) {
  // A null branches value counts as an empty object, unlike a missing one, which Failures expects
  // to be an error.
  for (std::string_view config : {R"({"branches": {}})", R"({"branches": null})"}) {
    SCOPED_TRACE(config);
    Build(config);
    Result<Object> out = RunTs();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Json(out->Get("p")), "{}");
    // A count of zero is left out of the event's JSON. Taking the last event selects the current
    // config's run even if earlier ones are still recorded.
    EXPECT_EQ(EventsNamed("parallel_start").back(), R"({"event":"parallel_start","node":"p"})");
  }
}

TEST_F(ParallelTest, Failures) {
  struct Case {
    std::string config;
    std::string want;  // after `node "p": `
  };
  // The first three configs fail while the settings are decoded, before any branch starts. The
  // last two decode and fail at node lookup inside a branch, which adds the branch prefix; a null
  // reference becomes the empty name there, while the number 3 is already rejected by type.
  const Case cases[] = {
      {"{}", R"(parallel node: config missing required field "branches")"},
      {R"({"branches": ["x"]})",
       "parallel node: config.branches must be an object: cannot decode array as object"},
      {R"({"branches": {"a": "x", "b": 3}})",
       R"(parallel node: config.branches must be an object: member "b": cannot decode number as string)"},
      {R"({"branches": {"a": "x", "b": "nope"}})", R"(branch "b": node "nope" not found in flow)"},
      {R"({"branches": {"a": null}})", R"(branch "a": node "" not found in flow)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Build(c.config);
    EXPECT_EQ(Json(RunTs()), "error: node \"p\": " + c.want);
  }
}

TEST_F(ParallelTest, AFailingBranchCancelsItsSiblings) {
  // Branch a waits for cancellation; b fails once a is running.
  std::promise<void> a_started;
  std::shared_future<void> a_running = a_started.get_future().share();
  Tool("waits@1", [&](const RunContext& ctx, const Object&) -> Result<Value> {
    // A promise can be set only once, so this tool must run a single time per test.
    a_started.set_value();
    // A true result means the full 30 seconds passed without cancellation.
    if (ctx.SleepFor(std::chrono::seconds(30))) return Fail("never cancelled");
    return Fail(ctx.DoneError());
  });
  Tool("fails@1", [&](const RunContext&, const Object&) -> Result<Value> {
    // The wait is bounded so that a branch that never starts produces an error instead of a hang.
    if (a_running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return Fail("a never started");
    }
    return Fail("b broke");
  });
  // These definitions take the place of the constructor's echo nodes, so branch a blocks and
  // branch b fails.
  Node("x@1", R"({"type": "tool_call", "config": {"tool": "waits@1"}})");
  Node("y@1", R"({"type": "tool_call", "config": {"tool": "fails@1"}})");
  Build(R"({"branches": {"a": "x", "b": "y"}})");
  const auto start = steady_clock::now();
  // Branch a ends with an error too, but the one reported is b's, which caused the cancellation.
  EXPECT_EQ(
      Json(RunTs()),
      R"(error: node "p": branch "b": tool_call node: tool "fails@1" returned error: b broke)");
  // Well under a's 30-second sleep, so passing shows that the sleep was cut short.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(EventsNamed("parallel_branch_done").empty());
  EXPECT_EQ(EventsNamed("node_error").size(), 3u);  // x, y and p
}

// Parallel branches and map items draw from the same per-provider lane as
// every other call: under a cap of two, five branches (or five map items
// run five at a time) keep at most two calls in flight.
TEST_F(BundleTest, BranchesAndMapItemsShareTheProvidersLane) {
  // Matches the five branches of fan and the concurrency of each, so without the lane all five
  // calls could overlap.
  constexpr int kCalls = 5;
  testing::FakeProvider fake;
  testing::HttpTestServer::Reply answer =
      testing::StreamReply(testing::AnthropicEvents({.text = {"ok"}}));
  // Each answer lingers, so calls the lane lets through overlap.
  answer.before_chunk = [&fake](size_t index) {
    // Pausing at a later chunk keeps the call open after its reply has begun.
    if (index == 1) fake.Server().Pause(std::chrono::milliseconds(30));
  };
  fake.SetFallback(testing::FakeApi::kAnthropic, answer);
  const std::string base_url = fake.BaseURL(testing::FakeApi::kAnthropic);
  // The lookup answers just the key and the base URL, which points the provider at the fake
  // server; the final argument caps anthropic at two calls.
  llm::ProviderRegistry providers = llm::BuildProviderRegistry(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "ANTHROPIC_API_KEY") return "key";
        if (name == "ANTHROPIC_BASE_URL") return base_url;
        return std::nullopt;
      },
      {}, {{"anthropic", 2}});
  provider_ = &providers;
  Node("ask@1", R"({"type":"prompt","config":{"model":"anthropic/claude-x","max_tokens":9,
                    "user":"Say hi."}})");
  Node(
      "fan@1",
      R"({"type":"parallel","config":{"branches":{"a":"ask","b":"ask","c":"ask","d":"ask","e":"ask"}}})");
  Node("each@1", R"({"type":"map","config":{"over":"$.inputs.items","as":"item","do":"ask",
                     "concurrency":5}})");
  for (std::string_view node : {"fan", "each"}) {
    SCOPED_TRACE(node);
    Flow("main@1", R"({"entry":")" + std::string(node) + R"(","nodes":{")" + std::string(node) +
                       R"(":")" + std::string(node) + R"(@1","ask":"ask@1"},"edges":[]})");
    // The server's call list grows across both passes, so each pass counts from where it began.
    size_t calls_before = fake.Calls().size();
    Object inputs;
    inputs.Set("items", Value::FromArray(Array(kCalls, Value::Number(1))));
    Result<Object> out = Run(std::move(inputs));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(fake.Calls().size() - calls_before, static_cast<size_t>(kCalls));
  }
  // The peak covers both passes. Equality checks two things: more than 2 would break the cap, and
  // less would mean the calls never overlapped.
  EXPECT_EQ(fake.Server().MaxInFlight(), 2);
}

}  // namespace
}  // namespace norvale::engine
