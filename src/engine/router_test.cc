/*
 * Checks the router from its smallest parts up to a running flow. Tables of conditions go through
 * EvalCondition against one fixed input object, ParseBranches decodes branch lists by way of the
 * bundle's settings parser, and RouterFlowTest runs complete flows and looks at their output and
 * events. Error messages are compared whole, so a change of wording or of the order of checks
 * shows up here.
 */
#include "engine/router.h"

#include <gtest/gtest.h>

#include <variant>

#include "engine/test_fixture.h"
#include "json/json.h"

namespace norvale::engine {
namespace {

// The inputs every operator case reads.
Object CaseInputs() {
  // The keys are chosen in contrasting pairs: the number 5 and the text "5", a null value and an
  // empty string. The key "absent" is left out on purpose of the cases that need a missing field.
  // The euro string has two characters of three bytes each in UTF-8.
  Result<Object> o = json::ParseObject(R"({
    "n": 5, "s": "hello", "five": "5", "nul": null, "arr": [1, "two", 3.0],
    "b": true, "obj": {"k": 1}, "euro": "€€", "empty": ""})");
  EXPECT_TRUE(o);
  // After a failed parse the empty object lets the helper return; the failure is already recorded
  // above.
  return o.value_or(Object());
}

// One row of an operator table. The type held by `want` decides what is checked: a bool expects
// success, a string expects an error. A string literal selects the string alternative, since the
// variant's converting constructor does not turn a pointer into a bool.
struct OpCase {
  std::string field;
  std::string op;
  std::string value;                     // raw JSON text; "" is an absent operand
  std::variant<bool, std::string> want;  // the result, or the whole error message
};

// Evaluates each row against a fresh copy of the shared inputs. The fatal assertions return from
// this helper, so the first row whose success or failure is unexpected ends its table, while a
// wrong value or message lets the next rows run.
void CheckCases(const std::vector<OpCase>& cases) {
  const Object inputs = CaseInputs();
  for (const OpCase& c : cases) {
    const bundle::RouterCondition cond{c.field, c.op, c.value};
    // Labels a failure with the condition it belongs to, as the rows carry no names.
    SCOPED_TRACE(ConditionText(cond));
    Result<bool> got = EvalCondition(&cond, inputs);
    if (const bool* want = std::get_if<bool>(&c.want)) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << "got " << *got;
      EXPECT_EQ(got.error().Message(), std::get<std::string>(c.want));
    }
  }
}

// The parser's message for an absent operand, which operators that need one append to their own
// prefix.
const std::string kEmptyJson = "invalid JSON: empty input";

// A negative index counts from the end, so arr[-1] is 3.0 and greater than 2. An index past the
// end makes the field missing: "exists" says false, while "eq" reports an error. Indexing a string
// finds nothing.
TEST(EvalConditionTest, FieldsMayPickListElements) {
  CheckCases({
      {"arr[0]", "eq", "1", true},
      {"arr[-1]", "gt", "2", true},
      {"arr[1]", "contains", R"("w")", true},
      {"arr[3]", "exists", "", false},
      {"arr[3]", "eq", "1", R"(evalCondition: field "arr[3]" not found)"},
      {"s[0]", "exists", "", false},
  });
}

// Numbers are compared by value, so 5, 5.0 and 5e0 are equal, also inside arrays and objects.
// Comparing with null accepts a missing field as null; with another operand a missing field is an
// error. The last row shows that the operand is parsed before the field is looked up, since its
// message is about the operand.
TEST(EvalConditionTest, EqualityAndNull) {
  CheckCases({
      {"n", "eq", "5", true},
      {"n", "eq", "5.0", true},
      {"n", "eq", "5e0", true},
      {"five", "eq", "5", false},  // a string is never a number
      {"n", "eq", R"("5")", false},
      {"five", "eq", R"("5")", true},
      {"n", "ne", "4", true},
      {"obj", "eq", R"({"k": 1.0})", true},
      {"arr", "eq", R"([1, "two", 3])", true},
      {"arr", "eq", R"([1, "two"])", false},
      {"absent", "eq", "null", true},
      {"nul", "eq", "null", true},
      {"n", "eq", "null", false},
      {"absent", "ne", "null", false},
      {"nul", "ne", "null", false},
      {"n", "ne", "null", true},
      {"nul", "eq", "5", false},
      {"nul", "ne", "5", true},
      {"absent", "eq", "5", R"(evalCondition: field "absent" not found)"},
      {"absent", "ne", "5", R"(evalCondition: field "absent" not found)"},
      {"n", "eq", "", "evalCondition: invalid value for eq: " + kEmptyJson},
      {"absent", "ne", "", "evalCondition: invalid value for ne: " + kEmptyJson},
  });
}

// The value 5 is set against itself to separate the strict operators from the inclusive ones. Null
// is treated differently on the two sides: as an operand it counts as 0, so 5 is greater, but as a
// field it is not numeric and gives an error.
TEST(EvalConditionTest, Ordering) {
  CheckCases({
      {"n", "gt", "4.5", true},
      {"n", "gt", "5", false},
      {"n", "gte", "5", true},
      {"n", "lt", "5", false},
      {"n", "lt", "5.5", true},
      {"n", "lte", "5", true},
      {"n", "gt", "null", true},  // null compares as 0
      {"n", "lt", "null", false},
      {"absent", "gt", "1", R"(evalCondition: field "absent" not found)"},
      {"s", "gt", "1", R"(evalCondition: field "s" is not numeric)"},
      {"five", "gte", "1", R"(evalCondition: field "five" is not numeric)"},
      {"nul", "lt", "1", R"(evalCondition: field "nul" is not numeric)"},
      {"b", "lte", "1", R"(evalCondition: field "b" is not numeric)"},
      // The field is checked before the operand.
      {"s", "gt", "", R"(evalCondition: field "s" is not numeric)"},
      {"n", "gt", R"("3")",
       "evalCondition: invalid numeric value for gt: cannot decode string as number"},
      {"n", "lte", "true",
       "evalCondition: invalid numeric value for lte: cannot decode boolean as number"},
      {"n", "gte", "", "evalCondition: invalid numeric value for gte: " + kEmptyJson},
  });
}

// For a string "contains" looks for a substring, and the empty string is found in any string. For
// an array it looks for an equal element, so 3 matches 3.0 but "3" does not. "in" swaps the roles:
// the operand must be an array, or null for an empty one, and the field is searched for in it.
TEST(EvalConditionTest, ContainsAndIn) {
  CheckCases({
      {"s", "contains", R"("ell")", true},
      {"s", "contains", R"("xyz")", false},
      {"s", "contains", R"("")", true},
      {"empty", "contains", R"("")", true},
      {"arr", "contains", "3", true},  // the element 3.0
      {"arr", "contains", R"("two")", true},
      {"arr", "contains", R"("3")", false},
      {"s", "contains", "1", R"(contains: field "s" is a string but value is not)"},
      {"n", "contains", "1", R"(contains: field "n" is neither string nor array, got number)"},
      {"nul", "contains", "1", R"(contains: field "nul" is neither string nor array, got null)"},
      {"obj", "contains", R"("k")",
       R"(contains: field "obj" is neither string nor array, got object)"},
      {"absent", "contains", "1", R"(evalCondition: field "absent" not found)"},
      {"s", "contains", "", "evalCondition: invalid value for contains: " + kEmptyJson},
      {"n", "in", "[1, 5]", true},
      {"n", "in", "[1, 2]", false},
      {"five", "in", "[5]", false},
      {"s", "in", R"(["a", "hello"])", true},
      {"nul", "in", "[null]", true},
      {"n", "in", "null", false},  // null is an empty list
      {"n", "in", "[]", false},
      {"n", "in", "5", "in: value must be a JSON array: cannot decode number as array"},
      {"n", "in", R"({"a": 5})", "in: value must be a JSON array: cannot decode object as array"},
      {"n", "in", "", "in: value must be a JSON array: " + kEmptyJson},
      {"absent", "in", "[1]", R"(evalCondition: field "absent" not found)"},
  });
}

// A null field does not exist, but an empty string does. The operand has to be left out or null;
// the last row shows that this is checked before the field, as a missing field would otherwise
// give false.
TEST(EvalConditionTest, Exists) {
  CheckCases({
      {"n", "exists", "", true},
      {"n", "exists", "null", true},
      {"empty", "exists", "", true},
      {"nul", "exists", "", false},
      {"absent", "exists", "", false},
      {"n", "exists", "true", R"(exists: unexpected value for field "n")"},
      {"absent", "exists", R"("n")", R"(exists: unexpected value for field "absent")"},
  });
}

TEST(EvalConditionTest, Lengths) {
  CheckCases({
      {"arr", "length_eq", "3", true},
      {"arr", "length_ne", "3", false},
      {"arr", "length_gt", "2.9", true},  // truncates to 2
      {"arr", "length_gt", "3", false},
      {"arr", "length_gte", "3.99", true},
      {"arr", "length_lt", "4", true},
      {"arr", "length_lte", "2.5", false},
      {"arr", "length_gt", "-0.5", true},   // truncates to 0
      {"arr", "length_lt", "1e300", true},  // far beyond any integer type
      {"euro", "length_eq", "6", true},     // bytes, not characters
      {"s", "length_gte", "5", true},
      {"empty", "length_eq", "null", true},  // null counts as 0
      {"arr", "length_eq", "null", false},
      {"nul", "length_eq", "1", R"(length_*: field "nul" is nil)"},
      {"nul", "length_eq", R"("x")", R"(length_*: field "nul" is nil)"},
      {"n", "length_gt", "1", R"(length_*: field "n" is neither array nor string, got number)"},
      {"obj", "length_eq", "1", R"(length_*: field "obj" is neither array nor string, got object)"},
      {"absent", "length_eq", "1", R"(evalCondition: field "absent" not found)"},
      {"arr", "length_eq", R"("3")",
       "evalCondition: invalid numeric value for length_eq: cannot decode string as number"},
      {"s", "length_lt", "", "evalCondition: invalid numeric value for length_lt: " + kEmptyJson},
  });
}

// These conditions fail on their own shape, whatever the inputs hold: no condition at all, an
// empty field name, and an operator that is not known.
TEST(EvalConditionTest, MalformedConditions) {
  const Object inputs = CaseInputs();
  Result<bool> r = EvalCondition(nullptr, inputs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "evalCondition: nil condition");
  const bundle::RouterCondition no_field{"", "eq", "1"};
  r = EvalCondition(&no_field, inputs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "evalCondition: field name is empty");
  // The field exists and the operand is valid JSON, so only the operator can be at fault.
  const bundle::RouterCondition unknown{"n", "between", "[1, 2]"};
  r = EvalCondition(&unknown, inputs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(evalCondition: unknown operator "between")");
}

// A number made from an integer equals one made from a double. Null equals null but not false, and
// ToFloat64 converts neither null, booleans nor numeric text.
TEST(RouterHelpersTest, NumericAwareEqAndToFloat64) {
  EXPECT_TRUE(NumericAwareEq(Value::Number(5), Value::Int(5)));
  EXPECT_FALSE(NumericAwareEq(Value::Number(5), Value::String("5")));
  EXPECT_TRUE(NumericAwareEq(Value(), Value()));
  EXPECT_FALSE(NumericAwareEq(Value(), Value::Bool(false)));
  EXPECT_EQ(ToFloat64(Value::Number(2.5)), 2.5);
  EXPECT_EQ(ToFloat64(Value::Int(7)), 7.0);
  EXPECT_EQ(ToFloat64(Value::String("2.5")), std::nullopt);
  EXPECT_EQ(ToFloat64(Value::Bool(true)), std::nullopt);
  EXPECT_EQ(ToFloat64(Value()), std::nullopt);
}

// The operand is shown as its raw JSON text, so quotes and inner spaces stay as written. "exists"
// drops the operand, which is why a left out one and a null one read the same.
TEST(ConditionTest, StringShowsTheOperandAsWritten) {
  EXPECT_EQ(ConditionText({"score", "gt", "0.5"}), "score gt 0.5");
  EXPECT_EQ(ConditionText({"name", "eq", R"("x")"}), R"(name eq "x")");
  EXPECT_EQ(ConditionText({"tags", "in", R"([ 1,2 ])"}), "tags in [ 1,2 ]");
  EXPECT_EQ(ConditionText({"score", "gt", ""}), "score gt ");
  EXPECT_EQ(ConditionText({"ready", "exists", ""}), "ready exists");
  EXPECT_EQ(ConditionText({"ready", "exists", "null"}), "ready exists");
}

// The branches of a router node with `config`, parsed as the bundle parses
// them.
Result<std::vector<bundle::RouterBranch>> ParseBranches(bundle::RawMap config) {
  bundle::Node node;
  node.type = "router";
  node.config = std::move(config);
  // Empty arguments are enough here, as these configs name no prompt file.
  Result<bundle::NodeSettings> settings = bundle::ParseNodeSettings(node, "", bundle::Bundle());
  if (!settings) return std::unexpected(settings.error());
  // Holds for a node of type "router" only; std::get throws for any other alternative.
  return std::get<bundle::RouterSettings>(*settings).branches;
}

// Member names are matched without regard to letter case. The operand keeps its source text, so
// 0.50 is not shortened to 0.5, and a missing one becomes "". A null "when" counts as not given,
// which lets the default branch carry one.
TEST(ParseBranchesTest, DecodesBranchesInOrder) {
  Result<std::vector<bundle::RouterBranch>> b = ParseBranches(
      {{"branches", R"([{"GOTO": "hi", "When": {"FIELD": "score", "Op": "gt", "VALUE": 0.50}},
                         {"when": {"field": "tag", "op": "exists"}, "goto": "t"},
                         {"default": true, "goto": "lo", "when": null}])"}});
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[0].goto_target, "hi");
  ASSERT_TRUE((*b)[0].when);
  EXPECT_EQ(ConditionText(*(*b)[0].when), "score gt 0.50");
  EXPECT_EQ((*b)[1].when->value, "");
  EXPECT_FALSE((*b)[1].is_default);
  EXPECT_TRUE((*b)[2].is_default);
  EXPECT_FALSE((*b)[2].when);

  // An empty list is accepted by the parser; it becomes an error only when the router runs and
  // finds no branch to take.
  for (std::string empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    b = ParseBranches({{"branches", empty}});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_TRUE(b->empty());
  }
}

// The first rows fail while the JSON is decoded, the later ones in the checks that follow and name
// the branch by its index. A null element decodes to an empty branch, so it is reported for its
// missing goto.
TEST(ParseBranchesTest, Errors) {
  struct Case {
    std::string branches;  // "": no key at all
    std::string want;
  };
  // A valid condition, so the row that uses it fails only for combining it with a default.
  const std::string cond = R"({"field": "x", "op": "eq", "value": 1})";
  const Case cases[] = {
      {"", "router: config missing 'branches'"},
      {"3", "router: invalid 'branches': cannot decode number as array"},
      {R"(["a"])", "router: invalid 'branches': cannot decode string as object"},
      {R"([{"goto": 1}])",
       R"(router: invalid 'branches': field "goto": cannot decode number as string)"},
      {R"([{"goto": "a", "when": "x"}])",
       R"(router: invalid 'branches': field "when": cannot decode string as object)"},
      {R"([{"goto": "a", "when": {"op": 2}}])",
       R"(router: invalid 'branches': field "when": field "op": cannot decode number as string)"},
      {R"([{"default": true}])", "router: branch[0]: goto must not be empty"},
      {"[null]", "router: branch[0]: goto must not be empty"},
      {R"([{"default": true, "goto": "a"}, {"default": true, "goto": "b", "when": )" + cond + "}]",
       "router: branch[1]: cannot have both default:true and a when condition"},
      {R"([{"goto": "a"}])", "router: branch[0]: non-default branch must have a when condition"},
      {R"([{"goto": "a", "when": null}])",
       "router: branch[0]: non-default branch must have a when condition"},
      {R"([{"goto": "a", "when": {"field": "x", "op": "bogus"}}])",
       R"(router: branch[0]: unknown operator "bogus")"},
      {R"([{"goto": "a", "when": {}}])", R"(router: branch[0]: unknown operator "")"},
      // Decoding covers every branch before the checks run.
      {R"([{"goto": ""}, {"goto": 5}])",
       R"(router: invalid 'branches': field "goto": cannot decode number as string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branches);
    bundle::RawMap config;
    // Leaving the key out differs from an empty list, which would parse.
    if (!c.branches.empty()) config["branches"] = c.branches;
    Result<std::vector<bundle::RouterBranch>> b = ParseBranches(config);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.want);
  }
}

// A flow main@1: router r (input score, and decision when asked, from the
// flow inputs; the given branches), then hi or lo (echo nodes), with an edge r -> lo
// that the router's choice overrides.
class RouterFlowTest : public BundleTest {
 protected:
  // Writes the router, its targets and the flow. The branches are pasted in as JSON text, so a
  // test can also pass lists that the settings check refuses.
  void Build(std::string_view branches, bool with_decision = false) {
    const std::string decision = with_decision ? R"(, "decision": {"from": "$.inputs.d"})" : "";
    Node("r@1", R"({"type": "router",
      "inputs": {"score": {"from": "$.inputs.score"})" +
                    decision + R"(},
      "config": {"branches": )" +
                    std::string(branches) + "}}");
    // Both targets echo the score, so "took" gives its value on either route. Which route was
    // taken is seen from "lo", which is null when that node did not run.
    EchoNode("hi@1", "$.inputs.score");
    EchoNode("lo@1", "$.inputs.score");
    Flow("main@1", R"({"entry": "r",
      "nodes": {"r": "r@1", "hi": "hi@1", "lo": "lo@1"},
      "edges": [{"from": "r", "to": "lo"}],
      "outputs": {"route": {"from": "$.r.output"}, "took": {"from_any": ["$.hi.output.x", "$.lo.output.x"]},
                  "lo": {"from": "$.lo.output"}}})");
  }

  // `d` feeds the decision input of a flow built with `with_decision`; without it the flow input
  // is not set at all.
  Result<Object> RunWith(double score, std::optional<std::string> d = std::nullopt) {
    Object inputs;
    inputs.Set("score", Value::Number(score));
    if (d) inputs.Set("d", Value::String(*d));
    return Run(std::move(inputs));
  }
};

// A score of exactly 0.5 goes to lo, because "gt" is strict.
constexpr std::string_view kHiOrLo =
    R"([{"when": {"field": "score", "op": "gt", "value": 0.5}, "goto": "hi"},
        {"default": true, "goto": "lo"}])";

// The score 0.9 is above 0.5, so the first branch wins and hi runs.
TEST_F(RouterFlowTest, ConditionBranchRoutesAndIsTraced) {
  Build(kHiOrLo);
  Result<Object> out = RunWith(0.9);
  // The stored output has no "_goto"; lo never ran although r has an edge to it.
  EXPECT_EQ(Json(out), R"({"lo":null,"route":{},"took":"0.9"})");
  EXPECT_EQ(
      EventsNamed("router_branch"),
      std::vector<std::string>{
          R"({"chosen_target":"hi","condition":"score gt 0.5","event":"router_branch","node":"r"})"});
  // The branch event falls between the start and the end of r, and no event of lo appears.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"flow_start", "node_start:r", "router_branch:r",
                                                    "node_done:r", "node_start:hi", "tool_start:hi",
                                                    "tool_done:hi", "node_done:hi", "flow_done"}));
}

// The score 0.1 fails the condition and falls through to the default. The event then has no
// "condition" key, rather than an empty one.
TEST_F(RouterFlowTest, DefaultBranchHasNoCondition) {
  Build(kHiOrLo);
  EXPECT_EQ(Json(RunWith(0.1)), R"({"lo":{"x":"0.1"},"route":{},"took":"0.1"})");
  EXPECT_EQ(
      EventsNamed("router_branch"),
      std::vector<std::string>{R"({"chosen_target":"lo","event":"router_branch","node":"r"})"});
}

// The score 0.9 would satisfy the second branch, but branches are tried in order and the default
// stands first, so lo runs.
TEST_F(RouterFlowTest, DefaultWinsTheMomentItIsReached) {
  Build(R"([{"default": true, "goto": "lo"},
            {"when": {"field": "score", "op": "gt", "value": 0.5}, "goto": "hi"}])");
  EXPECT_EQ(Json(RunWith(0.9)), R"({"lo":{"x":"0.9"},"route":{},"took":"0.9"})");
}

// The stored output keeps "decision" but not the score: other inputs are not copied. No
// classification takes place here, so a plain input of that name is enough.
TEST_F(RouterFlowTest, DecisionInputIsKeptInTheOutput) {
  Build(kHiOrLo, true);
  EXPECT_EQ(Json(RunWith(0.9, "yes")), R"({"lo":null,"route":{"decision":"yes"},"took":"0.9"})");
}

// Errors that end the router without a choice. The flow reports each with the name of the node in
// front.
TEST_F(RouterFlowTest, Failures) {
  struct Case {
    std::string branches;
    std::string want;
  };
  // With a score of 0.9 the "lt 0" condition is evaluated without error and is false, so that case
  // ends like the empty list. The last case is a settings error, which also surfaces as an error
  // of node r when the flow runs.
  const Case cases[] = {
      // An evaluation error ends the node even though a default follows.
      {R"([{"when": {"field": "score", "op": "gt", "value": "x"}, "goto": "hi"},
           {"default": true, "goto": "lo"}])",
       R"(node "r": evalCondition: invalid numeric value for gt: cannot decode string as number)"},
      {"[]", R"(node "r": router: no branch matched and no default branch set)"},
      {R"([{"when": {"field": "score", "op": "lt", "value": 0}, "goto": "hi"}])",
       R"(node "r": router: no branch matched and no default branch set)"},
      {R"([{"goto": "hi"}])",
       R"(node "r": router: branch[0]: non-default branch must have a when condition)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branches);
    // Each case writes the same nodes and flow again with its own branches.
    Build(c.branches);
    EXPECT_EQ(Json(RunWith(0.9)), "error: " + c.want);
  }
  // A branch is traced only once it has been chosen, so none of these runs leaves an event.
  EXPECT_TRUE(EventsNamed("router_branch").empty());
}

}  // namespace
}  // namespace norvale::engine
