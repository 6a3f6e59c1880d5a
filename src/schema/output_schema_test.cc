/*
 * Checks how output_schema members become a schema document, how the parsed schema judges an
 * output object, and how errors are worded. The shape cases compare encoded JSON text, while the
 * other tests go through ParseOutputSchema and compare whole messages, so a change of wording in
 * the schema checker fails them too.
 */
#include "schema/output_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::schema {
namespace {

using Members = std::map<std::string, std::string, std::less<>>;

// Failures become text as well, so a mismatch in the table shows the cause instead of
// dereferencing an empty result.
std::string DocumentOf(const Members& members) {
  Result<Value> doc = OutputSchemaDocument(members);
  if (!doc) return "error: " + doc.error().Message();
  return json::Encode(*doc).value_or("?");
}

// Which of the two shapes a node's output_schema is read as.
TEST(OutputSchemaTest, ReadsAWholeSchemaOrAMapOfKeysToSchemas) {
  struct Case {
    std::string_view about;
    Members members;
    std::string_view want;
  };
  // The expected texts list object keys alphabetically, although the code sets "type" first when
  // it wraps a map.
  const Case cases[] = {
      {"keys to schemas, all required",
       {{"score", R"({"type": "number"})"}, {"city", R"({"type": "string"})"}},
       R"({"properties":{"city":{"type":"string"},"score":{"type":"number"}},"required":["city","score"],"type":"object"})"},
      {"a whole schema by its type",
       {{"type", R"("object")"}, {"properties", R"({"a": {"type": "string"}})"}},
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"a whole schema of any type",
       {{"type", R"(["object", "null"])"}},
       R"({"type":["object","null"]})"},
      {"a whole schema without a type",
       {{"properties", R"({"a": {"type": "string"}})"}, {"required", R"(["a"])"}},
       R"({"properties":{"a":{"type":"string"}},"required":["a"]})"},
      {"an output key named type",
       {{"type", R"({"type": "string"})"}},
       R"({"properties":{"type":{"type":"string"}},"required":["type"],"type":"object"})"},
      {"an output key named properties",
       {{"properties", R"({"type": "array"})"}},
       R"({"properties":{"properties":{"type":"array"}},"required":["properties"],"type":"object"})"},
      {"properties beside an output key",
       {{"properties", R"({"a": {}})"}, {"name", R"({"type": "string"})"}},
       R"({"properties":{"name":{"type":"string"},"properties":{"a":{}}},"required":["name","properties"],"type":"object"})"},
  };
  // A failed EXPECT_EQ lets the loop go on, so the label is what tells which row broke.
  for (const Case& c : cases) EXPECT_EQ(DocumentOf(c.members), c.want) << c.about;
}

TEST(OutputSchemaTest, ChecksTheOutputObject) {
  // Neither member is named "type" or "properties", so both are output keys and become required.
  Result<Schema> s = ParseOutputSchema(
      {{"score", R"({"type": "number"})"}, {"tags", R"({"items": {"type": "string"}})"}});
  ASSERT_TRUE(s) << s.error().Message();
  Result<Value> out = json::Parse(R"({"score": "high", "tags": ["a", 2], "extra": true})");
  ASSERT_TRUE(out);
  // ElementsAre fixes both the number and the order of findings. "extra" yields none because the
  // wrapper sets no additionalProperties, and 2 is called an integer because it is a whole number.
  EXPECT_THAT(s->Check(*out), ::testing::ElementsAre("$.score: want number, got string",
                                                     "$.tags[1]: want string, got integer"));
  // Missing keys are reported at the object that lacks them, hence the path "$".
  EXPECT_THAT(s->Check(*json::Parse("{}")), ::testing::ElementsAre("$: missing required key score",
                                                                   "$: missing required key tags"));
}

TEST(OutputSchemaTest, NamesTheSchemaInItsErrors) {
  // The raw text is the JSON string "number", which parses but is no schema. The path in the
  // message runs through "properties" because it refers to the wrapped document.
  Result<Schema> s = ParseOutputSchema({{"score", R"("number")"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Message(),
      "output_schema: $.properties.score: want a schema (an object or a boolean), got string");
}

}  // namespace
}  // namespace norvale::schema
