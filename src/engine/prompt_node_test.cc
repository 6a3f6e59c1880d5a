// The runner's dispatch of prompt nodes: node directory, provider and tool
// registry reach the prompt node.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/test_fixture.h"
#include "llm/scripted_provider_test_support.h"
#include "testing/paths.h"

namespace norvale::engine {
namespace {

// Every flow run through the fixture's provider takes its replies from `llm_`, so a test queues
// them before running, in the order the flow will ask for them.
class PromptNodeFlowTest : public BundleTest {
 protected:
  // The base keeps only a pointer, so the scripted provider has to be a member that lives as long
  // as the fixture's runs.
  PromptNodeFlowTest() { provider_ = &llm_; }

  llm::test::ScriptedProvider llm_;
};

// The model first calls the echo tool, then answers, which makes two requests. Checking both shows
// that the prompt file, the tool list and the tool result all reached the model.
TEST_F(PromptNodeFlowTest, RunsWithPromptFilesAndTools) {
  // The config has no "user" text; it comes from the user.prompt file written below into the
  // node's directory.
  Node("ask@1", R"({"type": "prompt", "inputs": {"topic": {"from": "$.inputs.topic"}},
      "config": {"model": "anthropic/claude-x", "tools": ["echo@1"]},
      "output_schema": {"answer": {"type": "string"}}})");
  dir_.Write("nodes/ask/1/user.prompt", "Tell me about {{ topic }}.");
  Flow("main@1", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
      "outputs": {"answer": {"from": "$.ask.output.answer"}}})");
  // The call must use the model-facing name: "echo@1" becomes "echo__1".
  llm_.Add(llm::CompletionResponse{
      .tool_calls = {{.id = "c1", .name = "echo__1", .input = R"({"x":"owls"})"}},
      .stop_reason = "tool_use"});
  // The JSON is wrapped in prose on purpose: the expected output holds only the object, so the
  // node has to pick it out of the text.
  llm_.Answer(R"(Here you go: {"answer": "owls hoot"})");

  Result<Object> out = Run(Object::FromEntries({{"topic", Value::String("owls")}}));
  EXPECT_EQ(Json(out), R"({"answer":"owls hoot"})");

  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].messages[0].content, "Tell me about owls.");
  ASSERT_EQ(reqs[0].tools.size(), 1u);
  EXPECT_EQ(reqs[0].tools[0].name, "echo__1");
  // Message 0 is the prompt, 1 the model's tool call and 2 the tool results. Echo hands back its
  // arguments, so the result equals the call's input.
  EXPECT_EQ(reqs[1].messages[2].blocks[0].text, R"({"x":"owls"})");
  // The second agent_iteration has no tool events because its answer asks for no tools, which ends
  // the loop.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"flow_start", "node_start:ask", "agent_iteration:ask",
                                      "llm_request:ask", "llm_response:ask", "tool_start:ask",
                                      "tool_done:ask", "agent_iteration:ask", "llm_request:ask",
                                      "llm_response:ask", "node_done:ask", "flow_done"}));
}

// A run checkpointed inside the tool loop and resumed from that snapshot
// continues the conversation at the next iteration instead of starting over.
TEST_F(PromptNodeFlowTest, MidLoopSnapshotResumesAtTheNextIteration) {
  // Without an output_schema the answer's text becomes the output's "text" entry, which the flow
  // reads below.
  Node("ask@1",
       R"({"type": "prompt", "config": {"model": "m", "user": "hi", "tools": ["echo@1"]}})");
  Flow("main@1", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
      "outputs": {"text": {"from": "$.ask.output.text"}}})");
  auto call = [](std::string id) {
    // The id is repeated in the input, so each call and its result can be told apart in the
    // conversation.
    return llm::CompletionResponse{
        .tool_calls = {{.id = id, .name = "echo__1", .input = R"({"n":")" + id + R"("})"}},
        .stop_reason = "tool_use"};
  };
  llm_.Add(call("c1"));
  llm_.Add(call("c2"));
  llm_.Answer("done");

  Result<bundle::Bundle> b = bundle::Load(dir_.Path());
  ASSERT_TRUE(b) << b.error().Message();
  std::vector<runstate::Snapshot> snapshots;
  RunOptions opts;
  // Each snapshot goes through encoding and decoding before it is kept, so the resume below starts
  // from what survives serialization, not from the live object.
  opts.checkpoint = [&](const runstate::Snapshot& s) -> Result<void> {
    Result<std::string> text = runstate::EncodeSnapshot(s);
    if (!text) return Fail(std::move(text.error()));
    Result<runstate::Snapshot> back = runstate::DecodeSnapshot(*text);
    if (!back) return Fail(std::move(back.error()));
    snapshots.push_back(*std::move(back));
    return {};
  };
  Object inputs;
  Result<Object> whole = RunFlow(ctx_, *b, inputs, registry_, provider_, &opts);
  ASSERT_TRUE(whole) << whole.error().Message();
  // One before the node, two iterations inside the loop, then one after
  // the node.
  ASSERT_EQ(snapshots.size(), 4u);
  // `active_node` is set only on the two snapshots taken inside the loop; before and after the
  // node there is no conversation to save.
  EXPECT_FALSE(snapshots[0].active_node);
  const runstate::Snapshot& mid = snapshots[1];
  ASSERT_TRUE(mid.active_node);
  EXPECT_EQ(mid.active_node->node_name, "ask");
  EXPECT_EQ(mid.active_node->node_type, "prompt");
  EXPECT_EQ(mid.active_node->iteration, 1);
  // The node is unfinished, so it is still in the frontier and not yet visited. That is what makes
  // the resume enter it again.
  EXPECT_TRUE(mid.visited.empty());
  EXPECT_EQ(mid.frontier, (std::vector<std::string>{"ask"}));
  // The final "done" answer has no tool calls and so adds no loop snapshot: three model calls give
  // two of them.
  EXPECT_EQ(snapshots[2].active_node->iteration, 2);
  EXPECT_FALSE(snapshots[3].active_node);

  // This provider holds only the replies left after iteration 1. A run that started over would
  // send one message in its first request instead of three.
  llm::test::ScriptedProvider resumed_llm;
  resumed_llm.Add(call("c2"));
  resumed_llm.Answer("done");
  trace::StringSink sink;
  // A separate tracer keeps the resumed run's events apart from those of the first run.
  trace::Tracer tracer(&sink, nullptr);
  Result<Object> again =
      RunFlowResume(RunContext().WithTracer(&tracer), *b, registry_, &resumed_llm, nullptr, mid);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *whole);
  std::vector<llm::CompletionRequest> reqs = resumed_llm.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The saved conversation: the prompt, the first tool call and its result.
  ASSERT_EQ(reqs[0].messages.size(), 3u);
  EXPECT_EQ(reqs[0].messages[1].blocks.back().tool_use_id, "c1");
  EXPECT_EQ(reqs[0].messages[2].blocks[0].tool_use_id, "c1");
  // One iteration was already complete, so the resumed loop reports attempt 2.
  EXPECT_NE(sink.Text().find(R"({"event":"agent_iteration","node":"ask","attempt":2,)"),
            std::string::npos)
      << sink.Text();
}

TEST_F(PromptNodeFlowTest, ErrorsNameTheNode) {
  Node("ask@1", R"({"type": "prompt", "config": {"model": "m", "user": "hi"}})");
  Flow("main@1", R"({"entry": "ask", "nodes": {"ask": "ask@1"}})");
  // The queued reply is a failure. The expected text shows the provider's message kept whole, with
  // the node's name and kind put in front.
  llm_.Add(Fail("anthropic: API call failed: POST \"u\": 400 Bad Request"));
  EXPECT_EQ(Json(Run()),
            "error: node \"ask\": prompt node: anthropic: API call failed: POST \"u\": 400 Bad "
            "Request");
}

// The demo's bundle, answered in-process: routed to the weather check, one
// tool call per city, then the briefing.
TEST_F(PromptNodeFlowTest, TravelExampleRuns) {
  Result<bundle::Bundle> b =
      bundle::Load(std::string(testing::TestDataDir()) + "/../examples/travel");
  ASSERT_TRUE(b) << b.error().Message();
  // The handler returns the city it was given, so each result shows which call it belongs to.
  Tool("weather@1", [](const RunContext&, const Object& args) -> Result<Value> {
    return Value::FromObject(
        Object::FromEntries({{"city", args.Get("city")}, {"conditions", Value::String("mild")}}));
  });
  // Replies are queued in flow order: one for routing, a tool call and an answer for each of two
  // cities, then the briefing, 1 + 2 * 2 + 1 = 6 requests.
  llm_.Answer(R"({"decision": "weather"})");
  for (std::string city : {"Lisbon", "Oslo"}) {
    llm_.Add(llm::CompletionResponse{.tool_calls = {{.id = city,
                                                     .name = "weather__1",
                                                     .input = R"({"city":")" + city + R"("})"}},
                                     .stop_reason = "tool_use"});
    llm_.Answer(R"({"city":")" + city + R"(","conditions":"mild","pack":["coat"]})");
  }
  llm_.Answer(R"({"headline":"Mild everywhere","advice":"Bring a coat."})");

  Object inputs = Object::FromEntries({{"request", Value::String("What to pack?")},
                                       {"cities", Value::String(R"(["Lisbon","Oslo"])")}});
  Result<Object> out = RunFlow(ctx_, *b, inputs, registry_, provider_, nullptr);
  // Object keys are compared in sorted order, so "advice" comes before "headline" although the
  // reply had them the other way round.
  EXPECT_EQ(Json(out),
            R"({"briefing":{"advice":"Bring a coat.","headline":"Mild everywhere"},)"
            R"("cities":[{"city":"Lisbon","conditions":"mild","pack":["coat"]},)"
            R"({"city":"Oslo","conditions":"mild","pack":["coat"]}],"decision":"weather"})");
  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].messages[0].content,
            "What is the weather in Lisbon this week, and what should a traveller pack?\n");
  // Request 0 is the routing, 1 and 2 are Lisbon, 3 and 4 are Oslo. Request 4 is thus the one that
  // carries Oslo's tool result.
  EXPECT_EQ(reqs[4].messages[2].blocks[0].text, R"({"city":"Oslo","conditions":"mild"})");
}

// The tool calls of one answer run at once, and their results go back in
// the order the model asked for them. Each tool waits until both have
// started, so calls run one after the other would report they ran alone.
TEST_F(PromptNodeFlowTest, ToolCallsOfOneAnswerRunAtOnceInTheModelsOrder) {
  // `mu` guards `started`. Waiting on `cv` releases it, which lets the other tool enter and count
  // itself.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto together = [&](std::string name) {
    // `name` is captured by copy because the returned handler outlives the call to `together`; the
    // shared counters are test locals and outlive the run.
    return [&, name](const RunContext&, const Object&) -> Result<Value> {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // Run one after the other, the first tool would time out with `started` at 1 and report
      // false, while the second would see 2 and report true. Both results therefore have to be
      // checked.
      bool both = cv.wait_for(lock, std::chrono::seconds(2), [&] { return started >= 2; });
      return Value::FromObject(
          Object::FromEntries({{"tool", Value::String(name)}, {"together", Value::Bool(both)}}));
    };
  };
  Tool("first@1", together("first"));
  Tool("second@1", together("second"));
  Node("ask@1", R"({"type": "prompt",
      "config": {"model": "m", "user": "hi", "tools": ["first@1", "second@1"]}})");
  Flow("main@1", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
      "outputs": {"text": {"from": "$.ask.output.text"}}})");
  // The model asks for the second tool first, the reverse of the config, so results in config
  // order would fail the checks below.
  llm_.Add(llm::CompletionResponse{.tool_calls = {{.id = "c1", .name = "second__1", .input = "{}"},
                                                  {.id = "c2", .name = "first__1", .input = "{}"}},
                                   .stop_reason = "tool_use"});
  llm_.Answer("done");

  Result<Object> out = Run(Object());
  EXPECT_EQ(Json(out), R"({"text":"done"})");

  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(reqs[1].messages.size(), 3u);
  const std::vector<llm::ContentBlock>& results = reqs[1].messages[2].blocks;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].tool_use_id, "c1");
  EXPECT_EQ(results[0].text, R"({"together":true,"tool":"second"})");
  EXPECT_EQ(results[1].tool_use_id, "c2");
  EXPECT_EQ(results[1].text, R"({"together":true,"tool":"first"})");
}

}  // namespace
}  // namespace norvale::engine
