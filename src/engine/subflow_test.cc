/*
 * Runs subflow nodes end to end: each test writes nodes and flows as JSON into the fixture's
 * bundle, runs its entry flow and compares the outputs or the full error text, and often the trace
 * events too. One fixture pairs a parent with a child flow, another builds a chain of distinct
 * flows, and the last tests let one flow call itself. Since Run loads the bundle from disk each
 * time, files must be written before it, and a test varies the default setup by writing the same
 * ref again.
 */
#include <gtest/gtest.h>

#include "engine/internal/runner.h"
#include "engine/test_fixture.h"

namespace norvale::engine {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// main@1: pre, then subflow node s running child@1 with input q, then after
// (which reads s's output). child@1: c1 echoes its input q, c2 tries to read
// what only the parent has.
class SubflowTest : public BundleTest {
 protected:
  // Writes a bundle that runs as it stands, on top of the entry main@1 set by the base fixture.
  // Tests then replace only the piece they are about.
  SubflowTest() {
    EchoNode("pre@1", "$.inputs.q");
    EchoNode("after@1", "$.s.output.answer");
    EchoNode("c1@1", "$.inputs.q");
    // Both inputs are optional, so a path that does not resolve in the child renders as an empty
    // string instead of failing the node. A leak from the parent would show up as text in this
    // node's output.
    Node("c2@1", R"({"type": "tool_call",
      "inputs": {"pre": {"from": "$.pre.output", "optional": true},
                 "secret": {"from": "$.inputs.secret", "optional": true}},
      "config": {"tool": "echo@1", "args": {"pre": "{{ pre }}", "secret": "{{ secret }}"}}})");
    Child(R"({"answer": {"from": "$.c1.output.x"}, "seen": {"from": "$.c2.output"}})");
    Build(R"({"flow": "child@1"})");
  }

  // `outputs` is pasted in as raw JSON and must be a complete object.
  void Child(std::string_view outputs) {
    Flow("child@1", R"({"entry": "c1", "nodes": {"c1": "c1@1", "c2": "c2@1"},
      "edges": [{"from": "c1", "to": "c2"}], "outputs": )" +
                        std::string(outputs) + "}");
  }

  // `config` is pasted in as raw JSON, while `q_from` lands between quotes and must be a bare
  // path. The flow output c1 names a node that main@1 does not have, so it stays null unless the
  // child's node outputs escape into the parent.
  void Build(std::string_view config, std::string_view q_from = "$.pre.output.x") {
    Node("s@1", R"({"type": "subflow", "inputs": {"q": {"from": ")" + std::string(q_from) +
                    R"("}}, "config": )" + std::string(config) + "}");
    Flow("main@1", R"({"entry": "pre", "nodes": {"pre": "pre@1", "s": "s@1", "after": "after@1"},
      "edges": [{"from": "pre", "to": "s"}, {"from": "s", "to": "after"}],
      "outputs": {"s": {"from": "$.s.output"}, "c1": {"from": "$.c1.output"},
                  "after": {"from": "$.after.output.x"}}})");
  }

  // The secret goes to main@1 but is not among the inputs of node s, so the child must not see it.
  Result<Object> RunQ() {
    Object inputs;
    inputs.Set("q", Value::String("hi"));
    inputs.Set("secret", Value::String("parent only"));
    return Run(std::move(inputs));
  }
};

TEST_F(SubflowTest, RunsTheFlowOnItsInputsAlone) {
  // The subflow sees its node's inputs only: no parent node outputs, no other
  // parent inputs; its own node outputs stay inside it.
  EXPECT_EQ(Json(RunQ()),
            R"({"after":"hi","c1":null,"s":{"answer":"hi","seen":{"pre":"","secret":""}}})");
  // The child's events sit between subflow_start:s and subflow_done:s. There is a single
  // flow_start and flow_done, because the subflow node walks the child's frontier directly.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{
                "flow_start",      "node_start:pre",   "tool_start:pre",   "tool_done:pre",
                "node_done:pre",   "node_start:s",     "subflow_start:s",  "node_start:c1",
                "tool_start:c1",   "tool_done:c1",     "node_done:c1",     "node_start:c2",
                "tool_start:c2",   "tool_done:c2",     "node_done:c2",     "subflow_done:s",
                "node_done:s",     "node_start:after", "tool_start:after", "tool_done:after",
                "node_done:after", "flow_done"}));
  EXPECT_EQ(EventsNamed("subflow_start"),
            std::vector<std::string>{R"({"event":"subflow_start","flow":"child@1","node":"s"})"});
  EXPECT_EQ(EventsNamed("subflow_done"),
            std::vector<std::string>{R"({"event":"subflow_done","flow":"child@1","node":"s"})"});
  // The subflow's nodes carry the run's id.
  for (const std::string& e : EventsNamed("node_done")) {
    // Events() shows whatever id it finds as "R", so a match means the field is present. It covers
    // c1 and c2 as well as main's nodes.
    EXPECT_NE(e.find(R"("run_id":"R")"), std::string::npos) << e;
  }
}

TEST_F(SubflowTest, AFailingSubflowNodeEndsWithoutSubflowDone) {
  Tool("broken@1", [](const RunContext&, const Object&) -> Result<Value> { return Fail("down"); });
  // child@1 refers to c2@1 by ref, so replacing the node is enough and the flow stays as written.
  Node("c2@1", R"({"type": "tool_call", "config": {"tool": "broken@1"}})");
  EXPECT_EQ(
      Json(RunQ()),
      R"(error: node "s": subflow "child@1": node "c2": tool_call node: tool "broken@1" returned error: down)");
  // The start event goes out before the child's walk and the done event only after its outputs
  // resolve, so a failure between them leaves a start alone.
  EXPECT_EQ(EventsNamed("subflow_start").size(), 1u);
  EXPECT_TRUE(EventsNamed("subflow_done").empty());
}

TEST_F(SubflowTest, UnresolvableOutputs) {
  // Both child nodes succeed here and the failure comes afterwards, while the outputs are
  // resolved, hence the word "outputs" after the flow's name in the error.
  Child(R"({"answer": {"from": "$.c1.output.missing"}})");
  EXPECT_EQ(
      Json(RunQ()),
      R"(error: node "s": subflow "child@1" outputs: flow output "answer": path "$.c1.output.missing": key "missing" not found)");
  EXPECT_TRUE(EventsNamed("subflow_done").empty());
}

TEST_F(SubflowTest, ConfigErrors) {
  struct Case {
    std::string config;
    std::string q_from;
    std::string want;  // after `node "s": `
  };
  // All but the last case use an input path that resolves, leaving the config as the sole cause of
  // the error. The last one turns this round: a valid config with an input that does not exist.
  const Case cases[] = {
      {"{}", "$.inputs.q", R"(subflow node: config missing required field "flow")"},
      {R"({"flow": 3})", "$.inputs.q",
       R"(subflow node: config field "flow" must be a string: cannot decode number 3 as string)"},
      {R"({"flow": "child"})", "$.inputs.q",
       R"(subflow node: config.flow "child": must use name@version format)"},
      {R"({"flow": "@1"})", "$.inputs.q",
       R"(subflow node: config.flow "@1": must use name@version format)"},
      {R"({"flow": "nope@1"})", "$.inputs.q", R"(subflow node: flow "nope@1" not found in bundle)"},
      {R"({"flow": "child@9"})", "$.inputs.q",
       R"(subflow node: flow "child" version "9" not found in bundle)"},
      {R"({"flow": "child@1"})", "$.inputs.nope",
       R"(subflow node: resolving input "q": path "$.inputs.nope": input field "nope" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Build(c.config, c.q_from);
    EXPECT_EQ(Json(RunQ()), "error: node \"s\": " + c.want);
  }
  // The trace sink keeps the events of every run in the loop, so this one check covers all the
  // cases.
  EXPECT_TRUE(EventsNamed("subflow_start").empty());
}

// lvl@0 .. lvl@<depth>: each level's node s runs the next level as a
// subflow; the last level echoes the input.
class NestingTest : public BundleTest {
 protected:
  // Writes depth + 1 flows, which makes `depth` nested calls. Levels(2) gives lvl@0 calling lvl@1
  // calling lvl@2, where the echo node sits. The node is called s at each calling level but has
  // its own ref, s0@1, s1@1 and so on, since each must name a different flow.
  void Levels(int depth) {
    SetEntry("lvl@0");
    for (int i = 0; i < depth; ++i) {
      const std::string n = std::to_string(i);
      Node("s" + n + "@1", R"({"type": "subflow", "inputs": {"v": {"from": "$.inputs.v"}},
        "config": {"flow": "lvl@)" +
                               std::to_string(i + 1) + R"("}})");
      Flow("lvl@" + n, R"({"entry": "s", "nodes": {"s": "s)" + n +
                           R"(@1"}, "outputs": {"v": {"from": "$.s.output.v"}}})");
    }
    EchoNode("e@1", "$.inputs.v");
    Flow("lvl@" + std::to_string(depth),
         R"({"entry": "e", "nodes": {"e": "e@1"}, "outputs": {"v": {"from": "$.e.output.x"}}})");
  }

  Result<Object> RunV() {
    Object inputs;
    inputs.Set("v", Value::String("deep"));
    return Run(std::move(inputs));
  }
};

TEST_F(NestingTest, ThirtyTwoLevelsRun) {
  Levels(kMaxSubflowDepth);
  EXPECT_EQ(Json(RunV()), R"({"v":"deep"})");
  // The deepest call is made at depth 31, and 31 + 1 is not above the limit of 32.
  EXPECT_EQ(EventsNamed("subflow_done").size(), 32u);
}

TEST_F(NestingTest, TheThirtyThirdLevelFails) {
  Levels(kMaxSubflowDepth + 1);
  std::string chain;
  // Levels 1 to 32 each wrap the error once. The refused call adds only its node name, so lvl@33
  // does not appear.
  for (int i = 1; i <= 32; ++i)
    chain += R"(node "s": subflow "lvl@)" + std::to_string(i) + R"(": )";
  EXPECT_EQ(Json(RunV()),
            "error: " + chain + R"(node "s": subflow node: maximum nesting depth 32 exceeded)");
  // The depth check comes before subflow_start, so the 33rd call leaves no event.
  EXPECT_EQ(EventsNamed("subflow_start").size(), 32u);
}

class RecursionTest : public BundleTest {};

// A flow that calls itself stops at the 33rd nested call, also when the
// recursion passes through parallel branches or concurrent map items, whose
// runners keep their parent's depth.
TEST_F(RecursionTest, StopsAtTheDepthLimit) {
  struct Case {
    std::string name;
    std::string entry_node;  // node.json of main's entry node e
    std::string level;       // the error text each level adds
    std::string last;        // the text of the level that fails
  };
  // A parallel node adds its branch name to the error at each level. A map adds nothing, so its
  // texts equal those of the direct case.
  const Case cases[] = {
      {"direct",
       R"({"type": "subflow", "inputs": {"list": {"from": "$.inputs.list"}}, "config": {"flow": "main@1"}})",
       R"(node "e": subflow "main@1": )", R"(node "e": )"},
      {"parallel", R"({"type": "parallel", "config": {"branches": {"b": "s"}}})",
       R"(node "e": branch "b": subflow "main@1": )", R"(node "e": branch "b": )"},
      {"concurrent map",
       R"({"type": "map", "config": {"over": "$.inputs.list", "as": "it", "do": "s", "concurrency": 2}})",
       R"(node "e": subflow "main@1": )", R"(node "e": )"},
  };
  // Passes the list on at each level, so that the map case has something to iterate over however
  // deep it is.
  Node(
      "s@1",
      R"({"type": "subflow", "inputs": {"list": {"from": "$.inputs.list"}}, "config": {"flow": "main@1"}})");
  Flow("main@1", R"({"entry": "e", "nodes": {"e": "e@1", "s": "s@1"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node("e@1", c.entry_node);
    Object inputs;
    // A single item keeps the recursion a straight line; two could double the calls at each level.
    inputs.Set("list", *json::Parse(R"(["only"])"));
    EXPECT_EQ(Json(Run(std::move(inputs))), "error: " + Repeat(c.level, 32) + c.last +
                                                "subflow node: maximum nesting depth 32 exceeded");
  }
}

}  // namespace
}  // namespace norvale::engine
