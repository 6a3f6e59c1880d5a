/*
 * Checks the classification step at three levels: ExtractJson on plain strings, ExecuteLlmDecision
 * against a scripted provider, and a whole flow whose router branches on the model's answer. Each
 * test queues the provider's replies before it runs the code, then inspects the result, the
 * recorded requests and the traced events. Expected values are compared as encoded JSON text, so
 * one string covers a whole object.
 */
#include "engine/router_llm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/quote.h"
#include "engine/test_fixture.h"
#include "json/json.h"
#include "llm/scripted_provider_test_support.h"
#include "testing/temp_dir.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

using llm::test::ScriptedProvider;

// Expected texts list object keys alphabetically, not in the order the code sets them. A value
// that cannot be encoded gives a marker text, so the comparison fails with something readable.
std::string Json(const Value& v) { return json::Encode(v).value_or("<unencodable>"); }

// Covers each way out of ExtractJson: text that starts with a brace after trimming, a tagged
// fence, a bare fence, a fence that is never closed, and text with no fence at all. The row with
// both fence kinds expects {"y":2}, which shows that the tagged fence wins although the bare one
// comes first.
TEST(ExtractJSONTest, Table) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"  {\"decision\":\"a\"}\n", R"({"decision":"a"})"},
      {"```json\n{\"decision\":\"a\"}\n```", R"({"decision":"a"})"},
      {"Sure:\n```\n{\"decision\":\"b\"}\n```\nbye", R"({"decision":"b"})"},
      {"```json {\"x\":1}", R"({"x":1})"},
      {"``` first ``` then ```json {\"y\":2} ```", R"({"y":2})"},
      {"  plain words  ", "plain words"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractJson(c.text), c.want);
  }
}

// Runs ExecuteLlmDecision without a flow around it, with settings parsed from JSON text, a
// scripted provider and a tracer that writes to a string.
class DecisionTest : public ::testing::Test {
 protected:
  // A settings error comes back from here before the provider is involved, so tests can check
  // parse errors and call errors through the same helper.
  Result<LLMDecision> Decide(std::string_view config, const Object& inputs = {}) {
    // Settings as the bundle parses them, the prompt file read from dir_.
    Result<bundle::DecideWithSettings> settings = bundle::ParseDecideWith(config, dir_.Path());
    if (!settings) return std::unexpected(settings.error());
    return ExecuteLlmDecision(ctx_, "route", *settings, inputs, &provider_);
  }

  // Returns the traced events, one encoded object per line. Only text ended by a newline counts as
  // a line. The timestamp and the duration are removed because they differ from run to run.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = sink_.Text();
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      Result<Object> e = json::ParseObject(text.substr(start, end - start));
      // EXPECT is used since ASSERT cannot return from a function that has a result; the check
      // below skips the bad line instead.
      EXPECT_TRUE(e);
      if (!e) continue;
      e->Erase("ts");
      e->Erase("duration_ms");
      lines.push_back(Json(Value::FromObject(*e)));
    }
    return lines;
  }

  testing::TempDir dir_;
  ScriptedProvider provider_;
  // The order of these three members matters: the tracer takes the address of the sink and the
  // context the address of the tracer, and members are initialized in the order they are declared.
  trace::StringSink sink_;
  trace::Tracer tracer_{&sink_, nullptr};
  RunContext ctx_ = RunContext().WithTracer(&tracer_);
};

// The scripted reply is fenced, spells the key "Decision" and carries an extra "why" member, and
// must still give "billing". The rest pins the request and the two events.
TEST_F(DecisionTest, ClassifiesIntoAChoice) {
  provider_.Answer("```json\n{\"Decision\": \"billing\", \"why\": \"money\"}\n```");
  Result<LLMDecision> got = Decide(R"({"model": "openai/gpt-4o", "prompt": "Classify: {{ text }}",
                 "choices": ["billing", "tech"]})",
                                   Object::FromEntries({{"text", Value::String("refund please")}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->decision, "billing");
  EXPECT_EQ(got->model, "openai/gpt-4o");

  std::vector<llm::CompletionRequest> reqs = provider_.Requests();
  // Stops the test here, since reqs[0] below needs an element.
  ASSERT_EQ(reqs.size(), 1u);
  const llm::CompletionRequest& req = reqs[0];
  EXPECT_EQ(req.model, "openai/gpt-4o");
  // The config gives no max_tokens, which parses to a value that leads to the default limit.
  EXPECT_EQ(req.max_tokens, 8192);
  EXPECT_EQ(req.system,
            "You are a classification assistant. Respond ONLY with valid JSON matching the "
            "requested schema. Do not include any explanation, preamble, or markdown formatting.");
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, "user");
  EXPECT_EQ(req.messages[0].content, "Classify: refund please");
  EXPECT_EQ(req.temperature, 0.0);
  // Settings left out of the config stay unset in the request rather than becoming zero or empty.
  EXPECT_FALSE(req.thinking_budget);
  EXPECT_FALSE(req.reasoning_effort);
  ASSERT_TRUE(req.output_schema);
  EXPECT_EQ(Json(Value::FromObject(*req.output_schema)),
            R"({"properties":{"decision":{"enum":["billing","tech"],"type":"string"}},)"
            R"("required":["decision"],"type":"object"})");
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.builtin_tools.empty());

  // The request event comes first and shows the messages, system text and temperature, but not the
  // output schema. The response event holds the raw reply with its fence; its token counts are the
  // ones the scripted provider reports.
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                R"({"event":"llm_request","inputs":{"messages":[{"content":"Classify: refund )"
                R"(please","role":"user"}],"system":"You are a classification assistant. )"
                R"(Respond ONLY with valid JSON matching the requested schema. Do not include )"
                R"(any explanation, preamble, or markdown formatting.","temperature":0},)"
                R"("model":"openai/gpt-4o","node":"route"})",
                R"({"event":"llm_response","input_tokens":30,"model":"openai/gpt-4o",)"
                R"("node":"route","output":{"text":"```json\n{\"Decision\": \"billing\", )"
                R"(\"why\": \"money\"}\n```"},"output_tokens":4})"}));
}

// Uses the optional settings and an image input together. The prompt starts with "./", so its text
// is read from the file written here and then rendered with the inputs.
TEST_F(DecisionTest, PromptFileSettingsAndFiles) {
  dir_.Write("classify.txt", "Which team handles {{ text }}?");
  provider_.Answer(R"( {"decision":"tech"} )");
  Result<LLMDecision> got = Decide(
      R"({"model": "m", "prompt": "./classify.txt", "choices": ["billing", "tech"],
          "max_tokens": 64, "thinking_budget": 0, "reasoning_effort": "high"})",
      Object::FromEntries(
          {{"text", Value::String("a crash")},
           {"shot", Value::Image(ToolImageOutput{MakeBytes("png"), "image/png"})}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->decision, "tech");
  // This is a copy, so the reference to its blocks stays valid through later calls.
  const llm::CompletionRequest req = provider_.Requests()[0];
  EXPECT_EQ(req.max_tokens, 64);
  // A budget of 0 is a value that was set, unlike the null one further down, which leaves the
  // field empty.
  EXPECT_EQ(req.thinking_budget, 0);
  EXPECT_EQ(req.reasoning_effort, "high");
  const std::vector<llm::ContentBlock>& blocks = req.messages[0].blocks;
  // The image input is not named in the prompt and still travels as a block after the rendered
  // text.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "text");
  EXPECT_EQ(blocks[0].text, "Which team handles a crash?");
  EXPECT_EQ(blocks[1].type, "image");
  EXPECT_EQ(blocks[1].DataView(), "png");

  // Null optional settings are not set; a prompt without "./" is the text.
  provider_.Answer(R"({"decision":"tech"})");
  got = Decide(R"({"model": "m", "prompt": "classify.txt", "choices": ["tech"],
                   "thinking_budget": null, "reasoning_effort": null})");
  ASSERT_TRUE(got) << got.error().Message();
  // A file of this name exists in the directory, but its content is not used. Index 1 is the
  // second call, as the provider keeps the earlier request.
  EXPECT_EQ(provider_.Requests()[1].messages[0].content, "classify.txt");
  EXPECT_FALSE(provider_.Requests()[1].thinking_budget);
  EXPECT_FALSE(provider_.Requests()[1].reasoning_effort);
}

// The cases follow the order of the work: parsing the settings, reading the prompt file,
// rendering, the call, decoding the reply and checking the choice.
TEST_F(DecisionTest, Errors) {
  const std::string missing = dir_.Path("gone.txt");
  // Taken from the parser itself, so the case checks how the message is wrapped and not how the
  // parser words it.
  const std::string bad_json = json::ParseTree("not json").error().Message();
  struct Case {
    std::string config;
    std::optional<std::string> reply;  // the model's answer; "": the call fails; none: no call
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[]", std::nullopt, "invalid decide_with config: cannot decode array as object"},
      {R"({"model": 1})", std::nullopt,
       R"(invalid decide_with config: field "model": cannot decode number as string)"},
      {R"({"model": "m", "prompt": "p", "choices": ["a"], "max_tokens": 1.5})", std::nullopt,
       R"(invalid decide_with config: field "max_tokens": cannot decode number 1.5 as integer)"},
      {"null", std::nullopt, "decide_with.model is required"},
      {R"({"model": "m"})", std::nullopt, "decide_with.prompt is required"},
      {R"({"model": "m", "prompt": "p", "choices": []})", std::nullopt,
       "decide_with.choices must not be empty"},
      {R"({"model": "m", "prompt": "p", "choices": ["a"], "reasoning_effort": "Low",
           "thinking_budget": -1})",
       std::nullopt,
       R"(decide_with.reasoning_effort must be "low", "medium", or "high", got "Low")"},
      {R"({"model": "m", "prompt": "p", "choices": ["a"], "thinking_budget": -1})", std::nullopt,
       "decide_with.thinking_budget must be >= 0, got -1"},
      {R"({"model": "m", "prompt": "./gone.txt", "choices": ["a"]})", std::nullopt,
       "reading prompt file " + Quote(missing) + ": open " + missing +
           ": no such file or directory"},
      {R"({"model": "m", "prompt": "{{ nope }}", "choices": ["a"]})", std::nullopt,
       "rendering classify prompt: template placeholder {{ nope }} has no corresponding input"},
      {R"({"model": "m", "prompt": "p", "choices": ["a"]})", "",
       "LLM call failed: gemini: API call failed: boom"},
      {R"({"model": "m", "prompt": "p", "choices": ["a"]})", "not json",
       "parsing LLM response: " + bad_json + "; content: not json"},
      {R"({"model": "m", "prompt": "p", "choices": ["a"]})", R"({"decision": 3})",
       R"(parsing LLM response: field "decision": cannot decode number as string; content: )"
       R"({"decision": 3})"},
      {R"({"model": "m", "prompt": "p", "choices": ["billing", "tech"]})",
       R"({"decision": "Billing"})",
       R"(LLM returned "Billing" which is not in choices [billing tech])"},
      {R"({"model": "m", "prompt": "p", "choices": ["billing", "tech"]})", R"({"other": 1})",
       R"(LLM returned "" which is not in choices [billing tech])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The provider is shared by all cases, so calls are counted as a difference.
    size_t calls = provider_.Requests().size();
    // An empty reply queues a failure and any other text queues an answer; a case without a reply
    // queues nothing.
    if (c.reply && c.reply->empty()) provider_.Add(Fail("gemini: API call failed: boom"));
    if (c.reply && !c.reply->empty()) provider_.Answer(*c.reply);
    Result<LLMDecision> got = Decide(c.config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // Settings and rendering errors must not reach the provider; the later errors must cost
    // exactly one call.
    EXPECT_EQ(provider_.Requests().size(), calls + (c.reply ? 1 : 0));
  }

  Result<bundle::DecideWithSettings> settings =
      bundle::ParseDecideWith(R"({"model": "m", "prompt": "p", "choices": ["a"]})", "");
  ASSERT_TRUE(settings);
  // Settings are parsed directly here because Decide always passes a provider.
  Result<LLMDecision> got = ExecuteLlmDecision(ctx_, "route", *settings, {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "LLM call failed: no LLM provider configured");
}

// Runs a full flow in which the router classifies first and its branches test the result as the
// input "decision".
class RouterDecisionFlowTest : public BundleTest {
 protected:
  RouterDecisionFlowTest() {
    // Routes the flow's model calls to the scripted provider below.
    provider_ = &llm_;
    Node("r@1", R"({"type": "router",
        "inputs": {"text": {"from": "$.inputs.text"}},
        "config": {
          "decide_with": {"model": "anthropic/claude-x", "prompt": "./route.prompt",
                          "choices": ["billing", "tech"]},
          "branches": [{"when": {"field": "decision", "op": "eq", "value": "tech"}, "goto": "t"},
                       {"default": true, "goto": "b"}]}})");
    // The "./" path in the config of r@1 is resolved against the node's own directory, so the file
    // has to be written there.
    dir_.Write("nodes/r/1/route.prompt", "Route: {{ text }}");
    // Both targets echo the same decision, so "routed" alone does not tell which one ran; the
    // event list does.
    EchoNode("t@1", "$.r.output.decision");
    EchoNode("b@1", "$.r.output.decision");
    // There are no edges, so only the router's choice leads on from r.
    Flow("main@1", R"({"entry": "r", "nodes": {"r": "r@1", "t": "t@1", "b": "b@1"},
        "edges": [], "outputs": {"routed": {"from_any": ["$.t.output.x", "$.b.output.x"]},
                                 "decision": {"from": "$.r.output.decision"}}})");
  }

  ScriptedProvider llm_;
};

// "tech" satisfies the first branch, so t runs and b does not.
TEST_F(RouterDecisionFlowTest, DecisionRoutesTheFlow) {
  llm_.Answer(R"({"decision": "tech"})");
  Result<Object> out = Run(Object::FromEntries({{"text", Value::String("it crashed")}}));
  EXPECT_EQ(Json(out), R"({"decision":"tech","routed":"tech"})");
  EXPECT_EQ(llm_.Requests()[0].messages[0].content, "Route: it crashed");
  EXPECT_EQ(EventsNamed("router_llm_decision"),
            (std::vector<std::string>{R"({"chosen_target":"tech","event":"router_llm_decision",)"
                                      R"("model":"anthropic/claude-x","node":"r"})"}));
  // The model events, the decision and the branch all fall between the start and the end of r, in
  // that order.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"flow_start", "node_start:r", "llm_request:r",
                                      "llm_response:r", "router_llm_decision:r", "router_branch:r",
                                      "node_done:r", "node_start:t", "tool_start:t", "tool_done:t",
                                      "node_done:t", "flow_done"}));
}

// "sales" is not a choice. The node fails although a default branch exists, because the branches
// are not walked after a failed classification.
TEST_F(RouterDecisionFlowTest, FailureIsPrefixed) {
  llm_.Answer(R"({"decision": "sales"})");
  Result<Object> out = Run(Object::FromEntries({{"text", Value::String("x")}}));
  EXPECT_EQ(Json(out),
            R"(error: node "r": router: decide_with: LLM returned "sales" which is not in )"
            R"(choices [billing tech])");
  EXPECT_TRUE(EventsNamed("router_llm_decision").empty());
}

}  // namespace
}  // namespace norvale::engine
