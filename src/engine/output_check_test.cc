// A prompt node's output held to its output_schema in every mode of the
// run, through the runner: the repair call, the node errors, the warning.
#include "engine/output_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/test_fixture.h"
#include "llm/scripted_provider_test_support.h"
#include "llm/usage.h"

namespace norvale::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class OutputCheckTest : public BundleTest {
 protected:
  OutputCheckTest() {
    provider_ = &llm_;
    Flow("main@1", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
        "outputs": {"score": {"from": "$.ask.output.score"}}})");
  }

  // The node asks for {"score": <number>}; `extra` adds config keys.
  void AskNode(std::string_view schema = R"({"score": {"type": "number"}})",
               std::string_view extra = "") {
    Node("ask@1",
         R"({"type": "prompt", "config": {"model": "anthropic/claude-x", "user": "Rate it")" +
             std::string(extra) + R"(}, "output_schema": )" + std::string(schema) + "}");
  }

  Result<Object> RunWith(SchemaCheck mode, llm::LLMProvider* provider = nullptr) {
    Result<bundle::Bundle> b = bundle::Load(dir_.Path());
    if (!b) return std::unexpected(std::move(b.error()));
    bundle_ = std::move(*b);
    RunOptions opts;
    opts.output_check = OutputCheck{
        .mode = mode, .warn = [this](std::string_view line) { warnings_.emplace_back(line); }};
    Object inputs;
    return RunFlow(ctx_, bundle_, inputs, registry_, provider != nullptr ? provider : &llm_, &opts);
  }

  llm::test::ScriptedProvider llm_;
  std::vector<std::string> warnings_;
};

TEST_F(OutputCheckTest, RepairCallFixesTheOutput) {
  AskNode();
  llm_.Answer(R"({"score": "high"})");
  llm_.Answer(R"(Sorry: ```json
{"score": 8}
```)");
  EXPECT_EQ(Json(RunWith(SchemaCheck::kRepair)), R"({"score":8})");

  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The repair call continues the conversation: the answer, then the
  // problems, with the node's model and settings.
  const llm::CompletionRequest& repair = reqs[1];
  EXPECT_EQ(repair.model, "anthropic/claude-x");
  EXPECT_EQ(repair.system, reqs[0].system);
  EXPECT_EQ(repair.caller, "ask");
  ASSERT_EQ(repair.messages.size(), 3u);
  EXPECT_EQ(repair.messages[0].content, "Rate it");
  EXPECT_EQ(repair.messages[1].role, "assistant");
  EXPECT_EQ(repair.messages[1].blocks[0].text, R"({"score": "high"})");
  EXPECT_EQ(repair.messages[2].role, "user");
  EXPECT_EQ(repair.messages[2].content,
            RepairPrompt(Object::FromEntries({{"score", Value::String("high")}}),
                         {"$.score: want number, got string"}));
  EXPECT_THAT(warnings_, IsEmpty());
  // The repair call is traced like every other call of the node.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"flow_start", "node_start:ask", "llm_request:ask",
                                      "llm_response:ask", "llm_request:ask", "llm_response:ask",
                                      "node_done:ask", "flow_done"}));
}

// After the tool loop the repair call keeps the loop's conversation and
// its tools, which the provider needs to read that conversation.
TEST_F(OutputCheckTest, RepairCallAfterTheToolLoopKeepsItsConversation) {
  AskNode(R"({"score": {"type": "number"}})", R"(, "tools": ["echo@1"])");
  llm_.Add(llm::CompletionResponse{
      .tool_calls = {{.id = "c1", .name = "echo__1", .input = R"({"x":1})"}},
      .stop_reason = "tool_use"});
  llm_.Answer(R"({"score": null})");
  llm_.Answer(R"({"score": 1})");
  EXPECT_EQ(Json(RunWith(SchemaCheck::kRepair)), R"({"score":1})");
  std::vector<llm::CompletionRequest> reqs = llm_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(reqs[2].messages.size(), 5u);
  EXPECT_EQ(reqs[2].messages[1].blocks[0].tool_use_id, "c1");
  EXPECT_EQ(reqs[2].messages[3].blocks[0].text, R"({"score": null})");
  ASSERT_EQ(reqs[2].tools.size(), 1u);
}

// What each mode does with an object that breaks the schema: the node's
// output or error, the calls made and the warnings written.
TEST_F(OutputCheckTest, EachModeHandlesAMismatch) {
  struct Case {
    SchemaCheck mode;
    std::vector<std::string> answers;
    std::string want;
    size_t calls;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {SchemaCheck::kRepair,
       {R"({"score": "high"})", R"({"score": true, "why": 1})"},
       R"(error: node "ask": output does not match output_schema: $.score: want number, got )"
       R"(boolean (after a repair call))",
       2,
       {}},
      {SchemaCheck::kRepair,
       {R"({"score": "high"})", "I cannot do better."},
       R"(error: node "ask": output does not match output_schema: $.score: want number, got )"
       R"(string (the repair answer holds no JSON object))",
       2,
       {}},
      {SchemaCheck::kFail,
       {R"({"grade": 3})"},
       R"(error: node "ask": output does not match output_schema: $: missing required key score)",
       1,
       {}},
      {SchemaCheck::kWarn,
       {R"({"score": "high"})"},
       R"({"score":"high"})",
       1,
       {"warning: node \"ask\": output does not match output_schema: $.score: want number, got "
        "string\n"}},
      {SchemaCheck::kOff, {R"({"score": "high"})"}, R"({"score":"high"})", 1, {}},
  };
  AskNode();
  for (const Case& c : cases) {
    llm::test::ScriptedProvider llm;
    for (const std::string& a : c.answers) llm.Answer(a);
    warnings_.clear();
    EXPECT_EQ(Json(RunWith(c.mode, &llm)), c.want);
    EXPECT_EQ(llm.Requests().size(), c.calls) << c.want;
    EXPECT_EQ(warnings_, c.warnings);
  }
}

// The repair call is a model call of the run: metered per node and held to
// the run's budget like the others.
TEST_F(OutputCheckTest, RepairCallCountsAgainstUsageAndBudget) {
  AskNode();
  llm_.Answer(R"({"score": "high"})");
  llm_.Answer(R"({"score": 2})");
  llm::UsageMeter meter(llm_, "anthropic", llm::PriceTable(), llm::Budget{});
  EXPECT_EQ(Json(RunWith(SchemaCheck::kRepair, &meter)), R"({"score":2})");
  const llm::UsageReport report = meter.Report();
  EXPECT_EQ(report.total.model_calls, 2);
  EXPECT_EQ(report.by_node.at("ask").model_calls, 2);
  EXPECT_EQ(report.by_node.at("ask").tokens.output_tokens, 8);

  llm::test::ScriptedProvider llm;
  llm.Answer(R"({"score": "high"})");
  llm::UsageMeter capped(llm, "anthropic", llm::PriceTable(), llm::Budget{.max_model_calls = 1});
  Result<Object> out = RunWith(SchemaCheck::kRepair, &capped);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(llm::kBudgetExceeded)) << out.error().Message();
  EXPECT_THAT(out.error().Message(),
              HasSubstr("output does not match output_schema: $.score: want number, got string; "
                        "the repair call failed: "));
  EXPECT_EQ(llm.Requests().size(), 1u);
}

// A schema that cannot be parsed is found when there is output to check.
TEST_F(OutputCheckTest, SchemaThatDoesNotParse) {
  AskNode(R"({"score": "number"})");
  llm_.Answer(R"({"score": 1})");
  Result<Object> out = RunWith(SchemaCheck::kFail);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            R"(node "ask": cannot check the output: output_schema: $.properties.score: want a )"
            "schema (an object or a boolean), got string");

  llm_.Answer(R"({"score": 1})");
  EXPECT_EQ(Json(RunWith(SchemaCheck::kWarn)), R"({"score":1})");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0],
              ::testing::StartsWith(R"(warning: node "ask": cannot check the output: )"));
}

TEST(SchemaCheckTest, ParsesTheFlagWords) {
  EXPECT_EQ(ParseSchemaCheck("repair"), SchemaCheck::kRepair);
  EXPECT_EQ(ParseSchemaCheck("fail"), SchemaCheck::kFail);
  EXPECT_EQ(ParseSchemaCheck("warn"), SchemaCheck::kWarn);
  EXPECT_EQ(ParseSchemaCheck("off"), SchemaCheck::kOff);
  EXPECT_EQ(ParseSchemaCheck("Off"), std::nullopt);
  EXPECT_EQ(ParseSchemaCheck(""), std::nullopt);
}

// The words the model reads: they travel in recorded cassettes, so they
// change only on purpose.
TEST(SchemaCheckTest, RepairPromptShowsTheObjectAndItsProblems) {
  EXPECT_EQ(RepairPrompt(Object::FromEntries({{"score", Value::String("high")}}),
                         {"$.score: want number, got string", "$: missing required key why"}),
            "Your answer does not match the JSON schema of the output.\n"
            "The object read from your answer:\n"
            "{\"score\":\"high\"}\n"
            "Problems:\n"
            "- $.score: want number, got string\n"
            "- $: missing required key why\n"
            "Reply with the corrected JSON object only, conforming to the schema: no "
            "explanation, no code fences.");
}

}  // namespace
}  // namespace norvale::engine
