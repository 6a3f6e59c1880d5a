/*
 * Checks the JSON tree parser and the functions built on its result. ParseTree turns text into
 * Nodes that hold a decoded value next to the exact source slice; the tests compare both, look
 * fields up by key, turn trees into Values and read typed fields with the Decode functions. Parse
 * serves as the reference: it must refuse the same bad inputs with the same messages, and ToValue
 * must give a Value equal to its result. A Node's raw is a view, so the parsed text has to outlive
 * the tree.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::json {
namespace {

TEST(ParseTreeTest, KeepsSourceTextOfEveryValue) {
  const std::string text =
      " \n{ \"max_tokens\": 800, \"model\" :\"gpt-4o\",\n  \"config\": {\"x\" : [1, 2] } ,"
      "\"none\": null, \"on\": true, \"n\": -1.50e+2, \"s\": \"a\\u00e9\\n\" }\n ";
  Result<Node> tree = ParseTree(text);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->kind, Node::Kind::kObject);
  // Two white space bytes stand before the object and two after it, so its own text starts at
  // offset 2 and is 4 bytes shorter than the whole. White space between tokens inside a container
  // stays in its raw.
  EXPECT_EQ(tree->raw, text.substr(2, text.size() - 4));
  struct Case {
    std::string_view key, raw;
    Node::Kind kind;
  };
  const Case cases[] = {
      {"max_tokens", "800", Node::Kind::kNumber},
      {"model", "\"gpt-4o\"", Node::Kind::kString},
      {"config", "{\"x\" : [1, 2] }", Node::Kind::kObject},
      {"none", "null", Node::Kind::kNull},
      {"on", "true", Node::Kind::kBool},
      {"n", "-1.50e+2", Node::Kind::kNumber},
      {"s", "\"a\\u00e9\\n\"", Node::Kind::kString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* field = tree->Field(c.key);
    // This has to be an ASSERT: Field returns null for an unknown key, and the next lines
    // dereference the pointer.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->raw, c.raw);
    EXPECT_EQ(field->kind, c.kind);
    // The views point into the given text.
    EXPECT_GE(field->raw.data(), text.data());
    EXPECT_LE(field->raw.data() + field->raw.size(), text.data() + text.size());
  }
  const Node& x = *tree->Field("config")->Field("x");
  ASSERT_EQ(x.elements.size(), 2u);
  EXPECT_EQ(x.raw, "[1, 2]");
  EXPECT_EQ(x.elements[1].raw, "2");
  // The source form and the value part ways here: -1.50e+2 is -1.5 times 100, so number is -150,
  // while raw keeps the trailing zero and the exponent.
  EXPECT_EQ(tree->Field("n")->number, -150);
  EXPECT_EQ(tree->Field("s")->string, "a\xC3\xA9\n");
  EXPECT_TRUE(tree->Field("on")->boolean);
}

TEST(ParseTreeTest, ScalarDocumentsAndStrings) {
  // The loop compares string and number for every kind, so a null or bool node must leave them at
  // "" and 0.
  struct Case {
    std::string_view text, raw;
    Node::Kind kind;
    std::string_view string;
    double number;
  };
  const Case cases[] = {
      {" null ", "null", Node::Kind::kNull, "", 0},
      {"false", "false", Node::Kind::kBool, "", 0},
      {"12345678901234567890123", "12345678901234567890123", Node::Kind::kNumber, "",
       1.2345678901234568e22},
      {"\t-0\n", "-0", Node::Kind::kNumber, "", -0.0},
      {R"("\"\\\/\b\f\n\r\t\u0041\ud83d\ude00é")", R"("\"\\\/\b\f\n\r\t\u0041\ud83d\ude00é")",
       Node::Kind::kString, "\"\\/\b\f\n\r\tA\xF0\x9F\x98\x80\xC3\xA9", 0},
      {R"("")", R"("")", Node::Kind::kString, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Node> node = ParseTree(c.text);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_EQ(node->kind, c.kind);
    EXPECT_EQ(node->raw, c.raw);
    EXPECT_EQ(node->string, c.string);
    EXPECT_EQ(node->number, c.number);
    // -0.0 == 0.0 is true, so the comparison above would pass even if "-0" lost its sign.
    EXPECT_EQ(std::signbit(node->number), std::signbit(c.number));
  }
}

TEST(ParseTreeTest, KeepsDuplicateMembersInFileOrder) {
  Result<Node> tree = ParseTree(R"({"a": 1, "A": 2, "b": [], "a": 3, "B": 4})");
  ASSERT_TRUE(tree) << tree.error().Message();
  std::vector<std::string> keys;
  for (const auto& [key, node] : tree->members) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "A", "b", "a", "B"}));
  // In a Value the later duplicate wins.
  EXPECT_EQ(ToValue(*tree).AsObject().Get("a"), Value::Number(3));
  // Five members become four entries: "A" and "B" are keys of their own, and the two "a" members
  // fold into one.
  EXPECT_EQ(ToValue(*tree).AsObject().size(), 4u);
}

TEST(NodeTest, FieldPrefersExactKeyThenAnyCase) {
  Result<Node> tree =
      ParseTree(R"({"Model": "m1", "model": "m2", "MODEL": "m3", "Temp": 1, "TEMP": 2})");
  ASSERT_TRUE(tree) << tree.error().Message();
  struct Case {
    std::string_view key, raw;
  };
  // An exact match wins wherever it stands. Without one, the last member that differs only in case
  // is taken: "temp" matches both "Temp": 1 and "TEMP": 2, and gives 2.
  const Case cases[] = {
      {"model", "\"m2\""},  // exact, though a folded match comes later
      {"Model", "\"m1\""},
      {"mOdEl", "\"m3\""},  // no exact match: the last folded one
      {"temp", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* field = tree->Field(c.key);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->raw, c.raw);
  }
  // The whole key has to match: one letter more or one fewer than "model" finds nothing.
  EXPECT_EQ(tree->Field("models"), nullptr);
  EXPECT_EQ(tree->Field("mode"), nullptr);
}

TEST(ParseTreeTest, RejectsWhatParseRejects) {
  // In order: no value at all, a byte that is not UTF-8, text after the document, a number beyond
  // the range of a double, nesting 100000 deep, and a cut-off literal after a valid element. The
  // deep case must come back as an ordinary error from both parsers.
  const std::string inputs[] = {"",
                                "{\"a\": \"\xFF\"}",
                                R"({"a": 1} x)",
                                "[1e999]",
                                std::string(100000, '[') + std::string(100000, ']'),
                                "[12345678901234567890123, tru]"};
  for (const std::string& text : inputs) {
    // Cuts the trace to 40 bytes, as the nested input alone is 200000 bytes long.
    SCOPED_TRACE(text.substr(0, 40));
    Result<Node> tree = ParseTree(text);
    ASSERT_FALSE(tree);
    Result<Value> value = Parse(text);
    ASSERT_FALSE(value);
    EXPECT_EQ(tree.error().Message(), value.error().Message());
  }
}

TEST(ToValueTest, ConvertsEveryKind) {
  Result<Node> tree =
      ParseTree(R"({"s": "x", "n": 2.5, "b": false, "z": null, "a": [1, {"k": []}]})");
  ASSERT_TRUE(tree) << tree.error().Message();
  // The root's raw is the whole document, so Parse reads the same text again and gives the Value
  // to compare with.
  Result<Value> parsed = Parse(tree->raw);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(ToValue(*tree), *parsed);
}

// Gives each test a freshly parsed obj_ that covers the kinds and number forms the Decode
// functions tell apart. A fatal failure in SetUp keeps the test body from running on an empty
// node.
class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Node> tree = ParseTree(text_);
    ASSERT_TRUE(tree) << tree.error().Message();
    obj_ = std::move(*tree);
  }

  // Declared before obj_, so it is destroyed after the node whose views point into it. "neg" is
  // the lowest int64_t, while "big", the same digits without the sign, is one above the highest.
  const std::string text_ = R"({
    "name": "flow", "Flag": true, "count": 42, "neg": -9223372036854775808,
    "frac": 1.5, "exp": 1e2, "big": 9223372036854775808, "list": ["a", null, "c"],
    "mixed": ["a", 1], "nothing": null, "obj": {"k": "v"}
  })";
  Node obj_;
};

TEST_F(DecodeTest, ReadsValuesOfTheRightKind) {
  std::string name;
  bool flag = false;
  int64_t count = 0;
  int64_t neg = 0;
  std::vector<std::string> list;
  ASSERT_TRUE(DecodeString(obj_, "name", name));
  ASSERT_TRUE(DecodeBool(obj_, "flag", flag));  // matched regardless of case
  ASSERT_TRUE(DecodeInt(obj_, "count", count));
  ASSERT_TRUE(DecodeInt(obj_, "neg", neg));
  ASSERT_TRUE(DecodeStringArray(obj_, "list", list));
  EXPECT_EQ(name, "flow");
  EXPECT_TRUE(flag);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(neg, INT64_MIN);
  // A null element does not fail the array and is not dropped: it becomes an empty string, so
  // positions are kept.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
}

TEST_F(DecodeTest, AbsentOrNullLeavesTheTargetAlone) {
  // Both an absent key and an explicit null count as success. The targets start with values other
  // than the defaults, so a reader that reset them would be noticed.
  for (std::string_view key : {"missing", "nothing"}) {
    SCOPED_TRACE(key);
    std::string s = "keep";
    bool b = true;
    int64_t i = 7;
    std::vector<std::string> list = {"keep"};
    EXPECT_TRUE(DecodeString(obj_, key, s));
    EXPECT_TRUE(DecodeBool(obj_, key, b));
    EXPECT_TRUE(DecodeInt(obj_, key, i));
    EXPECT_TRUE(DecodeStringArray(obj_, key, list));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(b);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(list, std::vector<std::string>{"keep"});
  }
}

TEST_F(DecodeTest, WrongKindFails) {
  std::string s;
  bool b = false;
  int64_t i = 0;
  std::vector<std::string> list;
  struct Case {
    Result<void> result;
    std::string_view message;
  };
  // The calls run while the table is built. DecodeInt goes by the written form, not only the
  // value: 1e2 equals 100 and is still refused, and the message quotes the number as written.
  // "mixed" fails at its second element, and the message names that element's kind, not the
  // array's.
  const Case cases[] = {
      {DecodeString(obj_, "count", s), R"(field "count": cannot decode number as string)"},
      {DecodeString(obj_, "obj", s), R"(field "obj": cannot decode object as string)"},
      {DecodeBool(obj_, "name", b), R"(field "name": cannot decode string as boolean)"},
      {DecodeInt(obj_, "list", i), R"(field "list": cannot decode array as integer)"},
      {DecodeInt(obj_, "frac", i), R"(field "frac": cannot decode number 1.5 as integer)"},
      {DecodeInt(obj_, "exp", i), R"(field "exp": cannot decode number 1e2 as integer)"},
      {DecodeInt(obj_, "big", i),
       R"(field "big": cannot decode number 9223372036854775808 as integer)"},
      {DecodeStringArray(obj_, "name", list), R"(field "name": cannot decode string as array)"},
      {DecodeStringArray(obj_, "mixed", list), R"(field "mixed": cannot decode number as string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().Message(), c.message);
  }
  EXPECT_EQ(i, 0);
  // The first element of "mixed" is a valid string, yet nothing of it may reach the target once
  // the second one fails.
  EXPECT_TRUE(list.empty());
}

TEST_F(DecodeTest, RawKeepsTheTextAndTellsNullFromAbsent) {
  // One string serves all the calls, so each field found must replace what the previous call left,
  // not add to it.
  std::string raw;
  DecodeRaw(obj_, "missing", raw);
  EXPECT_EQ(raw, "");
  DecodeRaw(obj_, "nothing", raw);
  EXPECT_EQ(raw, "null");
  DecodeRaw(obj_, "OBJ", raw);
  EXPECT_EQ(raw, R"({"k": "v"})");
  // The exponent form that DecodeInt refuses passes through here untouched.
  DecodeRaw(obj_, "exp", raw);
  EXPECT_EQ(raw, "1e2");
}

// These words also appear in the Decode errors, as in "cannot decode number as string", so
// changing one changes those messages.
TEST(KindNameTest, NamesEveryKind) {
  EXPECT_EQ(KindName(Node::Kind::kNull), "null");
  EXPECT_EQ(KindName(Node::Kind::kBool), "boolean");
  EXPECT_EQ(KindName(Node::Kind::kNumber), "number");
  EXPECT_EQ(KindName(Node::Kind::kString), "string");
  EXPECT_EQ(KindName(Node::Kind::kArray), "array");
  EXPECT_EQ(KindName(Node::Kind::kObject), "object");
}

}  // namespace
}  // namespace norvale::json
