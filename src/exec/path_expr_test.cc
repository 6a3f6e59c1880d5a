/*
 * Checks path resolution, template rendering and value text forms against tables of inputs and
 * exact expected texts, so a reworded error message fails here just as a wrong value does. Paths
 * run against contexts filled beforehand with inputs, node outputs and iteration variables, some
 * of which share a name so that precedence shows. Describe folds success and failure into one
 * pair, which lets a single loop check both. The rendering and text form tests compare plain
 * strings and treat failures in tests of their own.
 */
#include "exec/path_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace norvale::exec {
namespace {

Value Str(std::string s) { return Value::String(std::move(s)); }
Value Num(double d) { return Value::Number(d); }
Value Obj(std::vector<Object::Entry> entries) {
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}

// Outcome of one call: the value's JSON, or the error message.
struct Outcome {
  // Compared along with the text, since a string value and an error message could read alike.
  bool ok;
  std::string text;
};
// Encoding keeps types visible: the string it becomes "it" with its quotes, while the number 1
// stays 1. A resolved value that JSON cannot hold still counts as ok and shows the marker text,
// which no case expects.
Outcome Describe(const Result<Value>& r) {
  if (!r) return {false, r.error().Message()};
  Result<std::string> json = json::Encode(*r);
  return {true, json ? *json : "<unencodable>"};
}

class ResolveTest : public ::testing::Test {
 protected:
  // The input nul is present but null and has to resolve to null, whereas a name that is absent
  // has to fail. obj is nested so that a path can walk through objects and also run into a string.
  ResolveTest()
      : ctx_(Object::FromEntries({
            {"city", Str("Oslo")},
            {"nul", Value()},
            {"obj", Obj({{"a", Obj({{"b", Str("deep")}})}, {"s", Str("str")}})},
        })) {
    // Here a is a string, so $.summarize.output.a.b.c must fail at a, before b or c is looked up.
    ctx_.SetNodeOutput("summarize", Obj({{"text", Str("hi")},
                                         {"items", Value::FromArray(Array{Num(1), Num(2)})},
                                         {"a", Str("str")},
                                         {"nested", Obj({{"k", Value()}})}}));
    ctx_.SetIterVar("item", Str("it"));
    ctx_.SetIterVar("row", Obj({{"x", Num(1)}}));
    // Shares its name with the inputs prefix: $.inputs alone gives iv, but $.inputs.city must go
    // to the flow inputs and give Oslo.
    ctx_.SetIterVar("inputs", Str("iv"));
  }
  ExecutionContext ctx_;
};

TEST_F(ResolveTest, Paths) {
  // Follows the quoted path when the path ends too early. A lone name is enough only for an
  // iteration variable, so $.item resolves while $.summarize fails this way although that node has
  // an output.
  const std::string too_short =
      ": too short \u2014 expected $.inputs.<field>, $.<node>.output[.<path>], or $.<iter_var>";
  struct Case {
    std::string path;
    bool ok;
    std::string text;  // JSON of the value, or the whole error message
  };
  // The cases also fix which part of a path gets the blame. A missing key is named alone, so
  // $.row.y.z reports y and not z. A step into something that is not an object quotes the path up
  // to that value, as $.inputs.obj.s for $.inputs.obj.s.x. An empty segment below output is looked
  // up as the key "", while $.a..b already fails on the shape of the node reference.
  const Case cases[] = {
      {"inputs.city", false, R"(path "inputs.city": must start with $.)"},
      {"", false, R"(path "": must start with $.)"},
      {"$", false, R"(path "$": must start with $.)"},
      {"$x.a", false, R"(path "$x.a": must start with $.)"},
      {"$.", false, R"(path "$.")" + too_short},
      {"$.summarize", false, R"(path "$.summarize")" + too_short},
      {"$.item", true, R"("it")"},
      // An iteration variable named "inputs" is reachable only on its own.
      {"$.inputs", true, R"("iv")"},
      {"$.inputs.", false, R"(path "$.inputs.": $.inputs requires a field name)"},
      {"$.inputs.city", true, R"("Oslo")"},
      {"$.inputs.missing", false, R"(path "$.inputs.missing": input field "missing" not found)"},
      {"$.inputs.nul", true, "null"},
      {"$.inputs.obj.a.b", true, R"("deep")"},
      {"$.inputs.obj.zz", false, R"(path "$.inputs.obj.zz": key "zz" not found)"},
      {"$.inputs.obj.s.x", false,
       R"(path "$.inputs.obj.s.x": cannot index into string at "$.inputs.obj.s")"},
      {"$.inputs.nul.x", false,
       R"(path "$.inputs.nul.x": cannot index into null at "$.inputs.nul")"},
      {"$.item.x", false, R"(path "$.item.x": cannot index into string at "$.item")"},
      {"$.row.x", true, "1"},
      {"$.row.y.z", false, R"(path "$.row.y.z": key "y" not found)"},
      {"$.summarize.output.text", true, R"("hi")"},
      {"$.summarize.output.nested.k", true, "null"},
      {"$.summarize.output.nested.k.z", false,
       R"(path "$.summarize.output.nested.k.z": cannot index into null at "$.summarize.output.nested.k")"},
      {"$.summarize.output.items.0", false,
       R"(path "$.summarize.output.items.0": cannot index into array at "$.summarize.output.items")"},
      {"$.summarize.output.a.b.c", false,
       R"(path "$.summarize.output.a.b.c": cannot index into string at "$.summarize.output.a")"},
      {"$.summarize.output.missing", false,
       R"(path "$.summarize.output.missing": key "missing" not found)"},
      {"$.summarize.output..x", false, R"(path "$.summarize.output..x": key "" not found)"},
      // A node that has not run is null, whatever follows.
      {"$.other.output", true, "null"},
      {"$.other.output.text.more", true, "null"},
      {"$.summarize.result", false,
       R"(path "$.summarize.result": node reference must be $.<node>.output[.<path>])"},
      {"$.a..b", false, R"(path "$.a..b": node reference must be $.<node>.output[.<path>])"},
  };
  for (const Case& c : cases) {
    // Puts the failing path into the report; the EXPECT checks below let the remaining rows run
    // after a mismatch.
    SCOPED_TRACE(c.path);
    Outcome got = Describe(Resolve(ctx_, c.path));
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.text);
  }
}

// Indices may follow any segment; a key spelled with its brackets keeps
// naming what it named before indices existed.
TEST(ResolveIndexTest, ListElements) {
  auto list = [](Array elements) { return Value::FromArray(std::move(elements)); };
  // In grid, [1][0] must give 3; taking the indices in the wrong order would give 2. odd[0] is one
  // whole key, and there is no key odd that an index could apply to.
  ExecutionContext ctx(Object::FromEntries({
      {"docs",
       list({Obj({{"title", Str("a")}}), Obj({{"title", Str("b")}}), Obj({{"title", Str("c")}})})},
      {"grid", list({list({Num(1), Num(2)}), list({Num(3), Num(4)})})},
      {"odd[0]", Str("literal")},
      {"city", Str("Oslo")},
  }));
  // k[1] is a literal key inside a node output, so the exact spelling is tested below the top
  // level too.
  ctx.SetNodeOutput(
      "search", Obj({{"hits", list({Str("h0"), Str("h1")})}, {"m", Obj({{"k[1]", Str("kept")}})}}));
  // The whole output is a list, so an index can follow the word output directly.
  ctx.SetNodeOutput("listed", list({Str("first"), Str("last")}));
  ctx.SetIterVar("pair", list({Num(10), Num(20)}));
  struct Case {
    std::string path;
    bool ok;
    std::string text;
  };
  // hits has two elements: -1 becomes 2 - 1 = 1 and gives h1, while -3 becomes 2 - 3 = -1 and
  // fails, with the index reported as written. A step into a wrong kind of value quotes the
  // indices already taken, so the third [0] on grid stops at $.inputs.grid[0][0]. Brackets without
  // a plain or negative integer, such as [x], [+1] and [], leave the whole segment to be looked up
  // as a key.
  const Case cases[] = {
      {"$.search.output.hits[0]", true, R"("h0")"},
      {"$.search.output.hits[-1]", true, R"("h1")"},
      {"$.search.output.hits[2]", false,
       R"(path "$.search.output.hits[2]": index 2 not found in a list of 2)"},
      {"$.search.output.hits[-3]", false,
       R"(path "$.search.output.hits[-3]": index -3 not found in a list of 2)"},
      {"$.inputs.docs[1].title", true, R"("b")"},
      {"$.inputs.docs[-1].title", true, R"("c")"},
      {"$.inputs.docs[1].missing", false,
       R"(path "$.inputs.docs[1].missing": key "missing" not found)"},
      {"$.inputs.grid[1][0]", true, "3"},
      {"$.inputs.grid[-1][-1]", true, "4"},
      {"$.inputs.grid[0][0][0]", false,
       R"(path "$.inputs.grid[0][0][0]": cannot index into number at "$.inputs.grid[0][0]")"},
      {"$.inputs.city[0]", false,
       R"(path "$.inputs.city[0]": cannot index into string at "$.inputs.city")"},
      {"$.inputs.docs[0][0]", false,
       R"(path "$.inputs.docs[0][0]": cannot index into object at "$.inputs.docs[0]")"},
      {"$.inputs.docs[1].title.x", false,
       R"(path "$.inputs.docs[1].title.x": cannot index into string at "$.inputs.docs[1].title")"},
      {"$.inputs.missing[0]", false,
       R"(path "$.inputs.missing[0]": input field "missing" not found)"},
      {"$.listed.output[0]", true, R"("first")"},
      {"$.listed.output[-1]", true, R"("last")"},
      {"$.pair[1]", true, "20"},
      {"$.pair[2]", false, R"(path "$.pair[2]": index 2 not found in a list of 2)"},
      // A node that has not run is null, whatever follows.
      {"$.other.output[0].x", true, "null"},
      // Not indices: the segment is a key as written.
      {"$.inputs.odd[0]", true, R"("literal")"},
      {"$.search.output.m.k[1]", true, R"("kept")"},
      {"$.search.output.hits[x]", false,
       R"(path "$.search.output.hits[x]": key "hits[x]" not found)"},
      {"$.search.output.hits[+1]", false,
       R"(path "$.search.output.hits[+1]": key "hits[+1]" not found)"},
      {"$.search.output.hits[]", false, R"(path "$.search.output.hits[]": key "hits[]" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome got = Describe(Resolve(ctx, c.path));
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.text);
  }
}

// Compares values instead of JSON text: a path that ends at output must give what NodeOutput
// returns.
TEST_F(ResolveTest, WholeOutput) {
  Result<Value> r = Resolve(ctx_, "$.summarize.output");
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, *ctx_.NodeOutput("summarize"));
}

TEST(ResolvePrecedenceTest, IterationVariableHidesNodeButNotInputs) {
  ExecutionContext ctx(Object::FromEntries({{"x", Str("input")}}));
  ctx.SetNodeOutput("n", Obj({{"v", Str("node")}}));
  // The variable imitates a node's shape, with an output object that holds v. Both readings of
  // $.n.output.v are therefore valid, and precedence alone decides between var and node.
  ctx.SetIterVar("n", Obj({{"output", Obj({{"v", Str("var")}})}}));
  // Has a field x like the real inputs, so a lookup that went to the variable would succeed and
  // return var.
  ctx.SetIterVar("inputs", Obj({{"x", Str("var")}}));
  EXPECT_EQ(Resolve(ctx, "$.n.output.v"), Str("var"));
  EXPECT_EQ(Resolve(ctx, "$.inputs.x"), Str("input"));
}

TEST(RenderTest, Templates) {
  // The value of loop is itself a placeholder; a second pass over the result would turn it into
  // Ada.
  const Object vars = Object::FromEntries({
      {"name", Str("Ada")},
      {"n", Num(3)},
      {"t", Value::Bool(true)},
      {"z", Value()},
      {"o", Obj({{"b", Num(2)}, {"a", Num(1)}})},
      {"loop", Str("{{ name }}")},
      {"_x9", Str("w")},
      {"list", Value::FromArray(Array{Str("x"), Str("y"), Str("z")})},
      {"grid",
       Value::FromArray(Array{Value::FromArray(Array{Num(1)}), Value::FromArray(Array{Num(3)})})},
  });
  // There is no flag for failure, because malformed placeholders stay as text and are not errors.
  struct Case {
    std::string tmpl;
    std::string want;
  };
  // In {{{ name }}} no match can start at offset 0, where a third brace stands in place of the
  // name. At offset 1 {{ name }} matches, so one brace stays on each side and the result is {Ada}.
  // In {{{{name}} offsets 0 and 1 fail and 2 matches, which leaves {{Ada. A space inside the
  // brackets, as in list[1 ], breaks the pattern although spaces around the name are allowed.
  const Case cases[] = {
      {"Hello {{ name }}!", "Hello Ada!"},
      {"{{name}}", "Ada"},
      {"{{\tname\n}}", "Ada"},
      {"{{ \r\f name \t}}", "Ada"},
      {"{{_x9}}", "w"},
      {"{{ n }}", "3"},
      {"{{ t }}", "true"},
      {"[{{ z }}]", "[]"},
      {"{{ o }}", R"({"a":1,"b":2})"},
      {"{{name}}{{name}} {{ n }}", "AdaAda 3"},
      {"{{ list[0] }}-{{list[-1]}}", "x-z"},
      {"{{ grid[1][0] }}", "3"},
      {"{{ list[1 ] }}", "{{ list[1 ] }}"},
      {"{{ list[a] }}", "{{ list[a] }}"},
      // Not placeholders: left as written.
      {"no placeholders", "no placeholders"},
      {"", ""},
      {"{{ a.b }}", "{{ a.b }}"},
      {"{{ a-b }}", "{{ a-b }}"},
      {"{{}}", "{{}}"},
      {"{{  }}", "{{  }}"},
      {"{{ name }", "{{ name }"},
      {"{ name }}", "{ name }}"},
      {"{{\vname}}", "{{\vname}}"},                  // \v is not in \s
      {"{{ na\xC3\xAFve }}", "{{ na\xC3\xAFve }}"},  // \w is ASCII only
      {"{{ name x }}", "{{ name x }}"},
      // Leftmost match: the scan resumes one brace later.
      {"{{{ name }}}", "{Ada}"},
      {"{{{{name}}", "{{Ada"},
      {"{{ name }}}}", "Ada}}"},
      // Inserted text is never scanned again.
      {"{{ loop }}", "{{ name }}"},
      {"{{ loop }}{{ name }}", "{{ name }}Ada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<std::string> got = Render(c.tmpl, vars);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RenderTest, ErrorsNameTheFirstFailingPlaceholder) {
  const Object vars = Object::FromEntries({{"ok", Str("x")}});
  struct Case {
    std::string tmpl;
    std::string want;
  };
  // In the second row ok is filled and both m1 and m2 are unknown, yet only m1, the leftmost, is
  // reported. Ok fails because case matters, and ok[0] because ok holds a string, which has no
  // elements.
  const Case cases[] = {
      {"Hello {{ name }}!", "template placeholder {{ name }} has no corresponding input"},
      {"{{ok}} {{ m1 }} {{ m2 }}", "template placeholder {{ m1 }} has no corresponding input"},
      {"{{ Ok }}", "template placeholder {{ Ok }} has no corresponding input"},
      {"{{ ok[0] }}", "template placeholder {{ ok[0] }} has no corresponding input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<std::string> got = Render(c.tmpl, vars);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(RenderTest, UnencodableValueFails) {
  // JSON has no form for NaN. The object around it makes the value go through JSON encoding, and
  // the message then names the outer type, object.
  const Value bad = Obj({{"x", Num(std::numeric_limits<double>::quiet_NaN())}});
  // The encoder's own message is reused in the expected text below, so its wording is not fixed
  // here.
  Result<std::string> encoded = json::Encode(bad);
  ASSERT_FALSE(encoded);
  // ok comes first in the template and has a value, so one successful placeholder must not hide
  // the later failure.
  Result<std::string> got =
      Render("{{ ok }} {{ bad }}", Object::FromEntries({{"bad", bad}, {"ok", Str("x")}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "template placeholder {{ bad }}: cannot marshal value of type object to string: " +
                encoded.error().Message());
}

TEST(ValueToStringTest, TextForms) {
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  // A number alone is positional, so 1e21 is written out with 21 zeros, but inside an object it
  // follows JSON and becomes 1e+21. Strings are unquoted alone and escaped within JSON. One file
  // gives its name, while a list of files is JSON with the bytes in base64, where hi reads aGk=.
  // int max lies above 2^53 and would come out altered if it passed through a double.
  const Case cases[] = {
      {"null", Value(), ""},
      {"string", Str("a \"b\""), "a \"b\""},
      {"true", Value::Bool(true), "true"},
      {"false", Value::Bool(false), "false"},
      {"int", Value::Int(-42), "-42"},
      {"int max", Value::Int(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {"whole double", Num(3), "3"},
      {"fraction", Num(2.50), "2.5"},
      {"negative", Num(-0.25), "-0.25"},
      {"tenth", Num(0.1), "0.1"},
      {"third", Num(1.0 / 3), "0.3333333333333333"},
      {"large", Num(1e21), "1000000000000000000000"},
      {"larger", Num(1.5e22), "15000000000000000000000"},
      {"small", Num(1e-7), "0.0000001"},
      {"small digits", Num(1.25e-8), "0.0000000125"},
      {"big integer", Num(123456789012), "123456789012"},
      {"file", Value::File({"a.pdf", MakeBytes("%PDF"), "application/pdf"}), "a.pdf"},
      {"array", Value::FromArray(Array{Num(1), Str("a"), Value()}), R"([1,"a",null])"},
      {"object", Obj({{"b", Value::FromArray(Array{Value::Bool(true), Value()})}, {"a", Num(1)}}),
       R"({"a":1,"b":[true,null]})"},
      {"escapes", Obj({{"k", Str("<&>")}}), R"({"k":"\u003c\u0026\u003e"})"},
      {"number in object", Obj({{"k", Num(1e21)}}), R"({"k":1e+21})"},
      {"image", Value::Image({MakeBytes("\x01\x02"), "image/png"}),
       R"({"Data":"AQI=","MediaType":"image/png"})"},
      {"file array", Value::Files({{"a.txt", MakeBytes("hi"), "text/plain"}}),
       R"([{"Name":"a.txt","Data":"aGk=","MediaType":"text/plain"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ValueToString(c.value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ValueToStringTest, ExtremeDoublesStayPositional) {
  Result<std::string> tiny = ValueToString(Num(5e-324));
  ASSERT_TRUE(tiny);
  // Two characters for the leading zero and the point, 323 zeros and the digit 5 make 326, as the
  // 5 stands at the 324th decimal place.
  EXPECT_EQ(tiny->size(), 2u + 323u + 1u);
  EXPECT_TRUE(tiny->starts_with("0.000"));
  EXPECT_TRUE(tiny->ends_with("5"));
  // The largest double is about 1.8e308, so its integer part has 309 digits.
  Result<std::string> huge = ValueToString(Num(std::numeric_limits<double>::max()));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size(), 309u);
  // Fixes the first 17 digits only; the next check requires the rest to be digits without saying
  // which.
  EXPECT_TRUE(huge->starts_with("17976931348623157"));
  // Rules out a sign, a decimal point and an exponent at once.
  EXPECT_EQ(huge->find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace norvale::exec
