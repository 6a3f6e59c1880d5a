// Plans of a flow draft -> polish -> route, where the router (reading
// polish's answer) may go to a map over the input docs or straight to a
// transform: which executions a pool serves, where the plan cannot know,
// the bounds of calls and tokens, what they cost, and how --from, --to and
// a snapshot narrow the list.
#include "engine/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "engine/extract.h"
#include "engine/plan_cost.h"
#include "engine/prompt_request.h"
#include "json/json.h"
#include "runstate/fingerprint.h"
#include "runstate/prior_outputs.h"
#include "testing/temp_dir.h"

namespace norvale::engine {
namespace {

using testing::TempDir;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("manifest.json", R"({"name": "p", "entry": "main@1"})");
    dir_.Write("flows/main/1/flow.json", R"({
      "inputs": {"topic": {"type": "string"}, "docs": {"type": "array"}},
      "entry": "draft",
      "nodes": {"draft": "draft@1", "polish": "polish@1", "route": "route@1",
                "each": "each@1", "sum": "sum@1", "done": "done@1"},
      "edges": [{"from": "draft", "to": "polish"}, {"from": "polish", "to": "route"},
                {"from": "each", "to": "done"}]})");
    dir_.Write("nodes/draft/1/node.json", R"({"type": "prompt",
      "inputs": {"topic": {"from": "$.inputs.topic"}},
      "config": {"model": "anthropic/claude-haiku-4-5", "max_tokens": 100}})");
    dir_.Write("nodes/draft/1/user.prompt", "Write about {{ topic }}.");
    dir_.Write("nodes/polish/1/node.json", R"({"type": "prompt",
      "inputs": {"text": {"from": "$.draft.output.text"}},
      "config": {"model": "anthropic/claude-haiku-4-5", "max_tokens": 50}})");
    dir_.Write("nodes/polish/1/user.prompt", "Polish: {{ text }}");
    dir_.Write("nodes/route/1/node.json", R"({"type": "router",
      "inputs": {"text": {"from": "$.polish.output.text"}},
      "config": {"branches": [{"when": {"field": "text", "op": "length_gt", "value": 3},
                               "goto": "each"}, {"default": true, "goto": "done"}]}})");
    dir_.Write("nodes/each/1/node.json",
               R"({"type": "map", "config": {"over": "$.inputs.docs", "as": "doc", "do": "sum"}})");
    dir_.Write("nodes/sum/1/node.json", R"({"type": "prompt",
      "inputs": {"doc": {"from": "$.doc"}},
      "config": {"model": "openai/gpt-4o-mini", "max_tokens": 30}})");
    dir_.Write("nodes/sum/1/user.prompt", "Sum {{ doc }}");
    dir_.Write("nodes/done/1/node.json", R"({"type": "transform"})");
    Result<bundle::Bundle> b = bundle::Load(dir_.Path());
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    b_ = *std::move(b);
    opts_.inputs.Set("topic", Value::String("cats"));
    opts_.inputs.Set("docs", Value::FromArray({Value::String("a"), Value::String("bb")}));
  }

  // Banks `output` under the fingerprint of node `ref` over `inputs`, as
  // an earlier run would have.
  void Bank(const std::string& ref, const Object& inputs, const std::string& output_json) {
    const bundle::Node* node = b_.FindNode(ref);
    ASSERT_NE(node, nullptr);
    Result<std::string> fp = runstate::Fingerprint(ref, *node->digests, inputs, {}, *node);
    ASSERT_TRUE(fp.has_value());
    pool_.Put(*fp, Value::FromObject(json::ParseObject(output_json).value()));
  }

  Plan MustPlan() {
    Result<Plan> plan = MakePlan(b_, opts_);
    EXPECT_TRUE(plan.has_value()) << plan.error().Message();
    return plan.value_or(Plan());
  }

  static std::vector<std::string> Ids(const Plan& plan) {
    std::vector<std::string> ids;
    for (const PlanStep& s : plan.steps)
      ids.push_back(s.within.empty() ? s.id : s.within + " > " + s.id);
    return ids;
  }

  TempDir dir_;
  bundle::Bundle b_;
  PlanOptions opts_;
  runstate::PriorOutputs pool_{[](std::string_view) {}};
};

Object Inputs(const std::string& name, const std::string& value) {
  Object o;
  o.Set(name, Value::String(value));
  return o;
}

TEST_F(PlanTest, PoolServesPartOfTheChain) {
  // draft and the first map item are pooled; polish can be fingerprinted
  // only because draft's pooled answer is known; route reads polish's
  // answer, which nobody knows before the run.
  Bank("draft@1", Inputs("topic", "cats"), R"({"text": "hello"})");
  Bank("sum@1", Inputs("doc", "a"), R"({"text": "A"})");
  opts_.pool = &pool_;
  const Plan plan = MustPlan();

  EXPECT_EQ(Ids(plan), (std::vector<std::string>{"draft", "polish", "route", "each",
                                                 "each[0] > sum", "each[1] > sum", "done"}));
  struct Want {
    std::optional<bool> reused;
    bool conditional;
    std::optional<int64_t> calls;
  };
  const Want want[] = {
      {true, false, 0}, {false, false, 1}, {std::nullopt, false, 0}, {false, true, 0},
      {true, true, 0},  {false, true, 1},  {false, false, 0},  // after "each" or at once: whichever
                                                               // way the router goes
  };
  ASSERT_EQ(plan.steps.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(Ids(plan)[i]);
    EXPECT_EQ(plan.steps[i].reused, want[i].reused);
    EXPECT_EQ(plan.steps[i].conditional, want[i].conditional);
    EXPECT_EQ(plan.steps[i].usage.model_calls, want[i].calls);
  }
  EXPECT_EQ(plan.steps[0].model, "anthropic/claude-haiku-4-5");
  EXPECT_EQ(plan.steps[2].may_go_to, (std::vector<std::string>{"each", "done"}));
  EXPECT_EQ(plan.steps[2].goes_to, "");

  // polish sends "Polish: hello" (13 characters, 4 tokens) and may answer
  // with 50; the second item sends "Sum bb" (6 characters, 2 tokens) and
  // may answer with 30.
  EXPECT_EQ(plan.total.model_calls, 2);
  EXPECT_EQ(plan.total.input_tokens, 6);
  EXPECT_EQ(plan.total.output_tokens, 80);
  EXPECT_EQ(plan.by_model.at("openai/gpt-4o-mini").output_tokens, 30);
}

TEST_F(PlanTest, WithoutPoolNothingIsReusedAndUnknownInputsLeaveTokensUnbounded) {
  const Plan plan = MustPlan();
  for (const PlanStep& s : plan.steps) EXPECT_EQ(s.reused, false) << s.id;
  EXPECT_EQ(plan.total.model_calls, 4);
  EXPECT_EQ(plan.total.output_tokens, 100 + 50 + 30 + 30);
  // polish's request holds draft's answer.
  EXPECT_EQ(plan.total.input_tokens, std::nullopt);
}

TEST_F(PlanTest, KnownRouterInputsDecideTheBranch) {
  Bank("draft@1", Inputs("topic", "cats"), R"({"text": "hello"})");
  Bank("polish@1", Inputs("text", "hello"), R"({"text": "ok"})");
  opts_.pool = &pool_;
  const Plan plan = MustPlan();
  // "ok" is not longer than 3: the default branch, and no map items.
  EXPECT_EQ(Ids(plan), (std::vector<std::string>{"draft", "polish", "route", "done"}));
  EXPECT_EQ(plan.steps[2].reused, false);
  EXPECT_EQ(plan.steps[2].goes_to, "done");
  EXPECT_FALSE(plan.steps[3].conditional);
  EXPECT_EQ(plan.total.model_calls, 0);
  EXPECT_EQ(plan.total.input_tokens, 0);
}

TEST_F(PlanTest, PooledRouterGoesWhereItWentBefore) {
  // By its condition the router would go to "done"; the banked output
  // still carries the "_goto" of the run that banked it.
  Bank("draft@1", Inputs("topic", "cats"), R"({"text": "hello"})");
  Bank("polish@1", Inputs("text", "hello"), R"({"text": "ok"})");
  Bank("route@1", Inputs("text", "ok"), R"({"_goto": "each"})");
  opts_.pool = &pool_;
  const Plan plan = MustPlan();
  EXPECT_EQ(Ids(plan), (std::vector<std::string>{"draft", "polish", "route", "each",
                                                 "each[0] > sum", "each[1] > sum", "done"}));
  EXPECT_EQ(plan.steps[2].reused, true);
  EXPECT_EQ(plan.steps[2].goes_to, "each");
  EXPECT_FALSE(plan.steps[3].conditional);
}

TEST_F(PlanTest, PromptBoundsFollowItsSettings) {
  // draft alone, its request "Write about cats." (17 characters, 5 tokens).
  struct Case {
    const char* name;
    const char* node;
    std::optional<int64_t> calls;
    std::optional<int64_t> input_tokens;
    std::optional<int64_t> output_tokens;
  };
  const Case cases[] = {
      {"one call", R"({"model": "m", "max_tokens": 100})", 1, 5, 100},
      {"tool loop: its limit, results of unknown size",
       R"({"model": "m", "max_tokens": 100, "tools": ["t@1"], "max_tool_iterations": 3})", 3,
       std::nullopt, 300},
      {"built-in tool: one call, results of unknown size",
       R"({"model": "anthropic/m", "max_tokens": 100, "tools": ["anthropic:web_search"]})", 1,
       std::nullopt, 100},
      {"default max_tokens", R"({"model": "m"})", 1, 5, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("nodes/draft/1/node.json",
               std::string(R"({"type": "prompt", "inputs": {"topic": {"from": "$.inputs.topic"}},
                              "config": )") +
                   c.node + "}");
    b_ = bundle::Load(dir_.Path()).value();
    opts_.to = "draft";
    const Plan plan = MustPlan();
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.total.model_calls, c.calls);
    EXPECT_EQ(plan.total.input_tokens, c.input_tokens);
    EXPECT_EQ(plan.total.output_tokens, c.output_tokens);
  }
}

TEST_F(PlanTest, RetriesAndTheExtractionFallbackAddCalls) {
  // Three attempts, each of one call and, with an output schema, one
  // extraction call of its own model.
  dir_.Write("nodes/draft/1/node.json", R"({"type": "prompt", "on_error": "retry:2",
    "inputs": {"topic": {"from": "$.inputs.topic"}},
    "output_schema": {"type": "object"},
    "config": {"model": "m", "max_tokens": 100}})");
  b_ = bundle::Load(dir_.Path()).value();
  opts_.to = "draft";
  const Plan plan = MustPlan();
  EXPECT_EQ(plan.total.model_calls, 6);
  EXPECT_EQ(plan.by_model.at("m").model_calls, 3);
  EXPECT_EQ(plan.by_model.at(std::string(kExtractionModel)).model_calls, 3);
  EXPECT_EQ(plan.by_model.at(std::string(kExtractionModel)).output_tokens,
            3 * kExtractionMaxTokens);
}

// What `input` and `output` tokens cost at the prices of the test below.
constexpr double Usd(int64_t input, int64_t output) {
  return 0.5 * static_cast<double>(input) + static_cast<double>(output);
}

TEST_F(PlanTest, CostIsEstimatedAndBoundedUnderItsAssumptions) {
  // Half a dollar per input token and one per output token. The
  // extraction model's own entry makes its calls free: the figures below
  // are the nodes' own calls.
  const llm::PriceTable prices = llm::PriceTable::Parse(R"({"models": {
      "m": {"input": 500000, "output": 1000000},
      "claude-haiku-4-5": {"input": 500000, "output": 1000000},
      "gpt-4o-mini": {"input": 500000, "output": 1000000},
      "claude-haiku-4-5-20251001": {"input": 0, "output": 0}}})")
                                     .value();
  const std::string one_call = R"("config": {"model": "m", "max_tokens": 100}})";
  const std::string docs_map =
      R"({"type": "map", "config": {"over": "$.inputs.docs", "as": "doc", "do": "sum"}})";
  // draft's request "Write about cats." is 17 characters: 5 tokens. With
  // an output schema the system text is the schema instruction and the
  // schema's 17 characters.
  constexpr auto kSchemaRequest =
      static_cast<int64_t>((kSchemaInstruction.size() + 17 + 17 + 3) / 4);
  // An input not known before the run counts as its stand-in.
  constexpr int64_t kStandIn = kAssumedInputTokens * kCharsPerToken;
  struct Case {
    const char* name;
    std::string draft_config;  // the rest of draft's node.json
    std::string each;          // each's node.json
    std::string from;
    std::string to;
    std::optional<double> estimate;
    std::optional<double> at_most;
    std::vector<std::string> unpriced;
  };
  const Case cases[] = {
      {"single prompt: its request and max_tokens",
       one_call,
       docs_map,
       "",
       "draft",
       Usd(5, 100),
       Usd(5, 100),
       {}},
      {"map with known items: \"Sum a\" and \"Sum bb\", 2 tokens each",
       one_call,
       docs_map,
       "each",
       "each",
       Usd(2 + 2, 30 + 30),
       Usd(2 + 2, 30 + 30),
       {}},
      // The request with the tool's name and description is 36
      // characters, 9 tokens; each turn adds an answer of 100 and a tool
      // result of 10 to the next.
      {"tool loop: every turn sends the conversation so far",
       R"("config": {"model": "m", "max_tokens": 100, "tools": ["t@1"],
                     "max_tool_iterations": 3}})",
       docs_map,
       "",
       "draft",
       Usd(9 + 119 + 229, 300),
       Usd(9 + 119 + 229, 300),
       {}},
      {"unknown price: no figure",
       R"("config": {"model": "m2", "max_tokens": 100}})",
       docs_map,
       "",
       "draft",
       std::nullopt,
       std::nullopt,
       {"m2"}},
      // The repair sends the request, its answer and the object read from
      // it, and may answer with 100 again.
      {"output_schema: a repair call in at_most only",
       R"("output_schema": {"type": "object"}, "config": {"model": "m", "max_tokens": 100}})",
       docs_map,
       "",
       "draft",
       Usd(kSchemaRequest, 100),
       Usd(kSchemaRequest, 100) + Usd(kSchemaRequest + 200, 100),
       {}},
      // draft as above; polish sends "Polish: " and a stand-in for
      // draft's answer, and one item of the unknown items "Sum " and a
      // stand-in for the item.
      {"map over unknown items: one item estimated, no bound",
       one_call,
       R"({"type": "map", "config": {"over": "$.polish.output.list", "as": "doc", "do": "sum"}})",
       "",
       "each",
       Usd(5, 100) + Usd((8 + kStandIn + 3) / 4, 50) + Usd((4 + kStandIn + 3) / 4, 30),
       std::nullopt,
       {}},
  };
  dir_.Write("tools/t/1/signature.json", R"({"description": "Looks things up."})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write(
        "nodes/draft/1/node.json",
        R"({"type": "prompt", "inputs": {"topic": {"from": "$.inputs.topic"}}, )" + c.draft_config);
    dir_.Write("nodes/each/1/node.json", c.each);
    b_ = bundle::Load(dir_.Path()).value();
    PlanOptions opts = opts_;
    opts.from = c.from;
    opts.to = c.to;
    opts.tool_result_tokens = 10;
    Result<Plan> plan = MakePlan(b_, opts);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    const PlanCost cost = PricePlan(*plan, prices);
    EXPECT_EQ(cost.estimate_usd, c.estimate);
    EXPECT_EQ(cost.at_most_usd, c.at_most);
    EXPECT_EQ(cost.unpriced, c.unpriced);
  }
}

TEST_F(PlanTest, AssumptionsNameWhatTheEstimateRestsOn) {
  // Plans up to polish, whose input is draft's answer.
  struct Case {
    const char* name;
    std::string polish;
    std::vector<std::string> want;
  };
  const std::string general[] = {
      "4 characters a token of the rendered prompts, tool definitions and files",
      "every call answers with its full max_tokens"};
  const std::string tool_loop =
      "a tool loop runs all its max_tool_iterations turns, and every turn sends the conversation "
      "so far again: the first request and, per earlier turn, an answer of max_tokens and one "
      "tool result";
  const std::string repair =
      "at_most, not estimate: every run of a node with an output_schema makes one schema repair "
      "call, sending the conversation, its answer and the object read from it, and answering "
      "with up to max_tokens";
  const Case cases[] = {
      {"prompts over an unknown input",
       R"({"type": "prompt", "inputs": {"text": {"from": "$.draft.output.text"}},
           "config": {"model": "m", "max_tokens": 50}})",
       {general[0], general[1],
        "an input not known before the run (a model's answer, a tool's result, an item) is 200 "
        "tokens"}},
      {"a retried tool loop with an output schema over a known input",
       R"({"type": "prompt", "on_error": "retry:1", "output_schema": {"type": "object"},
           "inputs": {"text": {"from": "$.inputs.topic"}},
           "config": {"model": "m", "max_tokens": 100, "tools": ["t@1"]}})",
       {general[0], general[1], "a tool result is 1000 tokens (--assume-tool-tokens, default 1000)",
        tool_loop, "a node with retry:N makes all its N+1 attempts",
        "every run of a node with an output_schema makes the structured-output extraction call",
        repair}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("nodes/polish/1/node.json", c.polish);
    b_ = bundle::Load(dir_.Path()).value();
    opts_.to = "polish";
    EXPECT_EQ(MustPlan().assumptions, c.want);
  }
}

TEST_F(PlanTest, UnknownItemsLeaveTheMapUnbounded) {
  dir_.Write(
      "nodes/each/1/node.json",
      R"({"type": "map", "config": {"over": "$.polish.output.list", "as": "doc", "do": "sum"}})");
  b_ = bundle::Load(dir_.Path()).value();
  const Plan plan = MustPlan();
  EXPECT_EQ(Ids(plan)[4], "each[*] > sum");
  EXPECT_EQ(plan.steps[4].runs, std::nullopt);
  EXPECT_EQ(plan.total.model_calls, std::nullopt);
}

TEST_F(PlanTest, FromToAndResumeNarrowTheList) {
  runstate::Snapshot snap;
  snap.flow_ref = "main@1";
  snap.inputs = opts_.inputs;
  snap.visited = {"draft", "polish"};
  snap.frontier = {"route"};
  snap.node_outputs.Set("polish",
                        Value::FromObject(json::ParseObject(R"({"text": "ok"})").value()));

  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool seed;
    const runstate::Snapshot* resume;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"to", "", "polish", false, nullptr, {"draft", "polish"}},
      {"from and to", "polish", "route", true, nullptr, {"polish", "route"}},
      {"resume", "", "", false, &snap, {"route", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanOptions opts = opts_;
    opts.from = c.from;
    opts.to = c.to;
    opts.resume = c.resume;
    if (c.seed) opts.seed_outputs.Set("draft", Value::FromObject(Inputs("text", "hello")));
    Result<Plan> plan = MakePlan(b_, opts);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    EXPECT_EQ(Ids(*plan), c.want);
    if (c.seed) {
      EXPECT_EQ(plan->steps[0].usage.input_tokens, 4);  // the seed is known
    }
  }
}

TEST_F(PlanTest, SnapshotOfAnotherBundleFails) {
  runstate::Snapshot snap;
  snap.flow_ref = "other@1";
  opts_.resume = &snap;
  Result<Plan> plan = MakePlan(b_, opts_);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), "flow ref mismatch: snapshot=\"other@1\" bundle=\"main@1\"");
}

}  // namespace
}  // namespace norvale::engine
