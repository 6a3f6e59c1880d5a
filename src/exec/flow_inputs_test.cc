#include "exec/flow_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace norvale::exec {
namespace {

Value MustParse(std::string_view text) {
  Result<Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

Object Inputs(std::string_view json) { return MustParse(json).AsObject(); }

// A flow declaring question (required string of at least 3 characters),
// n (an integer from 1, by its schema alone, default 3) and tone (a type).
bundle::Flow Declared() {
  bundle::Flow flow;
  flow.inputs["question"] = {.schema = MustParse(R"({"type":"string","minLength":3})"),
                             .required = true};
  flow.inputs["n"] = {.schema = MustParse(R"({"type":"integer","minimum":1})"),
                      .default_value = Value::Number(3)};
  flow.inputs["tone"] = {.type = "string"};
  return flow;
}

std::vector<std::string> Texts(const std::vector<InputProblem>& problems, bool errors) {
  std::vector<std::string> texts;
  for (const InputProblem& p : problems) {
    if (p.error == errors) texts.push_back(p.text);
  }
  return texts;
}

TEST(CheckFlowInputsTest, NamesTheInputAndTheRule) {
  struct Case {
    std::string inputs;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {R"({"question":"why?"})", {}},
      // Given on the command line as text, converted as the run converts.
      {R"({"question":"why?","n":"4"})", {}},
      {R"({})", {"input \"question\": required, not given"}},
      {R"({"questoin":"why?"})",
       {"input \"questoin\": not declared by the flow (did you mean \"question\"?)",
        "input \"question\": required, not given"}},
      {R"({"question":"why?","n":"many"})", {"input \"n\": $: want integer, got string"}},
      {R"({"question":"no","n":0})",
       {"input \"n\": $: 0 is below the minimum 1",
        "input \"question\": $: want at least 3 characters, got 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs);
    EXPECT_EQ(Texts(CheckFlowInputs(Declared(), Inputs(c.inputs)), true), c.errors);
  }
}

// A flow that declares only types, as every flow did before declarations,
// is warned of an input it does not name, never refused; one that declares
// no inputs hears nothing.
TEST(CheckFlowInputsTest, FlowsOfTypesOnlyAreWarnedNotRefused) {
  bundle::Flow typed;
  typed.inputs["question"] = {.type = "string"};
  std::vector<InputProblem> problems = CheckFlowInputs(typed, Inputs(R"({"questoin":"x"})"));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_FALSE(problems[0].error);
  EXPECT_EQ(problems[0].text,
            "input \"questoin\": not declared by the flow (did you mean \"question\"?)");
  EXPECT_TRUE(CheckFlowInputs(bundle::Flow{}, Inputs(R"({"anything":1})")).empty());
}

TEST(CheckFlowInputsTest, DefaultsFillOnlyWhatIsMissing) {
  Object inputs = Inputs(R"({"question":"why?"})");
  ApplyInputDefaults(inputs, Declared());
  EXPECT_EQ(inputs.Get("n"), Value::Number(3));
  Object given = Inputs(R"({"n":7})");
  ApplyInputDefaults(given, Declared());
  EXPECT_EQ(given.Get("n"), Value::Number(7));
  EXPECT_FALSE(given.Contains("tone"));
}

TEST(CheckFlowInputsTest, ASchemaThatDoesNotParseIsAnError) {
  bundle::Flow flow;
  flow.inputs["x"] = {
      .schema = MustParse(R"({"type":"object","properties":{"a":{"$ref":"#/nowhere"}}})")};
  std::vector<InputProblem> problems = CheckFlowInputs(flow, Inputs(R"({"x":{}})"));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].text.starts_with("input \"x\": its schema does not parse: "))
      << problems[0].text;
}

}  // namespace
}  // namespace norvale::exec
