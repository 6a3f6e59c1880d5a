/*
 * Runs small in-memory flows through RunFlow and RunFlowResume and checks the returned outputs,
 * the trace events and the snapshots. A test adds nodes and edges through the fixture, sets the
 * entry and output bindings, calls Run, then reads back the JSON lines that the tracer wrote to
 * the sink. The sink is not cleared between runs of one test, so event counts add up. No provider
 * is passed, so the flows consist of tool_call nodes.
 */
#include "engine/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "engine/internal/runner.h"
#include "json/json.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

Value Num(double d) { return Value::Number(d); }
Object Obj(std::vector<Object::Entry> entries) { return Object::FromEntries(std::move(entries)); }

// Builds small bundles in memory: every node is a tool_call node calling the
// tool named like the node ("<node>@1"), whose stub answers {"v": <node>}.
class FlowTest : public ::testing::Test {
 protected:
  // The manifest entry names the same flow and version that Flow() creates, so the default setup
  // resolves.
  FlowTest() {
    b_.path = "/nonexistent";
    b_.manifest.name = "demo";
    b_.manifest.entry = "main@1";
    ctx_ = RunContext().WithTracer(&tracer_);
  }

  // The first call creates the flow through operator[]; later calls return the same one.
  bundle::Flow& Flow() { return b_.flows["main"]["1"]; }

  // Adds node `name` to the flow; `on_error` is its policy; `fails` makes its
  // tool fail on the first `fails` calls.
  void AddNode(const std::string& name, std::string on_error = "", int fails = 0,
               std::map<std::string, bundle::InputBinding, std::less<>> inputs = {}) {
    Flow().nodes[name] = name + "@1";
    bundle::Node& node = b_.nodes[name]["1"];
    node.type = "tool_call";
    node.on_error = std::move(on_error);
    node.inputs = std::move(inputs);
    // The config value is JSON text, which is why the tool name carries its own quotes: node a
    // gets "a@1" including the quote characters.
    node.config["tool"] = "\"" + name + "@1\"";
    // Comes after the fields above are filled in. The runner reads on_error_policy, while the
    // fixture only sets on_error.
    bundle::PrepareNode(node, "", b_);
    // Held by a shared pointer, so copies of the lambda count on the same number and its const
    // call operator can still change it.
    auto left = std::make_shared<std::atomic<int>>(fails);
    auto tool = std::make_shared<tools::ToolFunc>(
        [name, left](const RunContext&, const Object&) -> Result<Value> {
          // fetch_sub returns the value before the subtraction. With fails = 1, the first call
          // sees 1 and fails, the second sees 0 and succeeds.
          if (left->fetch_sub(1) > 0) return Fail("boom " + name);
          return Value::FromObject(Obj({{"v", Value::String(name)}}));
        });
    // A failed ASSERT in a helper returns from the helper only; the test itself goes on.
    ASSERT_TRUE(registry_.Register(name + "@1", tool, {}));
  }

  void Edge(std::string from, std::string to) {
    // Edges keep their call order, which decides the successor when two of them leave the same
    // node.
    Flow().edges.push_back({std::move(from), std::move(to)});
  }

  Result<Object> Run(const RunOptions* opts = nullptr, Object inputs = {}) {
    // Takes inputs by value because RunFlow converts them in place; the caller's object stays as
    // it was.
    return RunFlow(ctx_, b_, inputs, registry_, nullptr, opts);
  }

  // "event:node" for every JSON line written.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    std::istringstream lines(sink_.Text());
    for (std::string line; std::getline(lines, line);) {
      Result<Object> e = json::ParseObject(line);
      // Lines that are not JSON objects are skipped. An event without a node, such as flow_start,
      // is listed by its name alone.
      if (!e) continue;
      std::string text = e->Get("event").AsString();
      if (const Value* node = e->Find("node")) text += ":" + node->AsString();
      out.push_back(std::move(text));
    }
    return out;
  }

  // The JSON events whose name is `name`.
  std::vector<Object> EventsNamed(std::string_view name) const {
    std::vector<Object> out;
    std::istringstream lines(sink_.Text());
    for (std::string line; std::getline(lines, line);) {
      Result<Object> e = json::ParseObject(line);
      if (e && e->Get("event").AsString() == name) out.push_back(*e);
    }
    return out;
  }

  bundle::Bundle b_;
  tools::Registry registry_;
  // Declared before the tracer and the context, which hold pointers to it and to each other, so
  // these are destroyed first.
  trace::StringSink sink_;
  trace::Tracer tracer_{&sink_, nullptr};
  RunContext ctx_;
};

TEST_F(FlowTest, RunsAChainInOrderAndResolvesOutputs) {
  AddNode("a");
  AddNode("b");
  AddNode("c");
  Edge("a", "b");
  Edge("b", "c");
  Flow().entry = "a";
  Flow().outputs["last"] = {"$.c.output.v", std::nullopt};

  Result<Object> out = Run();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Get("last"), Value::String("c"));
  // The full sequence shows that each node's tool events lie inside its node_start and node_done,
  // and that a node is done before its successor starts.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"flow_start", "node_start:a", "tool_start:a", "tool_done:a",
                                      "node_done:a", "node_start:b", "tool_start:b", "tool_done:b",
                                      "node_done:b", "node_start:c", "tool_start:c", "tool_done:c",
                                      "node_done:c", "flow_done"}));
  std::vector<Object> start = EventsNamed("flow_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Get("flow"), Value::String("main@1"));
  EXPECT_EQ(start[0].Get("bundle"), Value::String("demo"));
  // A run without inputs leaves the key out of the event.
  EXPECT_FALSE(start[0].Contains("inputs"));
  const std::string run_id = start[0].Get("run_id").AsString();
  EXPECT_FALSE(run_id.empty());
  for (const Object& e : EventsNamed("node_done")) {
    EXPECT_EQ(e.Get("run_id"), Value::String(run_id));
    EXPECT_EQ(e.Get("type"), Value::String("tool_call"));
    // Without a prior-outputs pool nothing is fingerprinted, and both keys are absent instead of
    // holding false or empty values.
    EXPECT_FALSE(e.Contains("reused"));
    EXPECT_FALSE(e.Contains("fp"));
  }
}

// The successor map becomes {a: c, c: a}. The walk runs a, then c, and drops the second a as
// already visited, which gives two node_start events.
TEST_F(FlowTest, FollowsOnlyTheLastEdgeAndStartsANodeOnce) {
  AddNode("a");
  AddNode("b");
  AddNode("c");
  Edge("a", "b");
  Edge("a", "c");
  Edge("c", "a");  // back to a node that already ran: the walk ends there
  Flow().entry = "a";

  ASSERT_TRUE(Run());
  EXPECT_EQ(EventsNamed("node_start").size(), 2u);
  std::vector<std::string> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "node_start:b"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "node_start:c"), 1);
}

TEST_F(FlowTest, PartialRunFromSeedToStop) {
  AddNode("a");
  AddNode("b", "", 0, {{"prev", {"$.a.output.v", "", false}}});
  AddNode("c");
  Edge("a", "b");
  Edge("b", "c");
  Flow().entry = "a";
  Flow().outputs["last"] = {"$.c.output.v", std::nullopt};

  RunOptions opts;
  // Starting and stopping at b runs that node alone. Its input then has to come from the seeded
  // output of a, and the declared output of c is not resolved.
  opts.from = "b";
  opts.to = "b";
  opts.seed_outputs = Obj({{"a", Value::FromObject(Obj({{"v", Value::String("seeded")}}))}});
  Result<Object> out = Run(&opts);
  ASSERT_TRUE(out) << out.error().Message();
  // Stopped at To: every node output, seeds included, instead of the flow outputs.
  EXPECT_EQ(*out, Obj({{"a", Value::FromObject(Obj({{"v", Value::String("seeded")}}))},
                       {"b", Value::FromObject(Obj({{"v", Value::String("b")}}))}}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"flow_start", "node_start:b", "tool_start:b",
                                                "tool_done:b", "node_done:b", "flow_done"}));
  std::vector<Object> start = EventsNamed("node_start");
  // The value "seeded" instead of "a" shows that the input was read from the seed and not from a
  // run of node a.
  EXPECT_EQ(start[0].Get("inputs"), Value::FromObject(Obj({{"prev", Value::String("seeded")}})));
}

TEST_F(FlowTest, ToNeverReachedFinishesNormally) {
  AddNode("a");
  Flow().entry = "a";
  Flow().outputs["v"] = {"$.a.output.v", std::nullopt};
  RunOptions opts;
  // A To that matches no node is not an error. The frontier simply runs empty, and the declared
  // outputs are returned.
  opts.to = "elsewhere";
  Result<Object> out = Run(&opts);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Obj({{"v", Value::String("a")}}));
}

TEST_F(FlowTest, SkippedNodeLetsTheRunContinue) {
  // One failure is enough, as the skip policy replaces the output with an empty object and lets
  // the walk go on to b.
  AddNode("a", "skip", 1);
  AddNode("b");
  Edge("a", "b");
  Flow().entry = "a";
  // Binds the whole output, because the empty object of a skipped node has no key v and a path to
  // it would fail.
  Flow().outputs["a"] = {"$.a.output", std::nullopt};
  Flow().outputs["b"] = {"$.b.output.v", std::nullopt};

  Result<Object> out = Run();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Get("a"), Value::FromObject(Object()));
  EXPECT_EQ(out->Get("b"), Value::String("b"));
  std::vector<Object> skips = EventsNamed("node_skip");
  ASSERT_EQ(skips.size(), 1u);
  // The text lacks the node name in front, which RunFrontier adds only to an error that ends the
  // run.
  EXPECT_EQ(skips[0].Get("error"),
            Value::String("tool_call node: tool \"a@1\" returned error: boom a"));
}

TEST_F(FlowTest, FailedNodeEndsTheRunWithItsName) {
  AddNode("a", "", 5);
  Flow().entry = "a";
  Result<Object> out = Run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "node \"a\": tool_call node: tool \"a@1\" returned error: boom a");
  std::vector<Object> errors = EventsNamed("node_error");
  ASSERT_EQ(errors.size(), 1u);
  // node_error is emitted inside ExecuteNode, before RunFrontier puts the node name in front of
  // the message. flow_error below carries the longer text that the caller also gets.
  EXPECT_EQ(errors[0].Get("error"),
            Value::String("tool_call node: tool \"a@1\" returned error: boom a"));
  std::vector<Object> flow_errors = EventsNamed("flow_error");
  ASSERT_EQ(flow_errors.size(), 1u);
  EXPECT_EQ(flow_errors[0].Get("error"), Value::String(out.error().Message()));
  EXPECT_FALSE(flow_errors[0].Contains("flow"));
  EXPECT_EQ(EventsNamed("flow_done").size(), 0u);
}

TEST_F(FlowTest, FromAnyPicksTheFirstNodeThatRan) {
  AddNode("x");
  AddNode("y");
  // x is defined but is neither the entry nor the end of an edge, so it does not run and its path
  // resolves to null. y does run, so a missing key in its output is an error and not a null to
  // pass over.
  Flow().entry = "y";
  struct Case {
    std::vector<std::string> from_any;
    Result<Value> want;
  };
  const Case cases[] = {
      {{"$.x.output.v", "$.y.output.v"}, Value::String("y")},
      {{"$.x.output.v"}, Value()},
      {{}, Value()},
      {{"$.y.output.missing"},
       Fail("flow output \"o\": path \"$.y.output.missing\": key \"missing\" not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.from_any));
    // Assigning under the same name replaces the binding of the previous case.
    Flow().outputs["o"] = {"", c.from_any};
    Result<Object> out = Run();
    if (c.want) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(out->Get("o"), *c.want);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.want.error().Message());
    }
  }
}

// The first three cases fail while the entry flow is looked up and name no node. The last two fail
// inside the walk, so their messages begin with the node name that RunFrontier adds.
TEST_F(FlowTest, ReportsBadEntriesAndNodes) {
  AddNode("a");
  Flow().entry = "a";
  struct Case {
    std::string entry;
    std::string start;
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"main", "a", "tool_call", "manifest.entry \"main\": invalid name@version format"},
      {"other@1", "a", "tool_call", "flow \"other\" not found in bundle"},
      {"main@2", "a", "tool_call", "flow \"main\" version \"2\" not found in bundle"},
      {"main@1", "ghost", "tool_call", "node \"ghost\": node \"ghost\" not found in flow"},
      {"main@1", "a", "teleport", "node \"a\": unknown node type \"teleport\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    b_.manifest.entry = c.entry;
    // Set again in each pass, so the type of one case does not carry over into the next.
    b_.nodes["a"]["1"].type = c.type;
    RunOptions opts;
    opts.from = c.start;
    Result<Object> out = Run(&opts);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

TEST_F(FlowTest, MissingNodeDefinitionsAreReported) {
  Flow().entry = "a";
  // "nope" has no version and fails to parse, while "nope@1" below parses but has no definition.
  // The node name appears twice in both messages: ExecuteNode writes it once and RunFrontier wraps
  // it once more.
  Flow().nodes["a"] = "nope";
  Result<Object> out = Run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "node \"a\": node \"a\": invalid ref \"nope\"");
  Flow().nodes["a"] = "nope@1";
  out = Run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "node \"a\": node \"a\": \"nope@1\" not found in bundle");
}

TEST_F(FlowTest, CoercesDeclaredInputs) {
  AddNode("a");
  Flow().entry = "a";
  Flow().inputs["n"] = {"integer"};
  // The output reads the input back from the execution context, so it shows the value after
  // conversion: the string "12" has become the number 12.
  Flow().outputs["n"] = {"$.inputs.n", std::nullopt};
  Result<Object> out = Run(nullptr, Obj({{"n", Value::String("12")}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Get("n"), Num(12));
}

TEST_F(FlowTest, ResumingAnySnapshotGivesTheUninterruptedOutputs) {
  AddNode("a");
  AddNode("b", "", 0, {{"prev", {"$.a.output.v", "", false}}});
  AddNode("c", "", 0, {{"prev", {"$.b.output.v", "", false}}});
  Edge("a", "b");
  Edge("b", "c");
  Flow().entry = "a";
  Flow().outputs["a"] = {"$.a.output.v", std::nullopt};
  Flow().outputs["c"] = {"$.c.output.v", std::nullopt};
  Flow().inputs["n"] = {"integer"};
  b_.manifest.bundle_version = "1.0.0";

  // Every snapshot goes through its file form, as a resumed run reads it.
  std::vector<runstate::Snapshot> snapshots;
  RunOptions opts;
  // Encoding and decoding on the spot makes a snapshot that does not survive its file form fail
  // the run that took it.
  opts.checkpoint = [&](const runstate::Snapshot& s) -> Result<void> {
    Result<std::string> text = runstate::EncodeSnapshot(s);
    if (!text) return Fail(std::move(text.error()));
    Result<runstate::Snapshot> back = runstate::DecodeSnapshot(*text);
    if (!back) return Fail(std::move(back.error()));
    snapshots.push_back(*std::move(back));
    return {};
  };
  Result<Object> whole = Run(&opts, Obj({{"n", Value::String("3")}}));
  ASSERT_TRUE(whole) << whole.error().Message();
  // The first is taken before any node runs.
  ASSERT_EQ(snapshots.size(), 4u);
  EXPECT_TRUE(snapshots[0].visited.empty());
  EXPECT_EQ(snapshots[0].frontier, (std::vector<std::string>{"a"}));
  // Index 2 is the snapshot after b: a and b are visited, and c is already queued.
  EXPECT_EQ(snapshots[2].visited, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(snapshots[2].frontier, (std::vector<std::string>{"c"}));
  EXPECT_EQ(snapshots[2].inputs.Get("n"), Num(3));
  EXPECT_TRUE(snapshots[3].frontier.empty());

  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    // Passing no options means that the resumed runs take no checkpoints, so the vector does not
    // grow while it is walked. From index 1 on, the output of a comes from the snapshot alone.
    // Index 3 has an empty frontier, so no node runs and both outputs come from restored values.
    Result<Object> resumed = RunFlowResume(ctx_, b_, registry_, nullptr, nullptr, snapshots[i]);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(*resumed, *whole);
  }
}

TEST_F(FlowTest, ResumeChecksTheSnapshotAgainstTheBundle) {
  AddNode("a");
  Flow().entry = "a";
  b_.manifest.bundle_version = "1.0.1";
  runstate::Snapshot s;
  s.bundle_version = "1.0.0";
  s.flow_ref = "main@1";
  Result<Object> out = RunFlowResume(ctx_, b_, registry_, nullptr, nullptr, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "bundle version mismatch: snapshot=\"1.0.0\" bundle=\"1.0.1\"");
  // The version is made to match first, because it is checked before the flow ref and would
  // otherwise hide the second error.
  s.bundle_version = "1.0.1";
  s.flow_ref = "main@2";
  out = RunFlowResume(ctx_, b_, registry_, nullptr, nullptr, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "flow ref mismatch: snapshot=\"main@2\" bundle=\"main@1\"");
  // Both refusals come before flow_start, so nothing is traced.
  EXPECT_TRUE(sink_.Text().empty());
}

TEST_F(FlowTest, ResumedRunKeepsTheSnapshotRunIdUnlessGiven) {
  AddNode("a");
  Flow().entry = "a";
  runstate::Snapshot s;
  s.run_id = "from-snapshot";
  // The bundle version is left unset on both sides and therefore matches.
  s.flow_ref = "main@1";
  s.frontier = {"a"};
  ASSERT_TRUE(RunFlowResume(ctx_, b_, registry_, nullptr, nullptr, s));
  // The last flow_start belongs to the latest run, since both runs write to the same sink.
  EXPECT_EQ(EventsNamed("flow_start").back().Get("run_id"), Value::String("from-snapshot"));
  RunOptions opts;
  opts.run_id = "given";
  ASSERT_TRUE(RunFlowResume(ctx_, b_, registry_, nullptr, &opts, s));
  EXPECT_EQ(EventsNamed("flow_start").back().Get("run_id"), Value::String("given"));
}

TEST_F(FlowTest, AFailingCheckpointEndsTheRun) {
  AddNode("a");
  AddNode("b");
  Edge("a", "b");
  Flow().entry = "a";
  RunOptions opts;
  // The second checkpoint, after node a, fails.
  int writes = 0;
  opts.checkpoint = [&writes](const runstate::Snapshot&) -> Result<void> {
    // Call 1 comes before any node and call 2 after a, so b is already queued but does not start.
    if (++writes == 2) return Fail("disk full");
    return {};
  };
  Result<Object> out = Run(&opts);
  ASSERT_FALSE(out);
  // The checkpoint's error is passed on as it is, without a node name, because no node failed.
  EXPECT_EQ(out.error().Message(), "disk full");
  EXPECT_EQ(EventsNamed("flow_error").size(), 1u);
  EXPECT_EQ(EventsNamed("node_start").size(), 1u);
  // One that cannot be written at the start lets no node run.
  opts.checkpoint = [](const runstate::Snapshot&) -> Result<void> { return Fail("disk full"); };
  ASSERT_FALSE(Run(&opts));
  // Still one: this is the event of the first run, and the second run added none.
  EXPECT_EQ(EventsNamed("node_start").size(), 1u);
}

TEST_F(FlowTest, AnInterruptedRunStartsNoFurtherNode) {
  // The context is replaced by one that can be canceled and still writes to the same tracer.
  ctx_ = RunContext().WithCancel().WithTracer(&tracer_);
  AddNode("a");
  AddNode("c");
  // b finishes although the run is interrupted while it runs, as a node
  // that never waits does.
  Flow().nodes["b"] = "b@1";
  b_.nodes["b"]["1"].type = "tool_call";
  b_.nodes["b"]["1"].config["tool"] = "\"b@1\"";
  bundle::PrepareNode(b_.nodes["b"]["1"], "", b_);
  // The tool captures this copy and cancels through it. The run sees that through ctx_, so both
  // must share one cancellation state.
  const RunContext run_ctx = ctx_;
  ASSERT_TRUE(registry_.Register("b@1",
                                 std::make_shared<tools::ToolFunc>(
                                     [run_ctx](const RunContext&, const Object&) -> Result<Value> {
                                       run_ctx.Cancel();
                                       return Value::FromObject(Object());
                                     }),
                                 {}));
  Edge("a", "b");
  Edge("b", "c");
  Flow().entry = "a";
  std::vector<runstate::Snapshot> saved;
  RunOptions opts;
  opts.checkpoint = [&saved](const runstate::Snapshot& s) -> Result<void> {
    saved.push_back(s);
    return {};
  };
  Result<Object> out = Run(&opts);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kCanceled));
  EXPECT_EQ(EventsNamed("node_start").size(), 2u) << "c never starts";
  EXPECT_EQ(EventsNamed("flow_error").size(), 1u);
  ASSERT_FALSE(saved.empty());
  // The checkpoint after b is still written, because cancellation is tested only before the next
  // node is taken. The last snapshot therefore has c queued, and a resume would begin there.
  EXPECT_EQ(saved.back().visited, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(saved.back().frontier, (std::vector<std::string>{"c"}));
}

TEST(GenerateRunIDTest, IsLowerCaseHexOfNanoseconds) {
  std::string id = GenerateRunId();
  // A 15th digit is needed from 16^14 nanoseconds on, about 834 days after the start of 1970, so a
  // clock with a present-day time passes. The conversion writes no leading zeros, which the last
  // check confirms.
  EXPECT_GE(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id[0], '0');
}

}  // namespace
}  // namespace norvale::engine
