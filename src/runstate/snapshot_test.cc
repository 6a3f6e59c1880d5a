/*
 * Checks the encoding and checkpoint layers by their exact results: JSON text, error messages,
 * file modes and directory listings. Most checks run a table of cases through a function and
 * compare with a literal, so key order, escaping and wording are part of the contract. The
 * snapshot checks share one filled record, encode it with a fresh encoder as the reference, and
 * hold decoded records, cached encodings and files on disk against that text. The writer and lock
 * checks use a temporary directory and provoke failures by unlinking the checkpoint, putting a
 * directory in the way or acquiring a held lock.
 */
#include "runstate/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "base/file.h"
#include "json/json.h"
#include "testing/temp_dir.h"

namespace norvale::runstate {
namespace {

Value Str(std::string s) { return Value::String(std::move(s)); }
Value Obj(std::vector<Object::Entry> entries) {
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}
Value Image(std::string bytes, std::string media_type) {
  return Value::Image(ToolImageOutput{MakeBytes(std::move(bytes)), std::move(media_type)});
}
Value File(std::string name, std::string bytes, std::string media_type) {
  return Value::File(
      FileValue{std::move(name), MakeBytes(std::move(bytes)), std::move(media_type)});
}
// Reports a failed encoding without stopping, because an ASSERT macro cannot be used in a function
// that returns a value. The empty string returned then makes the caller's comparison with a
// non-empty text fail too, instead of dereferencing an error.
std::string EncodeText(const Value& v) {
  Result<std::string> text = json::Encode(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string();
}
// On a parse error this records the failure and hands back a null Value, so the caller goes on
// with a defined input.
Value ParseJSON(std::string_view text) {
  Result<Value> v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : Value();
}

// ---- Tagged encoding ----

TEST(TaggedEncodingTest, MarshalTagsFilesAndImagesAtAnyDepth) {
  // Expected members are in key order, not in the order of the record's fields: "__type" comes
  // first because an underscore sorts before lowercase letters, then data, media_type and name.
  // The byte counts cover the Base64 paddings: "abc" (3 bytes) needs none, "22" needs one sign,
  // "1" and "%PDF" (4 bytes) need two, and an empty file gives "".
  struct Case {
    std::string name;
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {"image in object", Obj({{"img", Image("abc", "image/png")}}),
       R"({"img":{"__type":"tool_image","data":"YWJj","media_type":"image/png"}})"},
      {"file at top", File("a.pdf", "%PDF", "application/pdf"),
       R"({"__type":"file_value","data":"JVBERg==","media_type":"application/pdf","name":"a.pdf"})"},
      {"file in array in object",
       Obj({{"list", Value::FromArray({Value::Number(1), File("x", "", "text/plain")})}}),
       R"({"list":[1,{"__type":"file_value","data":"","media_type":"text/plain","name":"x"}]})"},
      {"file array",
       Value::Files(
           {FileValue{"a", MakeBytes("1"), "t/a"}, FileValue{"b", MakeBytes("22"), "t/b"}}),
       R"([{"__type":"file_value","data":"MQ==","media_type":"t/a","name":"a"},)"
       R"({"__type":"file_value","data":"MjI=","media_type":"t/b","name":"b"}])"},
      {"other __type", ParseJSON(R"({"__type":"other","x":1})"), R"({"__type":"other","x":1})"},
      {"plain values", ParseJSON(R"({"a":[true,null,"s",2.5],"b":{}})"),
       R"({"a":[true,null,"s",2.5],"b":{}})"},
      {"string", Str("<hi>"), R"("\u003chi\u003e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeText(MarshalAnyValue(c.in)), c.want);
  }
}

TEST(TaggedEncodingTest, UnmarshalRestoresFilesAndImages) {
  // The input is JSON text in which name may come before data, so decoding has to find members by
  // key and not by position.
  struct Case {
    std::string name;
    std::string in;
    Value want;
  };
  const Case cases[] = {
      {"image", R"({"img":{"__type":"tool_image","data":"YWJj","media_type":"image/png"}})",
       Obj({{"img", Image("abc", "image/png")}})},
      {"file in array",
       R"([{"__type":"file_value","name":"a.pdf","data":"JVBERg==","media_type":"application/pdf"}])",
       Value::FromArray({File("a.pdf", "%PDF", "application/pdf")})},
      {"members of the wrong kind give empty fields",
       R"({"__type":"file_value","name":3,"data":null,"media_type":["x"]})", File("", "", "")},
      {"data that is not Base64 gives no bytes",
       R"({"__type":"tool_image","data":"@@@","media_type":"image/gif"})", Image("", "image/gif")},
      {"other __type keeps its members decoded",
       R"({"__type":"other","x":{"__type":"tool_image","data":"","media_type":"m"}})",
       Obj({{"__type", Str("other")}, {"x", Image("", "m")}})},
      {"__type that is not a string", R"({"__type":1,"data":"YWJj"})",
       Obj({{"__type", Value::Number(1)}, {"data", Str("YWJj")}})},
      {"plain value", R"([1,"a",null,{"b":false}])",
       Value::FromArray({Value::Number(1), Str("a"), Value(), Obj({{"b", Value::Bool(false)}})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = UnmarshalAnyValue(ParseJSON(c.in));
    // Marshalling the result again puts files and images into their tagged form, so that a
    // mismatch prints as JSON.
    EXPECT_EQ(got, c.want) << EncodeText(MarshalAnyValue(got));
  }
}

TEST(TaggedEncodingTest, MapsRoundTripAndLeaveTheirArgumentAlone) {
  // The length 2 is needed for the bytes 0x00 0xFF: a std::string built from the pointer alone
  // would stop at the leading zero byte and be empty, and the round trip would no longer cover
  // binary data.
  const Object in =
      Object::FromEntries({{"doc", File("a.pdf", std::string("\x00\xff", 2), "application/pdf")},
                           {"img", Image("png", "image/png")},
                           {"n", Value::Number(2)}});
  const Object tagged = MarshalAnyMap(in);
  // Looked up in `in` after the call: the tagging must build a new map and leave this file in
  // place. The same check follows on `tagged` once it has been decoded.
  EXPECT_TRUE(in.Find("doc")->IsFile());
  EXPECT_TRUE(tagged.Find("doc")->IsObject());
  EXPECT_TRUE(tagged.Find("img")->IsObject());
  const Object back = UnmarshalAnyMap(tagged);
  EXPECT_TRUE(tagged.Find("doc")->IsObject());
  EXPECT_EQ(back, in);
}

TEST(TaggedEncodingTest, SharesPartsWithoutFiles) {
  const Value plain = ParseJSON(R"({"a":{"b":[1,2]},"c":"x"})");
  // What counts here is the identity of the object, not equal content. SnapshotEncoder recognises
  // kept outputs by their storage, so copying untouched parts would be a change in behaviour even
  // with the same text.
  EXPECT_EQ(MarshalAnyValue(plain).IfObject(), plain.IfObject());
  EXPECT_EQ(UnmarshalAnyValue(plain).IfObject(), plain.IfObject());

  // One branch without files and one with an image: the outer object has to be rebuilt to hold the
  // tagged image, while the branch "a" must still be the very object that went in.
  const Value mixed = Obj({{"a", plain}, {"img", Image("i", "image/png")}});
  const Value tagged = MarshalAnyValue(mixed);
  EXPECT_NE(tagged.IfObject(), mixed.IfObject());
  EXPECT_EQ(tagged.AsObject().Find("a")->IfObject(), plain.IfObject());
}

// ---- Timestamps ----

TEST(LocalTimeTest, FormatsRFC3339WithMinimalFraction) {
  // 2025-03-01T13:02:11Z
  constexpr int64_t kBase = 1740834131;
  // The seconds are UTC and the offset moves only the shown clock: 13:02:11Z with -19800 seconds
  // reads 07:32:11-05:30, and 1735691400, which is 00:30 on 1 January 2025 in UTC, falls back into
  // 2024 with -01:00. Nanoseconds count forward even before 1970, so {-1, 999000000} is one
  // millisecond before the epoch: 23:59:59.999.
  struct Case {
    LocalTime t;
    std::string want;
  };
  const Case cases[] = {
      {{kBase, 0, 0}, "2025-03-01T13:02:11Z"},
      {{kBase, 500000000, 3600}, "2025-03-01T14:02:11.5+01:00"},
      {{kBase, 123456789, 0}, "2025-03-01T13:02:11.123456789Z"},
      {{kBase, 1, 0}, "2025-03-01T13:02:11.000000001Z"},
      {{kBase, 120000000, -5 * 3600 - 30 * 60}, "2025-03-01T07:32:11.12-05:30"},
      {{1735691400, 0, -3600}, "2024-12-31T23:30:00-01:00"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 999000000, 0}, "1969-12-31T23:59:59.999Z"},
      {{0, 0, 14 * 3600}, "1970-01-01T14:00:00+14:00"},
      {{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> text = FormatRFC3339(c.t);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
    // Parses the literal rather than the text just formatted, so two matching mistakes in
    // formatter and parser cannot cancel out. Equality covers the offset as well, so a time that
    // names the same instant in another zone would fail.
    Result<LocalTime> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(LocalTimeTest, RejectsYearsOutsideTheForm) {
  // The first second that cannot be written: one less, 253402300799, is still
  // 9999-12-31T23:59:59Z.
  Result<std::string> text = FormatRFC3339(LocalTime{253402300800, 0, 0});  // year 10000
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "timestamp: year outside of range [0,9999]");
}

TEST(LocalTimeTest, NowCarriesTheLocalOffset) {
  const LocalTime now = LocalTime::Now();
  // Uses the second that Now() returned, not a new clock reading, so a change of the local offset
  // between the two calls cannot make the comparison fail.
  const time_t secs = static_cast<time_t>(now.seconds);
  tm local{};
  ::localtime_r(&secs, &local);
  EXPECT_EQ(now.offset_seconds, local.tm_gmtoff);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
}

TEST(LocalTimeTest, ParsesLongFractionsAndRejectsMalformedText) {
  // Ten fraction digits, one more than nanoseconds can hold: the first nine give 123456789 and the
  // tenth has no effect.
  Result<LocalTime> t = ParseRFC3339("2025-03-01T13:02:11.1234567891Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nanos, 123456789);

  // Near misses of the form: a space for the T, no offset, a dot without digits, a day the month
  // does not have, hour 24, an offset without its colon or with 60 minutes, trailing text and a
  // two-digit year. Being lenient on one of them would let a damaged timestamp through.
  const char* const bad[] = {"",
                             "2025-03-01",
                             "2025-03-01 13:02:11Z",
                             "2025-03-01T13:02:11",
                             "2025-03-01T13:02:11.Z",
                             "2025-02-30T13:02:11Z",
                             "2025-13-01T13:02:11Z",
                             "2025-03-01T24:00:00Z",
                             "2025-03-01T13:60:00Z",
                             "2025-03-01T13:02:11+0100",
                             "2025-03-01T13:02:11+01:60",
                             "2025-03-01T13:02:11Zx",
                             "25-03-01T13:02:11Z"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<LocalTime> r = ParseRFC3339(text);
    ASSERT_FALSE(r);
    // The message quotes the input as given, so empty text shows as a pair of quotes. The
    // std::string around the quote sign lets the following `text`, a plain char pointer, be
    // appended.
    EXPECT_EQ(r.error().Message(),
              "cannot parse " + std::string("\"") + text + "\" as RFC 3339 time");
  }
}

// ---- JSON form ----

constexpr std::string_view kMessages =
    R"([{"Role":"user","Content":"hi","Blocks":null},)"
    R"({"Role":"assistant","Content":"","Blocks":[{"Type":"tool_use","Text":"","Data":null,)"
    R"("MediaType":"","ToolUseID":"t1","ToolName":"search","ToolInput":{"q":"x","a":1},)"
    R"("IsError":false,"SubBlocks":null}]}])";

// Fills the fields with content that is easy to damage: binary attachments in inputs and outputs,
// an ampersand that needs escaping, a fraction with an offset. `usage` stays empty, which is why
// no "usage" key appears in the expected texts.
Snapshot FullSnapshot() {
  Snapshot s;
  s.run_id = "18a2b";
  s.timestamp = LocalTime{1740834131, 500000000, 3600};
  s.bundle_version = "1.0.0";
  s.flow_ref = "main@1";
  s.inputs = Object::FromEntries(
      {{"doc", File("a.pdf", "%PDF-1.4", "application/pdf")}, {"q", Str("cats & dogs")}});
  s.node_outputs = Object::FromEntries(
      {{"a", Obj({{"img", Image("abc", "image/png")}})},
       {"b", Obj({{"n", Value::Number(2)}, {"tags", Value::FromArray({Str("x")})}})}});
  s.visited = {"a", "b"};
  s.frontier = {"p"};
  // The conversation has keys out of alphabetical order ("Role" before "Content", "q" before "a"),
  // so passing it through a sorted Value on the way would change the text and show up in the
  // comparisons.
  s.active_node = NodeSnapshot{"p", "prompt", std::string(kMessages), 2};
  return s;
}

TEST(SnapshotTest, EncodesFieldsInDeclaredOrder) {
  Result<std::string> text = EncodeSnapshot(FullSnapshot());
  ASSERT_TRUE(text) << text.error().Message();
  // The messages appear as a JSON array spliced in unchanged, not as a quoted string, although the
  // record holds them as text.
  EXPECT_EQ(*text, R"({"run_id":"18a2b","timestamp":"2025-03-01T14:02:11.5+01:00",)"
                   R"("bundle_version":"1.0.0","flow_ref":"main@1",)"
                   R"("inputs":{"doc":{"__type":"file_value","data":"JVBERi0xLjQ=",)"
                   R"("media_type":"application/pdf","name":"a.pdf"},"q":"cats \u0026 dogs"},)"
                   R"("node_outputs":{"a":{"img":{"__type":"tool_image","data":"YWJj",)"
                   R"("media_type":"image/png"}},"b":{"n":2,"tags":["x"]}},)"
                   R"("visited":["a","b"],"frontier":["p"],)"
                   R"("active_node":{"node_name":"p","node_type":"prompt","messages":)" +
                       std::string(kMessages) + R"(,"iteration":2}})");
}

TEST(SnapshotTest, LeavesOutEmptyOptionalFields) {
  struct Case {
    std::string name;
    Snapshot s;
    std::string want;
  };
  Snapshot no_messages;
  // "[]" counts as no messages and 0 as no iterations, so both keys are left out while the name
  // and type remain. The empty lists and maps of the snapshot itself are still written, as [] and
  // {}.
  no_messages.active_node = NodeSnapshot{"p", "prompt", "[]", 0};
  const Case cases[] = {
      {"empty snapshot", Snapshot{},
       R"({"run_id":"","timestamp":"0001-01-01T00:00:00Z","bundle_version":"","flow_ref":"",)"
       R"("inputs":{},"node_outputs":{},"visited":[],"frontier":[]})"},
      {"active node without messages or iterations", no_messages,
       R"({"run_id":"","timestamp":"0001-01-01T00:00:00Z","bundle_version":"","flow_ref":"",)"
       R"("inputs":{},"node_outputs":{},"visited":[],"frontier":[],)"
       R"("active_node":{"node_name":"p","node_type":"prompt"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = EncodeSnapshot(c.s);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(SnapshotTest, RoundTripsFilesImagesAndTheConversation) {
  const Snapshot s = FullSnapshot();
  Result<std::string> text = EncodeSnapshot(s);
  ASSERT_TRUE(text);
  Result<Snapshot> back = DecodeSnapshot(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Covers the conversation byte for byte, since it is compared as text. The checks below then
  // read the attachments out of the decoded record directly, without a further decoding step.
  EXPECT_EQ(*back, s);
  const FileValue& doc = back->inputs.Find("doc")->AsFile();
  EXPECT_EQ(doc.name, "a.pdf");
  EXPECT_EQ(*doc.data, "%PDF-1.4");
  EXPECT_EQ(doc.media_type, "application/pdf");
  const ToolImageOutput& img = back->node_outputs.Find("a")->AsObject().Find("img")->AsImage();
  EXPECT_EQ(*img.data, "abc");
  EXPECT_EQ(img.media_type, "image/png");
}

TEST(SnapshotTest, DecodesWithTheReadingRules) {
  // "RUN_ID" comes first but loses to the exact "run_id", so the result is "r2" whatever the
  // order. "Frontier" has no exact rival and is therefore accepted. The null iteration reads as 0.
  Result<Snapshot> s = DecodeSnapshot(R"({
    "RUN_ID": "r1", "run_id": "r2", "unknown": [1, 2],
    "Frontier": ["c"],
    "node_outputs": {"x": {"__type": "other", "v": 1}},
    "active_node": {"node_name": "p", "messages": [ {"Role": "user", "Content": "<a>",
                    "Blocks": null} ], "iteration": null}
  })");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->run_id, "r2");
  EXPECT_EQ(s->timestamp, LocalTime{});
  EXPECT_EQ(s->bundle_version, "");
  EXPECT_TRUE(s->inputs.empty());
  EXPECT_EQ(s->node_outputs,
            Object::FromEntries({{"x", Obj({{"__type", Str("other")}, {"v", Value::Number(1)}})}}));
  EXPECT_TRUE(s->visited.empty());
  EXPECT_EQ(s->frontier, std::vector<std::string>{"c"});
  ASSERT_TRUE(s->active_node);
  EXPECT_EQ(s->active_node->node_name, "p");
  EXPECT_EQ(s->active_node->node_type, "");
  // Compact, in the order written, escaped as every output.
  EXPECT_EQ(s->active_node->messages,
            R"([{"Role":"user","Content":"\u003ca\u003e","Blocks":null}])");
  EXPECT_EQ(s->active_node->iteration, 0);

  Result<Snapshot> null_doc = DecodeSnapshot("null");
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(*null_doc, Snapshot{});

  // An empty array decodes to empty text, not to "[]". A record built with "[]" thus comes back
  // unequal to itself, though both forms encode alike.
  Result<Snapshot> empty_messages = DecodeSnapshot(R"({"active_node":{"messages":[]}})");
  ASSERT_TRUE(empty_messages);
  EXPECT_EQ(empty_messages->active_node->messages, "");
}

TEST(SnapshotTest, RejectsValuesOfTheWrongKind) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The field prefixes nest with the depth: a fault inside active_node names the outer field, then
  // the inner one, while a document that is no object has no prefix at all.
  const Case cases[] = {
      {"[]", "cannot decode array as object"},
      {R"({"run_id":1})", R"(field "run_id": cannot decode number as string)"},
      {R"({"timestamp":"yesterday"})",
       R"(field "timestamp": cannot parse "yesterday" as RFC 3339 time)"},
      {R"({"inputs":[]})", R"(field "inputs": cannot decode array as object)"},
      {R"({"node_outputs":"x"})", R"(field "node_outputs": cannot decode string as object)"},
      {R"({"visited":"a"})", R"(field "visited": cannot decode string as array)"},
      {R"({"frontier":[1]})", R"(field "frontier": cannot decode number as string)"},
      {R"({"active_node":true})", R"(field "active_node": cannot decode boolean as object)"},
      {R"({"active_node":{"messages":{}}})",
       R"(field "active_node": field "messages": cannot decode object as array)"},
      {R"({"active_node":{"iteration":"2"}})",
       R"(field "active_node": field "iteration": cannot decode string as integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Snapshot> s = DecodeSnapshot(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // Broken JSON fails in parsing, before a field is looked at. The wording is left open here.
  EXPECT_FALSE(DecodeSnapshot("{\"run_id\":"));
}

TEST(SnapshotEncoderTest, ReusedTextMatchesAFreshEncoding) {
  SnapshotEncoder encoder;
  Snapshot s;
  s.inputs = Object::FromEntries({{"q", Str("x")}, {"n", Value::Number(1)}});
  // Captures by reference, so each call sees the snapshot as changed so far and the same encoder
  // with the texts it has kept. An ASSERT failing in here leaves only the lambda, and the later
  // steps still run.
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    Result<std::string> cached = encoder.Encode(s);
    Result<std::string> fresh = EncodeSnapshot(s);
    ASSERT_TRUE(cached);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*cached, *fresh);
  };
  // Held in a variable so that the last step can store the very same value again, after its name
  // has been dropped from the cache.
  const Value a = Obj({{"v", Value::Number(1)}});
  s.node_outputs.Set("a", a);
  check("first output");
  s.node_outputs.Set("b", Obj({{"img", Image("i", "image/png")}}));
  s.visited = {"a", "b"};
  check("second output, first one reused");
  // Same name, new value: matching by name alone would reuse the kept text and write {"v":1}
  // instead of {"v":2}.
  s.node_outputs.Set("a", Obj({{"v", Value::Number(2)}}));
  check("output replaced under the same name");
  s.node_outputs.Set("s", Str("scalar"));
  s.node_outputs.Set("t", Value::Number(3));
  check("values that are not objects");
  // Going from 3 to 4 under one name must give "t":4. Numbers need this step of their own because
  // they are not objects whose storage could be compared as above.
  s.node_outputs.Set("t", Value::Number(4));
  check("a changed number");
  s.node_outputs.Erase("a");
  check("output removed");
  s.node_outputs.Set("a", a);
  check("an earlier output stored again");
}

TEST(SnapshotEncoderTest, FailsOnNumbersWithoutJSONForm) {
  SnapshotEncoder encoder;
  Snapshot s;
  s.node_outputs.Set("a", Obj({{"x", Value::Number(std::nan(""))}}));
  Result<std::string> text = encoder.Encode(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "json: unsupported value: NaN");
  // Replaces the bad number and goes on with the same encoder: the failed call must leave no
  // partial or stale entry for "a" behind.
  s.node_outputs.Set("a", Obj({{"x", Value::Number(1)}}));
  Result<std::string> again = encoder.Encode(s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *EncodeSnapshot(s));
}

// ---- Checkpoint file ----

unsigned ModeOf(const std::string& path) {
  // Zeroed first, so that a failed stat yields mode 0, which matches no expected mode. The mask
  // below drops the file type bits that st_mode also carries.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(CheckpointWriterTest, ReplacesTheFileWithTheLatestSnapshot) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.json");
  const CheckpointWriter write(path);
  Snapshot s = FullSnapshot();
  ASSERT_TRUE(write(s));
  // With the conversation gone the second text is shorter than the first, so leftovers of the
  // longer one would show at the end of the file.
  s.visited.push_back("p");
  s.frontier.clear();
  s.active_node.reset();
  Result<void> second = write(s);
  ASSERT_TRUE(second) << second.error().Message();

  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *EncodeSnapshot(s));
  Result<Snapshot> back = DecodeSnapshot(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(ModeOf(path), 0644u);
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_TRUE(entries);
  // Stops here on a wrong count, since the next line indexes the first entry. A single entry also
  // proves that the temporary file was renamed away.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "c.json");
}

TEST(CheckpointWriterTest, AFailedWriteKeepsThePreviousFile) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.json");
  const CheckpointWriter write(path);
  Snapshot s;
  s.run_id = "first";
  ASSERT_TRUE(write(s));
  const std::string before = *ReadFile(path);

  s.run_id = "second";
  const std::string tmp = CheckpointWriter::TempPath(path);
  // A directory at the temporary name makes the open fail even for root, which removing write
  // permission would not achieve.
  dir.MakeDir(BaseName(tmp));
  Result<void> blocked = write(s);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "open " + tmp + ": is a directory");
  EXPECT_EQ(*ReadFile(path), before);

  // The blocking directory is still there, yet the encoding error is the one expected: encoding
  // comes before the temporary file is opened, so an unencodable snapshot touches nothing on disk.
  s.node_outputs.Set("a", Value::Number(-std::numeric_limits<double>::infinity()));
  Result<void> unencodable = write(s);
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().Message(), "json: unsupported value: -Inf");
  EXPECT_EQ(*ReadFile(path), before);
}

TEST(CheckpointWriterTest, TheTemporaryNameIsThisProcesssOwn) {
  const std::string tmp = CheckpointWriter::TempPath("/d/c.json");
  EXPECT_EQ(tmp, "/d/c.json.tmp-" + std::to_string(::getpid()));
}

TEST(CheckpointWriterTest, EveryModeLeavesTheLatestSnapshotAfterEveryWrite) {
  struct Case {
    std::string word;
    CheckpointSync sync;
    // Whether Finish() flushes the file itself: only what the background
    // has not flushed yet, and only in interval mode.
    bool finish_flushes;
  };
  const Case cases[] = {
      {"node", CheckpointSync::kNode, false},
      {"interval", CheckpointSync::kInterval, true},
      {"none", CheckpointSync::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ParseCheckpointSync(c.word), c.sync);
    EXPECT_EQ(CheckpointSyncName(c.sync), c.word);
    testing::TempDir dir;
    const std::string path = dir.Path("c.json");
    {
      // An interval the test never reaches: only Finish() flushes.
      const CheckpointWriter write(path, c.sync, std::chrono::hours(1));
      Snapshot s = FullSnapshot();
      for (int i = 0; i < 3; ++i) {
        s.visited.push_back("n" + std::to_string(i));
        s.node_outputs.Set("n" + std::to_string(i), Value::Number(i));
        ASSERT_TRUE(write(s));
        // Readable at any moment, whole, in the format of a fresh encoding.
        EXPECT_EQ(*ReadFile(path), *EncodeSnapshot(s));
        EXPECT_EQ(ModeOf(path), 0644u);
        Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
        ASSERT_TRUE(entries);
        EXPECT_EQ(entries->size(), 1u) << "no temporary file stays behind";
      }
      // A file that is gone cannot be flushed: Finish() tells whether it
      // tried.
      ASSERT_EQ(::unlink(path.c_str()), 0);
      Result<void> finished = write.Finish();
      // With "interval" the flush is still due, finds no file and fails, so both sides are true.
      // With "node" the writes have already flushed, and with "none" nobody does, so Finish()
      // succeeds despite the missing file.
      EXPECT_EQ(!finished, c.finish_flushes);
      if (!finished) {
        EXPECT_EQ(finished.error().Message(), "sync " + path + ": no such file or directory");
      }
    }
  }
  // Words match exactly: letter case counts, a trailing space is not trimmed, and empty text is no
  // mode.
  for (std::string_view bad : {"", "Node", "always", "interval "}) {
    EXPECT_EQ(ParseCheckpointSync(bad), std::nullopt) << bad;
  }
}

TEST(CheckpointWriterTest, TheBackgroundFlushesWhatWasWrittenAndReportsFailures) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.json");
  const CheckpointWriter write(path, CheckpointSync::kInterval, std::chrono::milliseconds(1));
  const Snapshot s = FullSnapshot();
  // Each write is taken away at once: the first flush after one fails on
  // the missing file, and every write after that says so.
  Result<void> later;
  // A flush may slip in between the rename and the unlink and succeed, so one round is not enough.
  // The loop ends at the first reported error and gives up after 2000 rounds, at least two seconds
  // of sleeping.
  for (int i = 0; i < 2000 && later; ++i) {
    later = write(s);
    if (later) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "sync " + path + ": no such file or directory");
  // The error stays after a write has returned it: Finish() must repeat the same one rather than
  // report success.
  Result<void> finished = write.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Message(), later.error().Message());
}

TEST(CheckpointLockTest, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.json");
  {
    Result<CheckpointLock> first = CheckpointLock::Acquire(path);
    ASSERT_TRUE(first) << first.error().Message();
    // A second open of the lock file conflicts even within one process, as
    // it does for another process.
    Result<CheckpointLock> second = CheckpointLock::Acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(kCheckpointInUse));
    EXPECT_EQ(second.error().Message(),
              "checkpoint in use: " + path + " is written by another run (lock " + path + ".lock)");
    // Moving the lock keeps it held.
    CheckpointLock moved = std::move(*first);
    EXPECT_FALSE(CheckpointLock::Acquire(path));
  }
  EXPECT_TRUE(CheckpointLock::Acquire(path)) << "released when the holder goes";

  // The holder clears what killed writers left, and nothing else.
  for (const char* name : {"c.json.tmp-123", "c.json.tmp-", "c.json.tmp-12x", "d.json.tmp-1"}) {
    dir.Write(name, "{");
  }
  // The clean-up is part of taking the lock. The result is a temporary, so the lock is given up
  // again at the end of this statement.
  ASSERT_TRUE(CheckpointLock::Acquire(path));
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_TRUE(entries);
  std::vector<std::string> left;
  for (const DirEntry& e : *entries) left.push_back(e.name);
  // The comparison depends on order and expects the names ascending from ListDir. The lock file is
  // in the list although nobody holds it now, and "c.json" is missing because no writer ran.
  EXPECT_EQ(left, (std::vector<std::string>{"c.json.lock", "c.json.tmp-", "c.json.tmp-12x",
                                            "d.json.tmp-1"}));

  // Acquire does not create missing folders. The error carries no kCheckpointInUse tag, so a
  // caller can tell a bad path from a checkpoint that is busy.
  Result<CheckpointLock> nowhere = CheckpointLock::Acquire(dir.Path("missing/c.json"));
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(nowhere.error().Is(kCheckpointInUse));
  EXPECT_EQ(nowhere.error().Message(),
            "open " + dir.Path("missing/c.json.lock") + ": no such file or directory");
}

}  // namespace
}  // namespace norvale::runstate
