/*
 * Runs the JSON readers Parse, ParseTree, ParseObject, ParseOutline and Pick over literal
 * documents, and holds several of them against each other. Parse serves as the yardstick:
 * ParseOutline must fail with the same message for the same text, and Pick must report what a walk
 * through Parse's result finds. Because -0 and integers beyond 64 bits send Parse down its second
 * path, many cases come in two forms, one for each path. BadDocuments feeds both the Parse and the
 * ParseOutline tests, so a case added there is tried in both. Text for ParseOutline goes through
 * Padded first.
 */
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::json {
namespace {

// Takes the entries by value so that a braced list of pairs can be written inline, also nested,
// when a test spells out the object it expects.
Value Obj(std::vector<Object::Entry> entries) {
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}

TEST(ParseTest, ReadsEveryKind) {
  Result<Value> v = Parse(R"( {"s": "h\u00e9\n\"", "n": 2.5, "i": -7, "t": true, "f": false,
                              "z": null, "a": [1, "x", [], {}], "o": {"k": "v"}} )");
  ASSERT_TRUE(v) << v.error().Message();
  Value want = Obj({{"s", Value::String("h\xC3\xA9\n\"")},
                    {"n", Value::Number(2.5)},
                    {"i", Value::Number(-7)},
                    {"t", Value::Bool(true)},
                    {"f", Value::Bool(false)},
                    {"z", Value()},
                    {"a", Value::FromArray(Array{Value::Number(1), Value::String("x"),
                                                 Value::FromArray(Array{}), Obj({})})},
                    {"o", Obj({{"k", Value::String("v")}})}});
  EXPECT_EQ(*v, want);
  // Integers have no kind of their own: -7 is a kNumber just like 2.5.
  EXPECT_EQ(v->AsObject().Find("i")->kind(), Value::Kind::kNumber);
}

TEST(ParseTest, NumbersReadAsDoubles) {
  struct Case {
    std::string_view text;
    double want;
  };
  // The long integers sit at and past the 64-bit limits, where a double can't hold each value:
  // 9223372036854775807 is 2^63 - 1 and rounds to 2^63, on both sides of the comparison. 1e-400 is
  // too small for a double and reads as 0, not as an error.
  const Case cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"-0e0", -0.0},
      {"1.5", 1.5},
      {"-7", -7},
      {"1e-400", 0},
      {"9223372036854775807", 9223372036854775807.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"12345678901234567890123", 1.2345678901234568e22},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      // An exponent beyond 64 bits.
      {"3e-13333333333333333333", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_EQ(v->kind(), Value::Kind::kNumber);
    EXPECT_EQ(v->AsNumber(), c.want);
    // -0.0 == 0.0 holds for doubles, so the comparison above can't tell "-0" from "0"; the sign
    // bit can.
    EXPECT_EQ(std::signbit(v->AsNumber()), std::signbit(c.want));
    // Beside a -0 the document takes the slower path, which reads the
    // number the same.
    Result<Value> slow = Parse("[-0, " + std::string(c.text) + " ]");
    ASSERT_TRUE(slow) << slow.error().Message();
    // Element 0 is the -0 that selects the path, so the number under test is element 1.
    EXPECT_EQ(slow->AsArray()[1].AsNumber(), c.want);
    EXPECT_TRUE(ParseTree("[-0, " + std::string(c.text) + "]"));
  }
  // Out of range stays an error on both paths.
  for (std::string_view text :
       {"1e400", "[-0, 1e400]", "3e13333333333333333333", "[-0,3e13333333333333333333]"}) {
    SCOPED_TRACE(text);
    // Too large is refused while too small is not: 1e400 fails here, 1e-400 above gives 0.
    EXPECT_FALSE(Parse(text));
    EXPECT_FALSE(ParseTree(text));
  }
}

// Documents the fast parser refuses (integers beyond 64 bits, -0) take a
// second path; it must read everything else exactly as the first one does.
TEST(ParseTest, SlowPathReadsTheSameDocument) {
  // The members have no braces around them, so that each document below can append its own "n" and
  // differ in nothing else. That one number decides which path reads the whole text.
  const std::string body =
      R"("s": "a\tb\u00e9\ud83d\ude00", "t": true, "f": false, "z": null, "d": {"k": 1, "k": 2},
         "e": [[], {}, [1.25, "x"]])";
  Result<Value> fast = Parse("{" + body + R"(, "n": 1})");
  Result<Value> big = Parse("{" + body + R"(, "n": 100000000000000000000000})");
  Result<Value> zero = Parse("{" + body + R"(, "n": -0})");
  ASSERT_TRUE(fast) << fast.error().Message();
  ASSERT_TRUE(big) << big.error().Message();
  ASSERT_TRUE(zero) << zero.error().Message();
  // A copy of the fast result with only "n" replaced is what the other two documents must equal.
  // The second Set overwrites the 1e23 of the first.
  Object want = fast->AsObject();
  want.Set("n", Value::Number(1e23));
  EXPECT_EQ(*big, Value::FromObject(want));
  want.Set("n", Value::Number(-0.0));
  EXPECT_EQ(*zero, Value::FromObject(want));
  EXPECT_TRUE(std::signbit(zero->AsObject().Find("n")->AsNumber()));
  // "d" holds k twice, as 1 and then 2. Since the other documents were compared with this one,
  // checking it here settles duplicates inside a nested object for both paths.
  EXPECT_EQ(fast->AsObject().Find("d")->AsObject().Find("k")->AsNumber(), 2);
}

TEST(ParseTest, LaterDuplicateKeyWins) {
  // The -0 in the second text is there only to force the second path; both must end with a = 3,
  // not 1.
  for (std::string_view text :
       {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 1, "b": 2, "a": 3, "c": -0})"}) {
    SCOPED_TRACE(text);
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->AsObject().Get("a"), Value::Number(3));
    EXPECT_EQ(v->AsObject().Get("b"), Value::Number(2));
  }
}

// Broken documents with the message Parse gives for each.
struct BadDocument {
  // Goes into the failure trace only; nothing is compared with it.
  std::string name;
  std::string text;
  // Compared as a whole, including the line and column where the message has them.
  std::string message;
};

std::vector<BadDocument> BadDocuments() {
  // The position is that of the first character that doesn't fit: in "[1,]" it is the bracket,
  // column 4. Text that ends too early is reported one past its last character, so "[1, 2", five
  // characters long, fails at column 6.
  const std::string structure =
      "invalid JSON: malformed structure (missing or extra commas, colons, brackets or braces)";
  // Used with and without a position: a number out of range, such as 1e999, is reported without
  // one, while 01 is malformed at its second digit, column 2.
  const std::string number = "invalid JSON: malformed number or number out of range";
  return {
      {"empty", "", "invalid JSON: empty input"},
      {"blank", " \n\t", "invalid JSON: empty input"},
      {"invalid utf-8", "\"a\xFF\"",
       "invalid JSON: the input is not valid UTF-8 at line 1, column 3"},
      {"truncated utf-8", "[\"\xE2\x82\"]",
       "invalid JSON: the input is not valid UTF-8 at line 1, column 3"},
      {"trailing garbage", R"({"a": 1} x)", structure + " at line 1, column 10"},
      {"two values", "1 2", structure + " at line 1, column 3"},
      {"trailing comma", "[1,]", structure + " at line 1, column 4"},
      {"missing colon", R"({"a" 1})", structure + " at line 1, column 6"},
      {"unclosed array", "[1, 2", structure + " at line 1, column 6"},
      {"huge number", "1e999", number},
      {"leading zero", "01", number + " at line 1, column 2"},
      {"lone surrogate", R"("\ud800")",
       "invalid JSON: bad escape sequence in a string at line 1, column 2"},
      {"bad escape", R"("\x")",
       "invalid JSON: bad escape sequence in a string at line 1, column 2"},
      {"raw control", "\"a\x01\"",
       "invalid JSON: unescaped control character in a string at line 1, column 3"},
      {"bad literal", "[tru]",
       "invalid JSON: unknown literal (expected true, false or null) at line 1, column 2"},
      // The second path must find what the first one stopped short of.
      {"big integer then bad literal", "[12345678901234567890123, tru]",
       "invalid JSON: unknown literal (expected true, false or null) at line 1, column 27"},
      {"big integer then huge number", "[12345678901234567890123, 1e999]", number},
      {"big integer then garbage", "[12345678901234567890123] x",
       structure + " at line 1, column 27"},
      {"big integer then garbage after a scalar", "12345678901234567890123 x",
       "invalid JSON: unexpected text after the value at line 1, column 25"},
      {"big integer then null typo", "[12345678901234567890123, nul]",
       "invalid JSON: unknown literal (expected true, false or null) at line 1, column 27"},
      {"negative zero then trailing comma", "[-0, 1,]", structure + " at line 1, column 8"},
      // Lines count from 1 after each line feed, columns in characters.
      {"on a later line", "{\n  \"\u00e9\": tru\n}",
       "invalid JSON: unknown literal (expected true, false or null) at line 2, column 8"},
      {"big integer then bad utf-8", "[12345678901234567890123, \"\xC0\x80\"]",
       "invalid JSON: the input is not valid UTF-8 at line 1, column 28"},
  };
}

TEST(ParseTest, RejectsBadDocuments) {
  for (const BadDocument& c : BadDocuments()) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.text);
    // An ASSERT leaves the test at once, so after a document that is wrongly accepted the
    // remaining cases don't run.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST(ParseTest, NestingIsLimited) {
  // Puts `inner` inside exactly `depth` arrays, so the bracket that opens level n is at column n.
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::string too_deep = "invalid JSON: nesting deeper than 1024 levels";
  // The first value stays on the fast path, the second forces the other, and both have to draw the
  // limit at the same level.
  for (std::string_view inner : {"1", "12345678901234567890123"}) {
    SCOPED_TRACE(inner);
    EXPECT_TRUE(Parse(nested(kMaxDepth, inner)));
    Result<Value> over = Parse(nested(kMaxDepth + 1, inner));
    ASSERT_FALSE(over);
    // The bracket that opens level 1025 is where the text goes wrong.
    EXPECT_EQ(over.error().Message(), too_deep + " at line 1, column 1025");
    // Far past the limit the error still points at column 1025, which shows that reading stops
    // there however many brackets follow.
    Result<Value> deep = Parse(nested(100000, inner));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().Message(), too_deep + " at line 1, column 1025");
  }
  // A big integer first sends the document down the second path.
  Result<Value> after_big = Parse("[12345678901234567890123, " + nested(100000, "1") + "]");
  ASSERT_FALSE(after_big);
  // The text before the nested part is 26 characters long and its bracket is level 1. Level 1025
  // is therefore opened by the 1024th nested bracket, at column 26 + 1024 = 1050.
  EXPECT_EQ(after_big.error().Message(), too_deep + " at line 1, column 1050");
  Result<Value> objects = Parse(std::string(100000, '{'));
  // A brace right after a brace is malformed at any depth, so only the failure is checked and not
  // which message it gives.
  EXPECT_FALSE(objects);
}

TEST(ParseObjectTest, AcceptsObjectsAndNull) {
  // Starts as true so that the check after the call proves ParseObject wrote false and didn't just
  // leave the flag alone.
  bool was_null = true;
  Result<Object> obj = ParseObject(R"({"b": [1], "a": "x"})", &was_null);
  ASSERT_TRUE(obj) << obj.error().Message();
  EXPECT_FALSE(was_null);
  // The text has b before a and the expected object a before b, so this also checks that the order
  // of members doesn't count for equality.
  EXPECT_EQ(Value::FromObject(*obj),
            Obj({{"a", Value::String("x")}, {"b", Value::FromArray(Array{Value::Number(1)})}}));

  // A null document is a success with an empty object; only the flag tells it from "{}".
  Result<Object> null = ParseObject(" null ", &was_null);
  ASSERT_TRUE(null) << null.error().Message();
  EXPECT_TRUE(was_null);
  EXPECT_TRUE(null->empty());

  // The flag is still true from the null document, so this call has to reset it, this time with a
  // number that takes the second path.
  Result<Object> big = ParseObject(R"({"n": 12345678901234567890123})", &was_null);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_FALSE(was_null);
  EXPECT_EQ(big->Get("n"), Value::Number(1.2345678901234568e22));
}

TEST(ParseObjectTest, RejectsOtherKinds) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Valid JSON of another kind is refused by the name of its kind, while broken JSON keeps the
  // message and position Parse would give.
  const Case cases[] = {
      {"[1, 2]", "cannot decode array as object"},
      {R"("x")", "cannot decode string as object"},
      {"-0", "cannot decode number as object"},
      {"true", "cannot decode boolean as object"},
      {"{",
       "invalid JSON: malformed structure (missing or extra commas, colons, brackets or "
       "braces) at line 1, column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag may be left out when the caller doesn't need to tell null from an empty object.
    Result<Object> obj = ParseObject(c.text);
    ASSERT_FALSE(obj);
    EXPECT_EQ(obj.error().Message(), c.message);
  }
}

TEST(ParseTest, RoundTripsThroughTheWriter) {
  // Each text must already be in the exact form Encode writes, as the result is compared byte for
  // byte: no spaces, < and U+2028 escaped, é and the emoji left as they are, 1e+21 with an
  // exponent but 123456789012345680000 in plain digits. The same values spelled otherwise, such as
  // 1E21, would parse and still fail the test.
  const std::string texts[] = {
      R"({"a":[1,2.5,-0,1e+21,1e-7,"x\u003cy",true,null],"b":{"c":"\u2028é😀"},"d":""})",
      R"([[],{},[{}],"\"\\\n\t\u0001"])",
      R"("plain")",
      "123456789012345680000",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v) << v.error().Message();
    Result<std::string> out = Encode(*v);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, text);
  }
}

// `text` with the spare bytes ParseOutline may read past its end.
std::string Padded(std::string text) {
  // Changes the capacity and not the size, so the text ends where it did while kPadding bytes
  // beyond it are allocated.
  text.reserve(text.size() + kPadding);
  // Returning the parameter moves it, which passes on the reserved buffer; a copy could be
  // allocated without the spare capacity.
  return text;
}

TEST(ParseOutlineTest, SplitsTheChosenLevels) {
  const std::string text = Padded(
      " {\"v\": 1 , \"e\":{\"k\\u0041\": {\"x\": [1, {\"y\": -0}]} , \"k2\":\"s\", "
      "\"k2\": null, \"big\": [12345678901234567890123]}, \"o\": {}}\n");
  Result<Outline> doc = ParseOutline(text, 2);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->kind, Node::Kind::kObject);
  // Drops one character at each end, the leading space and the final line feed: raw covers the
  // value alone.
  EXPECT_EQ(doc->raw, text.substr(1, text.size() - 2));
  ASSERT_EQ(doc->members.size(), 3u);
  const auto& [v_key, v] = doc->members[0];
  EXPECT_EQ(v_key, "v");
  EXPECT_EQ(v.kind, Node::Kind::kNumber);
  EXPECT_EQ(v.raw, "1");
  EXPECT_TRUE(v.members.empty());

  // The second level is split; what lies below stays as text, duplicates and
  // all, and reads back with Parse.
  const auto& [e_key, e] = doc->members[1];
  EXPECT_EQ(e_key, "e");
  EXPECT_EQ(e.kind, Node::Kind::kObject);
  // k2 counts twice here: a split level keeps every member in the order of the text, where Parse
  // would keep only the later one.
  ASSERT_EQ(e.members.size(), 4u);
  EXPECT_EQ(e.members[0].first, "kA");
  EXPECT_EQ(e.members[0].second.kind, Node::Kind::kObject);
  EXPECT_EQ(e.members[0].second.raw, R"({"x": [1, {"y": -0}]})");
  EXPECT_TRUE(e.members[0].second.members.empty());
  EXPECT_EQ(e.members[1].first, "k2");
  EXPECT_EQ(e.members[1].second.raw, R"("s")");
  EXPECT_EQ(e.members[1].second.kind, Node::Kind::kString);
  EXPECT_EQ(e.members[2].second.kind, Node::Kind::kNull);
  EXPECT_EQ(e.members[3].second.kind, Node::Kind::kArray);
  Result<Value> inner = Parse(e.members[0].second.raw);
  ASSERT_TRUE(inner) << inner.error().Message();
  // The sign of -0 survives because the value was kept as text and is only now turned into a
  // number.
  EXPECT_TRUE(
      std::signbit(inner->AsObject().Find("x")->AsArray()[1].AsObject().Find("y")->AsNumber()));

  EXPECT_EQ(doc->members[2].second.raw, "{}");
  EXPECT_TRUE(doc->members[2].second.members.empty());

  // At level 0 and for a root of another kind, nothing is split.
  Result<Outline> whole = ParseOutline(text, 0);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(whole->members.empty());
  EXPECT_EQ(whole->raw, doc->raw);
  const std::string array = Padded("[1, 2] ");
  // The level asked for matters only to objects: an array root keeps its kind and raw text, here
  // without the trailing space.
  Result<Outline> list = ParseOutline(array, 2);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->kind, Node::Kind::kArray);
  EXPECT_EQ(list->raw, "[1, 2]");
}

// Whatever is broken and wherever it is (the root, a split level, a key or
// a value left as text), the outline fails with Parse's message for the
// whole text, and it accepts what Parse accepts: the nesting limit counts
// from the top of the text, also inside values left as text.
TEST(ParseOutlineTest, AcceptsAndRejectsWhatParseDoes) {
  std::vector<std::string> texts = {
      R"({"a" 1})",
      R"({"a":1,})",
      R"({"a":{"b":1} x)",
      R"({"a":{"b":1}}})",
      R"({"a":{"b" 1}})",
      R"({"a":{"b":1,}})",
      R"({"a":{"b":1 "c":2}})",
      R"({"a":{"\x":1}})",
      "{\"a\":{\"b\x01\":1}}",
      "{\"a\":{\"\xC0\x80\":1}}",
      R"({"a":{"b":1}, "c":[1,]})",
      // A colon where the comma after a member belongs.
      R"({"":"":}})",
      R"({"a":1:2})",
      R"({"a":{"b":"c":}}})",
      R"({"a":{"b":{}:}}})",
      "{",
      "{\"a\":{\"b\":" + std::string(100000, '[') + std::string(100000, ']') + "}}",
  };
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  for (const std::string_view inner : {"1", "12345678901234567890123"}) {
    // All three shapes come to depth + 2 levels: two objects and `depth` arrays, one object and
    // depth + 1 arrays, three objects and depth - 1 arrays. The first depth thus reaches the limit
    // exactly and is accepted, the second is one level over and refused.
    for (const size_t depth : {kMaxDepth - 2, kMaxDepth - 1}) {
      texts.push_back(R"({"a":{"b":)" + nested(depth, inner) + "}}");
      texts.push_back(R"({"a":)" + nested(depth + 1, inner) + "}");
      texts.push_back(R"({"a":{"b":{"c":)" + nested(depth - 1, inner) + "}}}");
    }
  }
  for (const BadDocument& bad : BadDocuments()) {
    // Places each bad text at the root, as a member of the first and of the second split level,
    // and inside an array that is left as text.
    for (const std::string& wrapped :
         {bad.text, R"({"a":)" + bad.text + "}", R"({"a":{"b":)" + bad.text + "}}",
          R"({"a":{"b":[)" + bad.text + "]}}"}) {
      texts.push_back(wrapped);
    }
  }
  for (const std::string& text : texts) {
    // Some of these texts run to 200,000 characters, so the trace shows only the start.
    SCOPED_TRACE(text.substr(0, 80));
    Result<Value> parsed = Parse(text);
    Result<Outline> outline = ParseOutline(Padded(text), 2);
    // An empty document is fine as an element ([]).
    ASSERT_EQ(static_cast<bool>(outline), static_cast<bool>(parsed));
    if (parsed) continue;
    // The positions have to agree too, so an error inside a value left as text must be counted
    // from the start of the whole text.
    EXPECT_EQ(outline.error().Message(), parsed.error().Message());
  }

  // Splitting as deep as asked stops at the limit too.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  // Asks for far more levels than the limit allows. Each level takes the five characters {"a": and
  // so the brace that opens level 1025 is at column 1024 * 5 + 1 = 5121.
  Result<Outline> outline = ParseOutline(Padded(deep), 1000000);
  ASSERT_FALSE(outline);
  EXPECT_EQ(outline.error().Message(),
            "invalid JSON: nesting deeper than 1024 levels at line 1, column 5121");
}

// What Parse gives at `path` (the form Pick takes), compared with what Pick
// says of it.
void ExpectPickedAsParsed(const Value& root, std::string_view path, const Picked& got) {
  // Turns null as soon as a step leads nowhere, which ends the walk. With an empty path the loop
  // never runs and this stays the root.
  const Value* at = &root;
  for (std::string_view rest = path; at != nullptr && !rest.empty();) {
    size_t dot = rest.find('.');
    std::string step(rest.substr(0, dot));
    // After the last step nothing is left and the loop ends: "a.1.k" is taken as a, then 1, then
    // k.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Objects come first, so a step of digits is a key in an object and an index only in an array.
    if (const Object* obj = at->IfObject()) {
      at = obj->Find(step);
    } else if (const Array* arr = at->IfArray(); arr != nullptr && isdigit(step[0])) {
      // The digit check on the step means stoul has something to read; an index past the end, like
      // 9 in a two-element array, counts as not found.
      size_t i = std::stoul(step);
      at = i < arr->size() ? &(*arr)[i] : nullptr;
    } else {
      // Reached for a step into a scalar, such as type.x, and for a step into an array that
      // doesn't start with a digit, such as a.x.
      at = nullptr;
    }
  }
  SCOPED_TRACE(path);
  // On a mismatch this leaves only the helper; the calling test goes on with its next path.
  ASSERT_EQ(got.found, at != nullptr);
  if (at == nullptr) return;
  switch (at->kind()) {
    case Value::Kind::kNull:
      // A member that is present but null is found, with kind kNull, unlike one that is absent.
      EXPECT_EQ(got.kind, Node::Kind::kNull);
      break;
    case Value::Kind::kBool:
      EXPECT_EQ(got.kind, Node::Kind::kBool);
      EXPECT_EQ(got.boolean, at->AsBool());
      break;
    case Value::Kind::kNumber:
      EXPECT_EQ(got.kind, Node::Kind::kNumber);
      EXPECT_EQ(got.number, at->AsNumber());
      break;
    case Value::Kind::kString:
      EXPECT_EQ(got.kind, Node::Kind::kString);
      EXPECT_EQ(got.string, at->AsString());
      break;
    case Value::Kind::kArray:
      EXPECT_EQ(got.kind, Node::Kind::kArray);
      // For an array only the length is compared, and for an object below only the kind.
      EXPECT_EQ(got.size, at->AsArray().size());
      break;
    case Value::Kind::kObject:
      EXPECT_EQ(got.kind, Node::Kind::kObject);
      break;
    default:
      FAIL() << "a kind JSON never gives";
  }
}

TEST(PickTest, AgreesWithParseOrDefersToIt) {
  const std::string_view paths[] = {"",    "type", "index",  "delta", "delta.text", "a.1", "a.1.k",
                                    "a.9", "a.x",  "type.x", "n",     "z",          "t"};
  struct Case {
    std::string_view doc;
    bool picked;  // false: invalid, or a document for Parse's slower reader
  };
  // Duplicates are in here on purpose: with two "delta" members, delta.text must come from the
  // later one and give y, and the a.1.k that is first "v" and then null must give null.
  const Case cases[] = {
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       true},
      {R"({"type":"a","type":"b","index":1.0,"delta":{"text":"x\u00e9\n"},"delta":{"text":"y"}})",
       true},
      {R"({"a":[0,{"k":"v","k":null}],"n":-1e300,"z":null,"t":true,"index":2.5})", true},
      {R"({"n":1.5e3,"delta":[],"type":{}})", true},
      {R"([1,2,3])", true},
      {R"("just a string")", true},
      {R"({"n":123456789012345678901234567890})", false},  // beyond 64 bits
      {R"({"n":-0})", false},
      {R"({"type":"x",})", false},
      {R"({"text":"\ud800"})", false},  // a lone surrogate
      {"{\"text\":\"\xff\"}", false},   // invalid UTF-8
      {R"({"n":1e400})", false},        // out of range
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Picked got[std::size(paths)];
    ASSERT_EQ(Pick(c.doc, paths, got), c.picked);
    Result<Value> parsed = Parse(c.doc);
    // A refusal by Pick doesn't mean the text is invalid: Parse reads the documents with the
    // 30-digit integer and with -0, and rejects the other refused ones. The result is therefore
    // not judged here.
    if (!c.picked) continue;
    ASSERT_TRUE(parsed) << parsed.error().Message();
    for (size_t i = 0; i < std::size(paths); ++i) ExpectPickedAsParsed(*parsed, paths[i], got[i]);
  }
}

TEST(PickTest, LeavesLargeDocumentsToParse) {
  // The string alone is 2^20 characters, so the document is a little over that. The short document
  // of the same shape is picked below, which leaves size as the only reason for the refusal.
  std::string big = R"({"text":")" + std::string(size_t{1} << 20, 'x') + R"("})";
  const std::string_view paths[] = {"text"};
  Picked got[1];
  EXPECT_FALSE(Pick(big, paths, got));
  EXPECT_TRUE(Pick(R"({"text":"x"})", paths, got));
  EXPECT_EQ(got[0].string, "x");
}

}  // namespace
}  // namespace norvale::json
