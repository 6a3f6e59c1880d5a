/*
 * Pins the observable behavior of the node input functions, down to the exact text of their
 * errors. Most tests are tables: each row goes through one function, and a failing row is named by
 * SCOPED_TRACE. The binding tests share a fixture that writes real files and puts their paths into
 * an ExecutionContext as the output of a node, so a binding travels from path expression to string
 * to loaded file. Config tests feed raw JSON text, since that is what a RawMap holds, and results
 * are often compared as encoded JSON.
 */
#include "exec/node_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/json.h"
#include "testing/temp_dir.h"

namespace norvale::exec {
namespace {

Value Str(std::string s) { return Value::String(std::move(s)); }
Value Num(double d) { return Value::Number(d); }
Value Obj(std::vector<Object::Entry> entries) {
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}
// A parse failure is recorded with EXPECT, not ASSERT, because ASSERT returns void and cannot be
// used in a function that returns a value. The null returned then lets the caller run on, with the
// test already marked failed.
Value MustParse(std::string_view text) {
  Result<Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(CoerceDeclaredInputsTest, DecodesStringsOfConvertingTypes) {
  struct Case {
    std::string type;
    Value given;
    Value want;
  };
  // The declared type only decides whether a string is decoded, not what it may become: "2.5"
  // under integer gives 2.5, "[1,2]" under number gives an array and "null" under array gives
  // null. Text that is no JSON, such as twelve, stays a string. Type string and the empty type
  // leave even decodable text alone.
  const Case cases[] = {
      {"integer", Str("12"), Num(12)},
      {"integer", Str("twelve"), Str("twelve")},
      {"integer", Str("2.5"), Num(2.5)},
      {"number", Str("[1,2]"), MustParse("[1,2]")},
      {"boolean", Str("true"), Value::Bool(true)},
      {"boolean", Str("\"yes\""), Str("yes")},
      {"object", Str(R"({"a":1})"), MustParse(R"({"a":1})")},
      {"array", Str("null"), Value()},
      {"string", Str(R"({"a":1})"), Str(R"({"a":1})")},
      {"", Str("12"), Str("12")},
      // Values that are not strings are left alone.
      {"integer", Value::Bool(true), Value::Bool(true)},
      {"number", Num(3), Num(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + *json::Encode(c.given));
    // The undeclared entry holds "12", which would decode to a number, so a coercion that ignored
    // the declarations would show up here.
    Object inputs = Object::FromEntries({{"x", c.given}, {"undeclared", Str("12")}});
    // The reverse case: a field declared but not given must not be created by the coercion.
    DeclaredInputs declared{{"x", {c.type}}, {"absent", {"integer"}}};
    Object& out = CoerceDeclaredInputs(inputs, declared);
    // Compares addresses: the object is edited in place and returned by reference, not copied.
    EXPECT_EQ(&out, &inputs);
    EXPECT_EQ(inputs.Get("x"), c.want);
    EXPECT_EQ(inputs.Get("undeclared"), Str("12"));
    EXPECT_FALSE(inputs.Contains("absent"));
  }
}

class ResolveNodeInputsTest : public ::testing::Test {
 protected:
  ResolveNodeInputsTest() {
    pdf_ = dir_.Write("notes/a.PDF", "not really a pdf");
    // The length 16 is needed because the literal holds NUL bytes, at which a plain C string
    // conversion would stop: 8 signature bytes, 4 length bytes and the 4 letters of IHDR. The name
    // has no extension, so the type can come only from these bytes.
    png_ = dir_.Write("photo", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    empty_ = dir_.Write("empty", "");
    txt_ = dir_.Write("b.txt", "hello");
    // The paths are known only once the files are written, so they enter the context here and not
    // in its initializer. The number in "mixed" sits second, behind a loadable file, so that the
    // failure has to name element 1.
    ctx_.SetNodeOutput("prep", Obj({{"doc", Str(pdf_)},
                                    {"paths", Value::FromArray(Array{Str(png_), Str(empty_)})},
                                    {"mixed", Value::FromArray(Array{Str(txt_), Num(5)})},
                                    {"n", Num(1)}}));
  }

  static bundle::Node WithBindings(std::map<std::string, bundle::InputBinding, std::less<>> in) {
    bundle::Node node;
    node.type = "tool_call";
    node.inputs = std::move(in);
    return node;
  }

  testing::TempDir dir_;
  std::string pdf_, png_, empty_, txt_;
  // No node called "later" is ever given an output. Resolve returns null for such a node instead
  // of failing, and the tests rely on that to get a null from a valid path.
  ExecutionContext ctx_{Object::FromEntries({{"city", Str("Oslo")}, {"obj", Obj({})}})};
};

TEST_F(ResolveNodeInputsTest, ResolvesEveryBinding) {
  Result<Object> got =
      ResolveNodeInputs(WithBindings({{"city", {"$.inputs.city", "", false}},
                                      {"typed", {"$.inputs.obj", "string", false}},
                                      {"later", {"$.later.output", "", false}},
                                      {"opt", {"$.inputs.missing", "file_path", true}},
                                      {"doc", {"$.prep.output.doc", "file_path", false}},
                                      {"pics", {"$.prep.output.paths", "file_path_array", false}}}),
                        ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  // Null results count too: "later" and "opt" keep their entries, so all six bindings appear.
  EXPECT_EQ(got->size(), 6u);
  EXPECT_EQ(got->Get("city"), Str("Oslo"));
  EXPECT_EQ(got->Get("typed"), Obj({}));  // no type is enforced
  EXPECT_EQ(got->Get("later"), Value());
  // Checked apart from the value, since an optional binding that fails to resolve must leave an
  // explicit null under its name. Its file_path type is not applied to that null.
  EXPECT_TRUE(got->Contains("opt"));
  EXPECT_EQ(got->Get("opt"), Value());

  const Value doc = got->Get("doc");
  ASSERT_TRUE(doc.IsFile());
  EXPECT_EQ(doc.AsFile().name, "a.PDF");
  EXPECT_EQ(doc.AsFile().media_type, "application/pdf");  // by extension, not content
  EXPECT_EQ(*doc.AsFile().data, "not really a pdf");

  const Value pics = got->Get("pics");
  ASSERT_TRUE(pics.IsFileArray());
  ASSERT_EQ(pics.AsFiles().size(), 2u);
  EXPECT_EQ(pics.AsFiles()[0].name, "photo");
  // With no extension to go by, the PNG signature decides the type.
  EXPECT_EQ(pics.AsFiles()[0].media_type, "image/png");
  EXPECT_EQ(pics.AsFiles()[1].name, "empty");
  // Neither an extension nor a byte to inspect is left here, and the type falls back to plain
  // text. An empty file loads as a valid file of size 0.
  EXPECT_EQ(pics.AsFiles()[1].media_type, "text/plain; charset=utf-8");
  EXPECT_EQ(pics.AsFiles()[1].size(), 0u);
}

// A fixed value stands in for a path: any JSON kind, typed as a path would be.
TEST_F(ResolveNodeInputsTest, FixedValues) {
  const Value list = Value::FromArray(Array{Num(1), Str("two")});
  const Value obj = Obj({{"k", Value::Bool(true)}});
  // Leaves `from` and `optional` at their defaults, so the binding carries a value and no path.
  auto fixed = [](Value v, std::string type = "") {
    bundle::InputBinding b;
    b.type = std::move(type);
    b.value = std::move(v);
    return b;
  };
  Result<Object> got = ResolveNodeInputs(WithBindings({{"null", fixed(Value())},
                                                       {"bool", fixed(Value::Bool(false))},
                                                       {"num", fixed(Num(2.5))},
                                                       {"str", fixed(Str("$.inputs.city"))},
                                                       {"list", fixed(list)},
                                                       {"obj", fixed(obj)},
                                                       {"doc", fixed(Str(txt_), "file_path")}}),
                                         ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Get("null"), Value());
  EXPECT_TRUE(got->Contains("null"));
  EXPECT_EQ(got->Get("bool"), Value::Bool(false));
  EXPECT_EQ(got->Get("num"), Num(2.5));
  EXPECT_EQ(got->Get("str"), Str("$.inputs.city"));  // a value, never a path
  EXPECT_EQ(got->Get("list"), list);
  EXPECT_EQ(got->Get("obj"), obj);
  // The type applies to a fixed value as well: the string is taken as a file path and the file is
  // loaded.
  ASSERT_TRUE(got->Get("doc").IsFile());
  EXPECT_EQ(*got->Get("doc").AsFile().data, "hello");

  bundle::InputBinding both = fixed(Num(1));
  both.from = "$.inputs.city";
  // Being optional excuses only a path that does not resolve. A binding with both sources is
  // refused even though its path would resolve here.
  both.optional = true;
  Result<Object> refused = ResolveNodeInputs(WithBindings({{"x", both}}), ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(resolving input "x": give either from or value, not both)");
}

TEST_F(ResolveNodeInputsTest, NodeWithoutBindingsGivesEmptyObject) {
  Result<Object> got = ResolveNodeInputs(WithBindings({}), ctx_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(ResolveNodeInputsTest, Failures) {
  const std::string missing = dir_.Path("nope.txt");
  // Adds a second node beside "prep" from the fixture. The missing file's path is built from the
  // temporary directory, so the expected message has to be assembled at run time.
  ctx_.SetNodeOutput("bad", Obj({{"missing", Str(missing)}, {"empty", Str("")}}));
  struct Case {
    std::string name;
    bundle::InputBinding binding;
    std::string want;
  };
  // Optional does not help once the path resolves: "$.later.output" gives null successfully, and
  // the null then fails the type check. A bad array element puts its zero-based index after the
  // quoted input name, as in "x"[1], and reports the rest as a single file_path would.
  const Case cases[] = {
      {"required path",
       {"$.inputs.missing", "", false},
       R"(resolving input "x": path "$.inputs.missing": input field "missing" not found)"},
      {"file from a bad path",
       {"inputs.a", "file_path", false},
       R"(resolving input "x": path "inputs.a": must start with $.)"},
      {"null file path, even optional",
       {"$.later.output", "file_path", true},
       R"(resolving input "x": type "file_path" requires a string, got null)"},
      {"number as file path",
       {"$.prep.output.n", "file_path", false},
       R"(resolving input "x": type "file_path" requires a string, got number)"},
      {"empty file path",
       {"$.bad.output.empty", "file_path", false},
       R"(resolving input "x": type "file_path" path must not be empty)"},
      {"missing file",
       {"$.bad.output.missing", "file_path", false},
       "resolving input \"x\": reading file \"" + missing + "\": open " + missing +
           ": no such file or directory"},
      {"array of a string",
       {"$.prep.output.doc", "file_path_array", false},
       R"(resolving input "x": "file_path_array" requires an array, got string)"},
      {"array of null",
       {"$.later.output", "file_path_array", true},
       R"(resolving input "x": "file_path_array" requires an array, got null)"},
      {"bad element",
       {"$.prep.output.mixed", "file_path_array", false},
       R"(resolving input "x"[1]: type "file_path" requires a string, got number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Object> got = ResolveNodeInputs(WithBindings({{"x", c.binding}}), ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(LoadFileValueTest, ReadsNameBytesAndType) {
  testing::TempDir dir;
  const std::string path = dir.Write("data.json", "{}");
  Result<FileValue> file = LoadFileValue(Str(path));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->name, "data.json");
  EXPECT_EQ(*file->data, "{}");
  EXPECT_EQ(file->media_type, "application/json");
}

// A file input is read only from a regular file of bounded size: a FIFO
// fails at once, an endless device or a giant file is refused unread.
TEST(LoadFileValueTest, RefusesSpecialAndGiantFiles) {
  testing::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  // Nothing ever opens the write end, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.Write("huge.bin", "");
  // 2048 << 20 is 2147483648 bytes, exactly 2 GiB, and the extra byte is the smallest size over
  // the limit. The shift is done in off_t because the result does not fit a 32-bit int. Extending
  // by truncate writes no data, so the test stays fast.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{2048} << 20) + 1), 0);
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {huge, huge + ": file is larger than the 2 GiB limit for file inputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FileValue> file = LoadFileValue(Str(c.path));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), "reading file \"" + c.path + "\": " + c.cause);
  }
}

TEST(ConfigReadersTest, ConfigInt) {
  // Values are JSON text, not strings: "3" is the number 3, while "\"3\"" is a JSON string and
  // must be refused.
  const bundle::RawMap config{{"n", "3"},
                              {"neg", "-7"},
                              {"nul", "null"},
                              {"frac", "2.5"},
                              {"exp", "1e3"},
                              {"str", "\"3\""},
                              {"bool", "true"},
                              {"obj", "{}"},
                              {"big", "9223372036854775808"},
                              {"max", "9223372036854775807"}};
  struct Case {
    std::string key;
    std::optional<int64_t> want;
    std::string error;  // empty when it succeeds
  };
  // The spelling of the number counts, not just its value: 1e3 equals 1000 but is refused. "max"
  // and "big" are neighbors on either side of the 64-bit limit, so a detour through double, which
  // cannot tell them apart, would fail one of them. Null reads as 0, while an absent key gives
  // nullopt.
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"n", 3, ""},
      {"neg", -7, ""},
      {"nul", 0, ""},
      {"max", INT64_MAX, ""},
      {"frac",
       {},
       R"(config field "frac" must be an integer: cannot decode number 2.5 as integer)"},
      {"exp", {}, R"(config field "exp" must be an integer: cannot decode number 1e3 as integer)"},
      {"big",
       {},
       R"(config field "big" must be an integer: cannot decode number 9223372036854775808 as integer)"},
      {"str", {}, R"(config field "str" must be an integer: cannot decode string as integer)"},
      {"bool", {}, R"(config field "bool" must be an integer: cannot decode boolean as integer)"},
      {"obj", {}, R"(config field "obj" must be an integer: cannot decode object as integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<std::optional<int64_t>> got = ConfigInt(config, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ConfigReadersTest, ConfigStrings) {
  // In "esc" the raw literal holds a backslash and an n, which JSON decoding turns into one
  // newline.
  const bundle::RawMap config{
      {"s", "\"flows/a@1\""}, {"nul", "null"}, {"num", "3"}, {"arr", "[1]"}, {"esc", R"("a\nb")"}};
  struct Case {
    std::string key;
    std::optional<std::string> want;  // nullopt: absent
    std::string error;                // empty when it succeeds
  };
  const Case cases[] = {
      {"s", "flows/a@1", ""},
      {"esc", "a\nb", ""},
      {"nul", "", ""},
      {"absent", std::nullopt, ""},
      {"num", {}, R"(config field "num" must be a string: cannot decode number 3 as string)"},
      {"arr", {}, R"(config field "arr" must be a string: cannot decode array as string)"},
  };
  // Both readers run on every key, because they must agree on everything except an absent one: an
  // error for the required reader, nullopt for the optional one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<std::string> required = ConfigString(config, c.key);
    Result<std::optional<std::string>> optional = ConfigOptionalString(config, c.key);
    // Errors have to be tested first. Failing rows also leave `want` as nullopt, so the next
    // branch would take them for absent keys.
    if (!c.error.empty()) {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().Message(), c.error);
      ASSERT_FALSE(optional);
      EXPECT_EQ(optional.error().Message(), c.error);
    } else if (!c.want) {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().Message(), "config missing required field \"" + c.key + "\"");
      ASSERT_TRUE(optional);
      EXPECT_EQ(*optional, std::nullopt);
    } else {
      ASSERT_TRUE(required) << required.error().Message();
      EXPECT_EQ(*required, *c.want);
      ASSERT_TRUE(optional) << optional.error().Message();
      EXPECT_EQ(*optional, c.want);
    }
  }
}

TEST(RenderArgsTest, Arguments) {
  const Object vars = Object::FromEntries({{"topic", Str("AI")}, {"n", Num(2)}});
  struct Case {
    std::string args;  // raw config.args; "-" for none
    std::string want;  // JSON of the result, or the whole error message
    bool ok;
  };
  // Only top-level strings are templates: "{{ topic }}" inside "nested" and "{{ n }}" inside the
  // list come out untouched. A rendered argument is always a string, so n = 2 gives "2", and null
  // renders to "". Of two equal keys the last wins.
  const Case cases[] = {
      {"-", "{}", true},
      {"null", "{}", true},
      {"{}", "{}", true},
      {R"({"q": "{{ topic }} news", "n": 3, "nested": {"s": "{{ topic }}"}, "l": ["{{ n }}"]})",
       R"({"l":["{{ n }}"],"n":3,"nested":{"s":"{{ topic }}"},"q":"AI news"})", true},
      {R"({"x": null, "b": false, "count": "{{ n }}"})", R"({"b":false,"count":"2","x":""})", true},
      {R"({"a": "first", "a": "{{ topic }}"})", R"({"a":"AI"})", true},
      {"[1]", "config.args must be an object: cannot decode array as object", false},
      {R"("{{ topic }}")", "config.args must be an object: cannot decode string as object", false},
      {R"({"q": "{{ nope }}"})",
       R"(arg "q": template placeholder {{ nope }} has no corresponding input)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    bundle::RawMap config{{"tool", "\"t@1\""}};
    // Leaving the key out and setting it to the JSON text null are separate inputs, though both
    // give an empty object.
    if (c.args != "-") config["args"] = c.args;
    Result<Object> got = RenderArgs(config, vars);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*json::Encode(Value::FromObject(*got)), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(TraceNodeInputsTest, SummarizesWithoutReadingFiles) {
  // Neither in/a.txt nor x.png is created by the test, so a summary that tried to load them could
  // not give the expected result.
  ExecutionContext ctx(Object::FromEntries({
      {"path", Str("in/a.txt")},
      {"paths", Value::FromArray(Array{Str("x.png")})},
      {"report", Value::File({"r.pdf", MakeBytes(std::string(1024, 'x')), "application/pdf"})},
      {"wrapped", Obj({{"f", Value::File({"w.txt", MakeBytes("hi"), "text/plain"})}})},
  }));
  bundle::Node node;
  node.inputs = {{"doc", {"$.inputs.path", "file_path", false}},
                 {"docs", {"$.inputs.paths", "file_path_array", false}},
                 {"report", {"$.inputs.report", "", false}},
                 {"wrapped", {"$.inputs.wrapped", "", false}},
                 {"gone", {"$.inputs.missing", "", false}},
                 {"gone_opt", {"$.inputs.missing", "file_path", true}}};
  std::optional<Object> got = TraceNodeInputs(node, ctx);
  ASSERT_TRUE(got);
  // A file that is itself an input is reduced to name, type and size, here 1024 bytes. A file
  // nested in an object is not: it is encoded whole, with its bytes in base64, where "hi" becomes
  // "aGk=".
  EXPECT_EQ(*json::Encode(Value::FromObject(*got)),
            R"({"doc":{"path":"in/a.txt","type":"file"},)"
            R"("docs":{"paths":["x.png"],"type":"file_array"},)"
            R"("report":{"mediaType":"application/pdf","name":"r.pdf","size":1024,"type":"file"},)"
            R"("wrapped":{"f":{"Name":"w.txt","Data":"aGk=","MediaType":"text/plain"}}})");
}

TEST(TraceNodeInputsTest, NoBindingsIsAbsent) {
  ExecutionContext ctx;
  // Absent is distinct from empty: for a node without bindings ResolveNodeInputs gives an empty
  // object, while the trace gives nullopt.
  EXPECT_EQ(TraceNodeInputs(bundle::Node{}, ctx), std::nullopt);
}

}  // namespace
}  // namespace norvale::exec
