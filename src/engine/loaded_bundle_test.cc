// A loaded bundle runs from what Load kept: prompt files, settings and
// folder digests are read once, so nothing the run does touches the
// bundle's folder, and a node's inputs are resolved once per execution.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/test_fixture.h"
#include "exec/node_inputs.h"
#include "llm/scripted_provider_test_support.h"
#include "runstate/fingerprint.h"
#include "runstate/prior_outputs.h"

namespace norvale::engine {
namespace {

// Runs small bundles against a scripted model and changes the disk between the moment something is
// read and the moment it is used. Each test writes its nodes and flow into the fixture's folder,
// loads them, queues the model's answers and runs the flow. One test deletes the whole folder
// after loading; the other overwrites an input file while its node is already executing. What the
// run really used is then read back from the requests the model received, and from the flow
// outputs or the trace text.
class LoadedBundleTest : public BundleTest {
 protected:
  LoadedBundleTest() { provider_ = &llm_; }

  llm::test::ScriptedProvider llm_;
};

// A router classifying with a prompt file, then a map of prompt nodes
// rendering user.prompt, then a loop of tool calls.
TEST_F(LoadedBundleTest, RunsAfterTheBundleFolderIsGone) {
  // No edge leaves this node: the answer "go" matches the only branch, whose goto leads to the
  // map.
  Node("route@1", R"({"type": "router", "inputs": {"topic": {"from": "$.inputs.topic"}},
      "config": {"decide_with": {"model": "anthropic/claude-x", "prompt": "./route.prompt",
                                 "choices": ["go"]},
                 "branches": [{"when": {"field": "decision", "op": "eq", "value": "go"},
                               "goto": "each"}]}})");
  dir_.Write("nodes/route/1/route.prompt", "Route {{ topic }}.");
  Node("each@1", R"({"type": "map",
      "config": {"over": "$.inputs.items", "as": "item", "do": "ask"}})");
  // The config has no "user" text, so the message has to come from user.prompt.
  Node("ask@1", R"({"type": "prompt", "inputs": {"id": {"from": "$.item.id"}},
      "config": {"model": "anthropic/claude-x"}})");
  dir_.Write("nodes/ask/1/user.prompt", "Tell me about {{ id }}.");
  dir_.Write("nodes/ask/1/system.prompt", "Be brief.");
  // "accumulate" names the key of the loop's result list, which the flow output reads as
  // $.again.output.calls; left empty, the list would be under "items".
  Node("again@1", R"({"type": "loop",
      "config": {"over": "$.inputs.items", "as": "item", "do": "call", "accumulate": "calls"}})");
  EchoNode("call@1", "$.item.id");
  Flow("main@1", R"({"entry": "route",
      "nodes": {"route": "route@1", "each": "each@1", "ask": "ask@1", "again": "again@1",
                "call": "call@1"},
      "edges": [{"from": "each", "to": "again"}],
      "outputs": {"asked": {"from": "$.each.output.items"},
                  "called": {"from": "$.again.output.calls"}}})");

  Result<bundle::Bundle> loaded = bundle::Load(dir_.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Has to follow Load, which still needs the files; from here on a late read of a prompt file
  // would find nothing.
  std::filesystem::remove_all(dir_.Path());

  // Answers are queued in the order the model is called: the router first, then map items a and b.
  llm_.Answer(R"({"decision": "go"})");
  llm_.Answer("one");
  llm_.Answer("two");
  Object inputs = Object::FromEntries(
      {{"topic", Value::String("owls")}, {"items", *json::Parse(R"([{"id": "a"}, {"id": "b"}])")}});
  Result<Object> out = RunFlow(ctx_, *loaded, inputs, registry_, provider_, nullptr);
  EXPECT_EQ(Json(out),
            R"({"asked":[{"text":"one"},{"text":"two"}],"called":[{"x":"a"},{"x":"b"}]})");

  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  // One router call plus two map items; the loop's two items call a tool and add no request.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].messages[0].content, "Route owls.");
  EXPECT_EQ(reqs[1].system, "Be brief.");
  EXPECT_EQ(reqs[1].messages[0].content, "Tell me about a.");
  EXPECT_EQ(reqs[2].messages[0].content, "Tell me about b.");
}

// Rewrites a file when the node_start event of the node passes by: after
// the runner's fingerprint, before the executor.
class RewritingSink : public trace::Sink {
 public:
  RewritingSink(testing::TempDir& dir, std::string file) : dir_(dir), file_(std::move(file)) {}
  void Write(std::string_view data) override {
    // The file is replaced inside this call, before control returns to the runner; a further
    // node_start would just write the same text again.
    if (data.find("\"node_start\"") != std::string_view::npos) dir_.Write(file_, "changed");
    text_.append(data);
  }
  const std::string& Text() const { return text_; }

 private:
  testing::TempDir& dir_;
  std::string file_;
  std::string text_;
};

TEST_F(LoadedBundleTest, FileInputIsReadOncePerExecution) {
  Node("ask@1", R"({"type": "prompt",
      "inputs": {"doc": {"from": "$.inputs.doc", "type": "file_path"}},
      "config": {"model": "anthropic/claude-x", "user": "Read it."}})");
  Flow("main@1", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
      "outputs": {"text": {"from": "$.ask.output.text"}}})");
  testing::TempDir files;
  files.Write("doc.txt", "original");

  Result<bundle::Bundle> loaded = bundle::Load(dir_.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  RewritingSink sink(files, "doc.txt");
  trace::Tracer tracer(&sink, nullptr);
  // Without a pool the runner computes no fingerprint, and the trace would have none to compare.
  runstate::PriorOutputs pool;
  RunOptions opts;
  opts.prior_outputs = &pool;
  llm_.Answer("fine");
  Object inputs = Object::FromEntries({{"doc", Value::String(files.Path("doc.txt"))}});
  Result<Object> out =
      RunFlow(RunContext().WithTracer(&tracer), *loaded, inputs, registry_, provider_, &opts);
  ASSERT_TRUE(out) << out.error().Message();

  // The request carries the bytes the fingerprint hashed.
  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].messages[0].blocks.size(), 2u);
  EXPECT_EQ(reqs[0].messages[0].blocks[1].DataView(), "original");

  // doc.txt in the first folder now holds "changed", so the expected hash is built from a fresh
  // copy of the original bytes in another folder.
  testing::TempDir copy;
  copy.Write("doc.txt", "original");
  const bundle::Node& node = *loaded->FindNode("ask@1");
  Result<FileValue> doc = exec::LoadFileValue(Value::String(copy.Path("doc.txt")));
  ASSERT_TRUE(doc);
  Result<std::string> want = runstate::Fingerprint(
      "ask@1", *node.digests, Object::FromEntries({{"doc", Value::File(*doc)}}), {}, node);
  ASSERT_TRUE(want);
  // The closing quote makes the whole value match, not just a prefix of it.
  EXPECT_NE(sink.Text().find("\"fp\":\"" + *want + "\""), std::string::npos) << sink.Text();
}

}  // namespace
}  // namespace norvale::engine
