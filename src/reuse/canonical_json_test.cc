/*
 * Pins the exact bytes of the canonical encoding, since any change in them would change the text
 * produced for the same value. The cases cover string escaping on its own, then whole values with
 * nesting and key order, the tagged forms of files and images, and the errors for numbers JSON
 * can't hold.
 */
#include "reuse/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace norvale::reuse {
namespace {

TEST(CanonicalJSONTest, EscapesStrings) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello, world / ok", R"("hello, world / ok")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"html characters", "<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid non-ASCII", "caf\u00e9 \u65e5 \U0001F600", "\"caf\u00e9 \u65e5 \U0001F600\""},
      {"stray byte", "a\xffz", R"("a\ufffdz")"},
      {"cut-short sequence, one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendCanonicalString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CanonicalJSONTest, WritesValuesCompactWithSortedKeys) {
  Result<Value> doc =
      json::Parse(R"({"b": [1, -2.5, 0.000001, 1e-7, 1e21, true, null], "a": {"z": {}, "y": []},
                      "\u00e9": "x", "B": "<"})");
  ASSERT_TRUE(doc);
  Result<std::string> text = EncodeCanonical(*doc);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"B":"\u003c","a":{"y":[],"z":{}},"b":[1,-2.5,0.000001,1e-7,1e+21,true,null],)"
            "\"\u00e9\":\"x\"}");
}

TEST(CanonicalJSONTest, WritesIntegersFilesAndImages) {
  // Value::Int reaches the integer branch of the encoder directly. "hi" and "abc" give base64 with
  // and without padding, and "__type" comes first because '_' sorts before lowercase letters.
  const Value v = Value::FromArray({Value::Int(-42),
                                    Value::File(FileValue{"a.txt", MakeBytes("hi"), "text/plain"}),
                                    Value::Image(ToolImageOutput{MakeBytes("abc"), "image/png"})});
  Result<std::string> text = EncodeCanonical(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([-42,{"__type":"file_value","data":"aGk=","media_type":"text/plain","name":"a.txt"},)"
      R"({"__type":"tool_image","data":"YWJj","media_type":"image/png"}])");
}

TEST(CanonicalJSONTest, FailsOnNumbersWithoutJSONForm) {
  struct Case {
    double d;
    std::string want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The number sits inside an array, so the error must also travel up through the recursion
    // unchanged.
    Result<std::string> text = EncodeCanonical(Value::FromArray({Value::Number(c.d)}));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.want);
  }
}

}  // namespace
}  // namespace norvale::reuse
