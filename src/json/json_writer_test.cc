/*
 * Pins the exact text that the JSON writer produces. Small helpers call the append functions for
 * single numbers and strings, Encode covers whole Values, and WriteRecord drives a Writer through
 * one fixed sequence of calls that is checked in both the compact and the indented layout. Values
 * come out with their keys sorted, while direct Writer calls and raw text keep the order they are
 * given in. A number JSON cannot express is written as null and remembered as an error, which
 * Encode returns in place of the text.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::json {
namespace {

// Entries may be given in any order: the Object hands them out sorted by the bytes of their keys,
// which the expected texts rely on.
Value Obj(std::vector<Object::Entry> entries) {
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}

std::string Number(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendNumberTest, ShortestFormPositionalOrExponent) {
  struct Case {
    double d;
    std::string_view want;
  };
  // From 1e-6 up to but not including 1e21 the form is positional, outside it has an exponent.
  // -0.0 skips the integer path because of its sign bit. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the literal is already 9007199254740992. For 1e20 the only digit is 1
  // and the exponent 20, so 20 zeros follow. For 1e-7 to_chars gives 1e-07, and the padding zero
  // is dropped.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {-0.0000012345, "-0.0000012345"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.2345e-10, "-1.2345e-10"},
      {5e-324, "5e-324"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Number(c.d), c.want);
  }
}

TEST(AppendStringTest, EscapesWhatMustBeEscaped) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"del and slash kept", "\x7f/", "\"\x7f/\""},
      {"non-ascii kept", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"invalid byte", "a\xFFz", "\"a\\ufffdz\""},
      {"truncated sequence", "a\xE2\x82", "\"a\\ufffd\\ufffd\""},
      {"lone continuation", "\x80x", "\"\\ufffdx\""},
      {"overlong", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(c.in), c.want);
  }
}

TEST(EncodeTest, WritesEveryValueKind) {
  FileValue file{"a.png", MakeBytes("hi!"), "image/png"};
  // The keys are listed out of order to show the sorting; "B" comes before "a" because upper case
  // letters have lower byte values. The file with null data must still write "Data":"". The two
  // bytes FF 00 need Base64 padding and give "/wA=", while the three of "hi!" fill one group
  // exactly.
  Value v = Obj({
      {"z", Value::Int(-42)},
      {"b", Value::Bool(true)},
      {"n", Value()},
      {"f", Value::File(file)},
      {"fs", Value::Files({file, FileValue{"e", nullptr, "text/plain"}})},
      {"img", Value::Image(ToolImageOutput{MakeBytes(std::string("\xFF\x00", 2)), "image/gif"})},
      {"a", Value::FromArray(Array{Value::Number(0.5), Value::String("<"), Obj({})})},
      {"B", Value::FromArray(Array{})},
  });
  Result<std::string> out = Encode(v);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"B":[],"a":[0.5,"\u003c",{}],"b":true,)"
                  R"("f":{"Name":"a.png","Data":"aGkh","MediaType":"image/png"},)"
                  R"("fs":[{"Name":"a.png","Data":"aGkh","MediaType":"image/png"},)"
                  R"({"Name":"e","Data":"","MediaType":"text/plain"}],)"
                  R"("img":{"Data":"/wA=","MediaType":"image/gif"},"n":null,"z":-42})");
}

TEST(EncodeTest, IndentsByTwoBlanks) {
  // Empty containers stay closed up even when indented, and an image is laid out like an object
  // with two members.
  Value v = Obj({
      {"list", Value::FromArray(Array{Value::Number(1), Obj({{"k", Value::String("v")}})})},
      {"empty_list", Value::FromArray(Array{})},
      {"empty_obj", Obj({})},
      {"img", Value::Image(ToolImageOutput{MakeBytes("a"), "image/png"})},
  });
  Result<std::string> out = Encode(v, true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({
  "empty_list": [],
  "empty_obj": {},
  "img": {
    "Data": "YQ==",
    "MediaType": "image/png"
  },
  "list": [
    1,
    {
      "k": "v"
    }
  ]
})");
  // A scalar or an empty container at the top level gets no line break, as only elements and the
  // closing of a non-empty container add one.
  EXPECT_EQ(*Encode(Value::String("x"), true), R"("x")");
  EXPECT_EQ(*Encode(Value::FromArray(Array{}), true), "[]");
}

TEST(EncodeTest, RejectsNaNAndInfinities) {
  struct Case {
    double d;
    std::string_view message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The bad number sits two levels down, so its error has to travel from the nested value up to
    // Encode's result.
    Result<std::string> out =
        Encode(Obj({{"a", Value::FromArray(Array{Value::Number(1), Value::Number(c.d)})}}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);

    // Writer's own Number has a separate check for such values, so it is tested apart from Encode.
    // Writing goes on after the failure, which keeps the array calls balanced. In the infinity
    // rows the NaN that follows has a different message and would show if it replaced the first.
    Writer w;
    w.BeginArray();
    w.Number(c.d);
    w.Number(std::numeric_limits<double>::quiet_NaN());
    w.EndArray();
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.Error(), c.message);  // the first failure is kept
  }
}

// Records are written field by field in the order the code writes them.
void WriteRecord(Writer& w) {
  // Each Key must be followed by exactly one value, which then gets no comma of its own. Every
  // Begin needs its End, since the stack of open containers decides both commas and indentation.
  w.BeginObject();
  w.Key("zeta");
  w.Int(-3);
  w.Key("alpha");
  w.BeginArray();
  w.String("a&b");
  w.Number(1e21);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  // Closes the empty inner array; the next call closes "alpha".
  w.EndArray();
  w.EndArray();
  w.Key("bytes");
  w.Bytes("hi!");
  w.Key("value");
  // Here the order does change: y is given first, but the Value writes x first.
  w.Write(Obj({{"y", Value::Number(2)}, {"x", Value::FromArray(Array{Value::Bool(true)})}}));
  w.Key("raw");
  // Blanks outside strings go, so "[ ]" becomes "[]", and inside the string < and the bytes of
  // U+2028 are escaped while \" stays as it is. The members keep their order.
  w.Raw(" {\"k\" : [1, \"<\\\"\xE2\x80\xA8\", {}, [ ]], \"e\": {}} ");
  w.EndObject();
}

TEST(WriterTest, WritesRecordsInFieldOrder) {
  Writer w;
  WriteRecord(w);
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.Text(),
            R"({"zeta":-3,"alpha":["a\u0026b",1e+21,false,null,{},[]],"bytes":"aGkh",)"
            R"("value":{"x":[true],"y":2},"raw":{"k":[1,"\u003c\"\u2028",{},[]],"e":{}}})");
}

TEST(WriterTest, IndentedRecordsNestValuesAndRawText) {
  Writer w(true);
  WriteRecord(w);
  // Write and Raw start at the Writer's current depth: inside the root object "x" and "k" are
  // indented by four blanks and their elements by six.
  EXPECT_EQ(w.Take(), R"({
  "zeta": -3,
  "alpha": [
    "a\u0026b",
    1e+21,
    false,
    null,
    {},
    []
  ],
  "bytes": "aGkh",
  "value": {
    "x": [
      true
    ],
    "y": 2
  },
  "raw": {
    "k": [
      1,
      "\u003c\"\u2028",
      {},
      []
    ],
    "e": {}
  }
})");
}

TEST(WriterTest, RawTextKeepsEscapesAsWritten) {
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      {R"({ "a" : "x\\" , "b":"\"<" })", R"({"a":"x\\","b":"\"\u003c"})"},
      {R"(["\u00e9 \/ \n", " spaced  out "])", R"(["\u00e9 \/ \n"," spaced  out "])"},
      {"[\"\xE2\x82\xAC\xE2\x80\xA9&\"]", R"(["€\u2029\u0026"])"},
      {" -1.5e+3 ", "-1.5e+3"},
      {"[ true,false , null ]", "[true,false,null]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Writer w;
    w.Raw(c.raw);
    EXPECT_EQ(w.Text(), c.want);
  }
}

// Long arrays are sized from their first elements; later elements that are
// far larger, or full of escapes, must still come out whole.
TEST(EncodeTest, LongArraysOfUnevenElements) {
  Array elements;
  std::string want = "[";
  for (int i = 0; i < 200; ++i) {
    std::string s = i < 40 ? "" : std::string(static_cast<size_t>(i) * 10, '<');
    elements.push_back(Value::String(s));
    if (i > 0) want += ',';
    // The expected text uses the same escaping function, so this test is about joining and sizing,
    // not about the escapes.
    AppendString(want, s);
  }
  want += ']';
  Result<std::string> out = Encode(Value::FromArray(std::move(elements)));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, want);
}

TEST(WriterTest, TopLevelSequenceOfScalars) {
  Writer w;
  w.Raw("[1, 2]");
  EXPECT_EQ(w.Text(), "[1,2]");
  // A fresh Writer is used because nothing separates values outside a container: a second one
  // would follow the first directly.
  Writer s;
  s.String("x");
  EXPECT_EQ(s.Text(), R"("x")");
}

}  // namespace
}  // namespace norvale::json
