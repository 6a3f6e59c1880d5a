/*
 * Tests the schema checker through small inline schemas and the published ones, comparing the
 * exact problem texts. Inline cases go through CheckText, which parses a schema and a document and
 * returns what the check reports. The trace cases feed JSON lines to CheckTraceLines, so they
 * cover the line prefixes and the trace-event schema together. A last group makes sure that the
 * published schemas load and really constrain something.
 */
#include "testing/json_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes only texts that parse, because both results are dereferenced right after the expectations.
std::vector<std::string> CheckText(std::string_view schema, std::string_view doc) {
  Result<JsonSchema> s = JsonSchema::Parse(schema);
  EXPECT_TRUE(s) << s.error().Message();
  Result<Value> v = json::Parse(doc);
  EXPECT_TRUE(v) << v.error().Message();
  return s->Check(*v);
}

// The if/then pair makes tags required only when kind is "x". The "if" itself requires kind, since
// without that a document lacking kind would satisfy it and need tags too.
TEST(JsonSchemaTest, ReportsEachBrokenKeywordWithItsPath) {
  constexpr std::string_view kSchema = R"({
    "type": "object", "required": ["n"], "additionalProperties": false,
    "properties": {
      "n": {"type": "integer", "minimum": 1},
      "tags": {"type": "array", "items": {"enum": ["a", "b"]}},
      "kind": {"$ref": "#/$defs/kind"}
    },
    "allOf": [{"if": {"properties": {"kind": {"const": "x"}}, "required": ["kind"]}, "then": {"required": ["tags"]}}],
    "$defs": {"kind": {"type": ["string", "null"]}}
  })";
  struct Case {
    std::string_view doc;
    std::vector<std::string> want;
  };
  // Apart from the conforming first document, each one breaks a single rule, so exactly one
  // problem is wanted. For example, 1.5 passes the minimum of 1 and fails only on its type, while
  // 0 is an integer and fails only on the minimum.
  const Case cases[] = {
      {R"({"n": 2, "tags": ["a"], "kind": null})", {}},
      {R"({"n": 1.5})", {"$.n: want integer, got number"}},
      {R"({"n": 0})", {"$.n: 0 is below the minimum 1"}},
      {R"({})", {"$: missing required key n"}},
      {R"({"n": 1, "extra": true})", {"$: key extra is not allowed"}},
      {R"({"n": 1, "tags": ["a", "c"]})", {"$.tags[1]: \"c\" is not one of the allowed values"}},
      {R"({"n": 1, "kind": 3})", {"$.kind: want string or null, got integer"}},
      {R"({"n": 1, "kind": "x"})", {"$: missing required key tags"}},
      {R"([1])", {"$: want object, got array"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckText(kSchema, c.doc), c.want) << c.doc;
}

TEST(JsonSchemaTest, CombinatorsCountMatches) {
  // 2.5 is a number but no integer, so one oneOf branch matches; 1 is both, so two match.
  constexpr std::string_view kSchema =
      R"({"oneOf": [{"type": "number"}, {"type": "integer"}], "anyOf": [{"const": 1}, {"const": 2.5}]})";
  EXPECT_THAT(CheckText(kSchema, "2.5"), IsEmpty());
  EXPECT_THAT(CheckText(kSchema, "1"),
              ElementsAre("$: matches more than one of the oneOf schemas, want exactly 1"));
  // 3.5 satisfies oneOf and neither anyOf constant, which gives a branch's own problem followed by
  // the summary for anyOf.
  EXPECT_THAT(CheckText(kSchema, "3.5"), ElementsAre("$: 3.5 is not the value the schema requires",
                                                     "$: matches none of the anyOf schemas"));
}

TEST(JsonSchemaTest, RefusesSchemasItCannotCheck) {
  // In order: a keyword that is not applied, a reference to another document, a property whose
  // schema is a number, and an allOf that is not an array.
  for (std::string_view schema :
       {R"({"unevaluatedProperties": false})", R"({"$ref": "other.json"})",
        R"({"properties": {"a": 3}})", R"({"allOf": {}})"}) {
    EXPECT_FALSE(JsonSchema::Parse(schema)) << schema;
  }
}

TEST(JsonSchemaTest, TraceSchemaHoldsEventsToTheirFields) {
  EXPECT_THAT(
      CheckTraceLines(
          "{\"event\":\"node_done\",\"node\":\"a\",\"type\":\"tool_call\",\"reused\":true,"
          "\"ts\":1}\n"
          "{\"event\":\"llm_request\",\"node\":\"p\",\"model\":\"m\",\"inputs\":{\"messages\":"
          "[{\"role\":\"user\",\"content\":\"hi\"}]},\"ts\":2}\n"),
      IsEmpty());
  // A bad line does not end the check: each of the four is reported under its own number, counted
  // from 1. The last is matched by prefix, as the rest is the parser's wording.
  EXPECT_THAT(CheckTraceLines("{\"event\":\"node_skip\",\"node\":\"a\",\"tool\":\"t@1\",\"ts\":1}\n"
                              "{\"event\":\"no_such_event\",\"ts\":1}\n"
                              "{\"event\":\"map_start\",\"node\":\"m\"}\n"
                              "not json\n"),
              ElementsAre("line 1: $: key tool is not allowed",
                          "line 2: $.event: \"no_such_event\" is not one of the allowed values",
                          "line 3: $: missing required key ts",
                          ::testing::StartsWith("line 4: invalid JSON")));
}

TEST(JsonSchemaTest, PublishedSchemasLoad) {
  // An integer must break each schema, so one that loads but accepts everything fails here too.
  for (std::string_view name : {"trace-event", "meta", "output"}) {
    EXPECT_THAT(PublishedSchema(name).Check(Value::Int(1)), ::testing::Not(IsEmpty())) << name;
  }
}

}  // namespace
}  // namespace norvale::testing
