#include "schema/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::schema {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Value Doc(std::string_view text) {
  Result<Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

std::vector<std::string> CheckText(std::string_view schema, const Value& doc) {
  Result<Schema> parsed = Schema::Parse(Doc(schema));
  if (!parsed) return {"schema refused: " + parsed.error().Message()};
  return parsed->Check(doc);
}

std::vector<std::string> CheckText(std::string_view schema, std::string_view doc) {
  return CheckText(schema, Doc(doc));
}

// Each finding names the path of the value and says what was wanted, in
// our words rather than the library's.
TEST(SchemaTest, SaysWhatIsWrongAndWhere) {
  struct Case {
    std::string_view schema;
    std::string_view doc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"type": "object", "properties": {"score": {"type": "number"}}})",
       R"({"score": "x"})",
       {"$.score: want number, got string"}},
      {R"({"type": ["string", "null"]})", "1", {"$: want string or null, got integer"}},
      {R"({"type": "integer"})", "1.5", {"$: want integer, got number"}},
      // A whole number is an integer, however it was written.
      {R"({"type": "integer"})", "2.0", {}},
      {R"({"properties": {"n": {"minimum": 1}}})",
       R"({"n": 0})",
       {"$.n: 0 is below the minimum 1"}},
      {R"({"maximum": 0.5})", "0.75", {"$: 0.75 is above the maximum 0.5"}},
      {R"({"exclusiveMinimum": 1e-7})", "0", {"$: 0 is not above the exclusive minimum 1e-7"}},
      {R"({"required": ["a", "b"]})", R"({"b": 1})", {"$: missing required key a"}},
      // Every key that is not allowed, not only the first.
      {R"({"properties": {"a": {}}, "additionalProperties": false})",
       R"({"a": 1, "b": 2, "c": 3})",
       {"$: key b is not allowed", "$: key c is not allowed"}},
      {R"({"items": {"enum": ["a", "b"]}})",
       R"(["a", "c"])",
       {"$[1]: \"c\" is not one of the allowed values"}},
      {R"({"const": {"k": [1]}})", R"({"k": [2]})", {R"($: want {"k":[1]}, got {"k":[2]})"}},
      {R"({"minLength": 2, "maxLength": 3})", R"("é")", {"$: want at least 2 characters, got 1"}},
      {R"({"maxItems": 1})", "[1, 2]", {"$: want at most 1 item, got 2"}},
      {R"({"minProperties": 2})", R"({"a": 1})", {"$: want at least 2 keys, got 1"}},
      {R"({"pattern": "^[a-z]+$"})",
       R"("Abc")",
       {R"($: "Abc" does not match the pattern "^[a-z]+$")"}},
      {R"({"not": {"type": "string"}})",
       R"("s")",
       {R"($: matches the "not" schema, which it must not)"}},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})",
       "1",
       {"$: matches more than one of the oneOf schemas, want exactly 1"}},
      {R"({"anyOf": [{"const": 1}, {"const": 2.5}]})",
       "3.5",
       {"$: 3.5 is not the value the schema requires", "$: matches none of the anyOf schemas"}},
      {R"({"if": {"required": ["kind"]}, "then": {"required": ["tags"]}})",
       R"({"kind": "x"})",
       {"$: missing required key tags"}},
      {R"({"uniqueItems": true})", "[1, 2, 1]", {"$: items 0 and 2 are equal, want unique items"}},
      {R"({"multipleOf": 0.5})", "0.75", {"$: 0.75 is not a multiple of 0.5"}},
      {R"({"format": "date"})", R"("2024-02-30")", {R"($: "2024-02-30" is not a valid date)"}},
      // Through a reference, into an array, under a key that is no name.
      {R"({"properties": {"a b": {"items": {"$ref": "#/definitions/n"}}}, "definitions": {"n": {"type": "number"}}})",
       R"({"a b": [1, "2"]})",
       {R"($["a b"][1]: want number, got string)"}},
      // A false schema, alone under its key.
      {R"({"properties": {"x": false}})", R"({"x": 1})", {"$.x: does not match its schema"}},
      {"false", "1", {"$: does not match the schema"}},
      // Two schemas of allOf that require the same key say so once.
      {R"({"allOf": [{"required": ["a"]}, {"required": ["a"]}]})",
       "{}",
       {"$: missing required key a"}},
      // A long value is cut short.
      {R"({"enum": [1]})",
       R"("0123456789012345678901234567890123456789012345678901234567890123")",
       {R"($: "01234567890123456789012345678901234567890123456789012345... is not one of the allowed values)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckText(c.schema, c.doc), c.want) << c.schema << " / " << c.doc;
  }
}

// Values that JSON has no form for are of no JSON type.
TEST(SchemaTest, FilesAreOfNoJsonType) {
  const Value file = Value::File(
      FileValue{.name = "a.pdf", .data = MakeBytes("%PDF"), .media_type = "application/pdf"});
  EXPECT_THAT(CheckText(R"({"type": ["object", "string"]})", file),
              ElementsAre("$: want object or string, got FileValue"));
  EXPECT_THAT(CheckText("{}", file), IsEmpty());
}

TEST(SchemaTest, RefusesSchemasThatDoNotParse) {
  struct Case {
    std::string_view schema;
    std::string_view want;
  };
  const Case cases[] = {
      {"3", "a schema must be an object or a boolean, not integer"},
      {R"({"pattern": "("})", R"($: pattern "(" is not a regular expression)"},
      {R"({"patternProperties": {"[": {}}})", R"($.patternProperties: pattern "[")"},
      {R"({"$ref": "http://example.com/other.json"})",
       R"($: $ref "http://example.com/other.json": only references inside the schema)"},
      {R"({"required": 5})", "not an array"},
      {R"({"allOf": {}})", "$.allOf: want a non-empty array of schemas"},
      {R"({"properties": {"a": 3}})",
       "$.properties.a: want a schema (an object or a boolean), got number"},
      {R"({"properties": []})", "$.properties: want an object"},
      {R"({"$ref": "other.json"})", R"($: $ref "other.json": only references inside the schema)"},
      {R"({"$ref": "#"})", R"($: $ref "#" leads back to itself)"},
      {R"({"$ref": "#/definitions/a", "definitions": {"a": {"$ref": "#/definitions/b"},
                                                       "b": {"$ref": "#/definitions/a"}}})",
       R"($: $ref "#/definitions/a" leads back to itself)"},
      {R"({"items": {"$ref": "#/definitions/gone"}})",
       R"($.items: $ref "#/definitions/gone" points at nothing)"},
  };
  for (const Case& c : cases) {
    Result<Schema> s = Schema::Parse(Doc(c.schema));
    ASSERT_FALSE(s) << c.schema;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.want)) << c.schema;
  }
}

// Strict parsing refuses what the checker would pass over unchecked;
// annotations are always welcome.
TEST(SchemaTest, KnownKeywordsOnlyRefusesWhatGoesUnchecked) {
  const Schema::Options strict{.known_keywords_only = true};
  struct Case {
    std::string_view schema;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"title": "t", "description": "d", "$comment": "c", "examples": [1], "default": 1,
          "type": "integer", "minimum": 1})",
       ""},
      {R"({"properties": {"a": {"minimun": 1}}})", "$.properties.a: unsupported keyword minimun"},
      {R"({"items": [{"format": "email"}]})", R"($.items[0]: format "email" is not checked)"},
      {R"({"format": "date-time"})", ""},
      {R"({"unevaluatedProperties": false})", "$: unsupported keyword unevaluatedProperties"},
  };
  for (const Case& c : cases) {
    Result<Schema> s = Schema::Parse(Doc(c.schema), strict);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << c.schema << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.schema;
      EXPECT_EQ(s.error().Message(), c.refusal);
    }
    // Without the option unknown keywords are ignored, as JSON Schema asks.
    EXPECT_TRUE(Schema::Parse(Doc(c.schema))) << c.schema;
  }
}

// A schema may refer to itself through a value, as a tree does.
TEST(SchemaTest, RecursiveSchemasCheckEveryLevel) {
  constexpr std::string_view kTree =
      R"({"type": "object", "required": ["name"], "properties": {"name": {"type": "string"},
          "children": {"type": "array", "items": {"$ref": "#"}}}})";
  EXPECT_THAT(CheckText(kTree, R"({"name": "a", "children": [{"name": "b", "children": [{}]}]})"),
              ElementsAre("$.children[0].children[0]: missing required key name"));
}

// A pattern is searched for without a depth of recursion that grows with
// the text, which would overflow the stack on a long answer.
TEST(SchemaTest, LongStringsMeetPatterns) {
  const std::string long_text(200000, 'a');
  EXPECT_THAT(CheckText(R"({"pattern": "^a*$"})", Value::String(long_text)), IsEmpty());
  EXPECT_THAT(CheckText(R"({"pattern": "^a*b$"})", Value::String(long_text)),
              ElementsAre(::testing::EndsWith(R"(does not match the pattern "^a*b$")")));
  // A back-reference needs the backtracking matcher; short texts are fine.
  EXPECT_THAT(CheckText(R"({"pattern": "^(a)\\1$"})", R"("aa")"), IsEmpty());
  EXPECT_THAT(CheckText(R"({"pattern": "^(a)\\1$"})", R"("ab")"), ::testing::SizeIs(1));
}

// The date and time formats are matched by a recursing search: a long
// string is checked on a stack that fits it, and past a limit refused,
// never a crash. Sanitizers make each level of the search so much larger
// that they check only the shorter string.
TEST(SchemaTest, LongStringsMeetFormats) {
  std::vector<size_t> lengths = {5000};
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  lengths.push_back(100000);
#endif
  for (size_t length : lengths) {
    const Value digits = Value::String(std::string(length, '1'));
    EXPECT_THAT(CheckText(R"({"format": "date-time"})", digits),
                ElementsAre(::testing::EndsWith("is not a valid date-time")));
    EXPECT_THAT(CheckText(R"({"properties": {"d": {"format": "date"}}})",
                          Value::FromObject(Object::FromEntries({{"d", digits}}))),
                ElementsAre(::testing::EndsWith("is not a valid date")));
  }
  EXPECT_THAT(CheckText(R"({"format": "time"})", Value::String(std::string(2000000, '1'))),
              ElementsAre("$: holds a string of 2000000 characters, too long to check its format"));
}

TEST(SchemaTest, ParsedOnceCheckedOften) {
  Result<Schema> s = Schema::Parse(Doc(R"({"type": "object", "required": ["a"]})"));
  ASSERT_TRUE(s);
  const Schema copy = *s;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.Document(), Doc(R"({"required": ["a"], "type": "object"})"));
  EXPECT_THAT(copy.Check(Doc(R"({"a": 1})")), IsEmpty());
  EXPECT_THAT(copy.Check(Doc("{}")), ElementsAre("$: missing required key a"));
  EXPECT_THAT(s->Check(Doc("[]")), ElementsAre("$: want object, got array"));
}

}  // namespace
}  // namespace norvale::schema
