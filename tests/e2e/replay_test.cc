// End-to-end tests of cassettes: a run recorded against the fake provider
// and a loopback tool replays with the servers gone and no keys, drift from
// the recording fails naming what changed, and `norvale test` checks a
// bundle's cases from their cassettes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "json/json.h"
#include "testing/fake_provider.h"
#include "testing/http_test_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::RunNorvale;
using testing::TempDir;

const std::string kKey = "sk-ant-SENTINEL-5e1d";

// A bundle whose run calls a loopback tool (look), a model with a tool loop
// (ask) and a model once per city, four at a time (fan over city).
struct BundleText {
  std::string model = "anthropic/claude-x";
  std::string prompt = "Explain the tide.\nKeep it short.";
};

void WriteBundle(const TempDir& dir, std::string_view at, const BundleText& t) {
  const std::string root(at);
  dir.Write(root + "/manifest.json",
            R"({"name": "replay", "entry": "main@1", "tools_required": ["lookup@1"]})");
  dir.Write(root + "/tools/lookup/1/signature.json",
            R"({"description": "looks a word up", "input_schema": {"type": "object"}})");
  dir.Write(root + "/flows/main/1/flow.json", R"({
    "inputs": {"q": {"type": "string"}, "cities": {"type": "array"}},
    "entry": "look",
    "nodes": {"look": "look@1", "ask": "ask@1", "fan": "fan@1", "city": "city@1"},
    "edges": [{"from": "look", "to": "ask"}, {"from": "ask", "to": "fan"}],
    "outputs": {"looked": {"from": "$.look.output"}, "answer": {"from": "$.ask.output"},
                "items": {"from": "$.fan.output.items"}}})");
  dir.Write(root + "/nodes/look/1/node.json", R"({"type": "tool_call",
    "inputs": {"q": {"from": "$.inputs.q"}},
    "config": {"tool": "lookup@1", "args": {"q": "{{ q }}"}}})");
  Object ask_config;
  ask_config.Set("model", Value::String(t.model));
  ask_config.Set("user", Value::String(t.prompt));
  ask_config.Set("tools", Value::FromArray(Array{Value::String("lookup@1")}));
  ask_config.Set("max_tool_iterations", Value::Number(3));
  Object ask;
  ask.Set("type", Value::String("prompt"));
  ask.Set("config", Value::FromObject(std::move(ask_config)));
  dir.Write(root + "/nodes/ask/1/node.json", json::Encode(Value::FromObject(ask)).value());
  dir.Write(root + "/nodes/fan/1/node.json", R"({"type": "map",
    "config": {"over": "$.inputs.cities", "as": "city", "do": "city", "concurrency": 4}})");
  dir.Write(root + "/nodes/city/1/node.json", R"({"type": "prompt",
    "inputs": {"city": {"from": "$.city"}},
    "config": {"model": "anthropic/claude-x", "user": "Weather in {{ city }}?"}})");
}

// A recorded run: the bundle, its cassette and what the run printed.
struct Recording {
  TempDir dir;
  std::string bundle;
  std::string cassette;
  CommandResult result;
  std::string trace;
  std::string tool_url;
};

std::vector<std::string> RunArgs(const std::string& bundle, const std::string& tool_url,
                                 const std::string& inputs, std::vector<std::string> extra) {
  std::vector<std::string> args = {"run",     bundle,   "--inputs-file", inputs,
                                   "--input", "q=tide", "--tool",        "lookup@1=" + tool_url};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Records a run of the bundle with the cities given, then stops the servers.
void Record(Recording& rec, const std::string& cities_json) {
  rec.bundle = rec.dir.Path("bundle");
  WriteBundle(rec.dir, "bundle", {});
  rec.cassette = rec.dir.Path("tape");
  const std::string inputs =
      rec.dir.Write("inputs.json", R"({"inputs": {"cities": )" + cities_json + "}}");
  FakeProvider fake;
  fake.Server().Handle("/tools/lookup", [](const HttpTestServer::Request& req) {
    Object q = json::ParseObject(req.body).value_or(Object());
    return HttpTestServer::Reply{.body = R"({"def": ")" + q.Get("q").AsString() +
                                         R"( means sea level"})"};
  });
  fake.Answer(FakeApi::kAnthropic, {.tool_calls = {{.id = "toolu_1",
                                                    .name = "lookup__1",
                                                    .input_fragments = {R"({"q":"tide"})"}}}});
  fake.Answer(FakeApi::kAnthropic, {.text = {"The tide ", "rises."}});
  for (const char* w : {"sunny", "rainy", "windy"}) fake.Answer(FakeApi::kAnthropic, {.text = {w}});
  rec.tool_url = fake.Server().Url("/tools/lookup");
  const std::string trace = rec.dir.Path("record.jsonl");
  const std::vector<std::string> args =
      RunArgs(rec.bundle, rec.tool_url, inputs, {"--record", rec.cassette, "--trace", trace});
  rec.result = RunNorvale(args, {{"ANTHROPIC_API_KEY", kKey},
                                 {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}});
  rec.trace = ReadFile(trace).value_or("");
}

// With the servers gone and no key anywhere: only the cassette can answer.
const std::map<std::string, std::string> kOffline = {
    {"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"GEMINI_API_KEY", ""}};

CommandResult Replay(const Recording& rec, const std::string& bundle, const std::string& inputs,
                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args = RunArgs(bundle, rec.tool_url, inputs, std::move(extra));
  args.insert(args.end(), {"--replay", rec.cassette});
  return RunNorvale(args, kOffline);
}

// Trace lines without what changes from run to run (times, durations, the
// generated run id), sorted: map items finish in any order.
std::vector<std::string> StableEvents(const std::string& jsonl) {
  std::vector<std::string> out;
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) {
    Object e = json::ParseObject(line).value_or(Object());
    for (std::string_view k : {"ts", "duration_ms", "run_id"}) e.Erase(k);
    out.push_back(json::Encode(Value::FromObject(e)).value_or(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string AllBytes(const std::string& dir) {
  std::string all;
  const std::vector<DirEntry> entries = ListDir(dir).value();
  for (const DirEntry& e : entries) all += ReadFile(JoinPath(dir, e.name)).value();
  return all;
}

void CopyDir(const std::string& from, const std::string& to) {
  ASSERT_TRUE(MakeDirs(to, 0700));
  const std::vector<DirEntry> entries = ListDir(from).value();
  for (const DirEntry& e : entries) {
    ASSERT_TRUE(WriteFile(JoinPath(to, e.name), ReadFile(JoinPath(from, e.name)).value(), 0600));
  }
}

class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recording = new Recording();
    Record(*recording, R"(["Lisbon", "Oslo", "Rome"])");
  }
  static void TearDownTestSuite() {
    delete recording;
    recording = nullptr;
  }
  std::string Inputs(const std::string& cities) const {
    return recording->dir.Write(
        "inputs-" + std::to_string(std::hash<std::string>{}(cities)) + ".json",
        R"({"inputs": {"cities": )" + cities + "}}");
  }
  static Recording* recording;
};
Recording* ReplayTest::recording = nullptr;

TEST_F(ReplayTest, ReplaysOfflineWithTheSameOutputsAndTrace) {
  ASSERT_EQ(recording->result.exit_code, 0) << recording->result.err;
  EXPECT_THAT(recording->result.out, HasSubstr("The tide rises."));
  EXPECT_THAT(recording->result.out, HasSubstr("tide means sea level"));

  const std::string trace = recording->dir.Path("replay.jsonl");
  CommandResult r = Replay(*recording, recording->bundle, Inputs(R"(["Lisbon", "Oslo", "Rome"])"),
                           {"--trace", trace});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, recording->result.out);
  EXPECT_EQ(StableEvents(ReadFile(trace).value()), StableEvents(recording->trace));
}

TEST_F(ReplayTest, TheCassetteIsPrivateAndHoldsNoKey) {
  ASSERT_EQ(recording->result.exit_code, 0) << recording->result.err;
  struct stat st {};
  ASSERT_EQ(::stat(recording->cassette.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::vector<DirEntry> entries = ListDir(recording->cassette).value();
  // The tool node, the tool loop's two model calls and its tool call, and
  // three cities.
  EXPECT_EQ(entries.size(), 7u);
  for (const DirEntry& e : entries) {
    ASSERT_EQ(::stat(JoinPath(recording->cassette, e.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.name;
  }
  const std::string bytes = AllBytes(recording->cassette);
  EXPECT_EQ(bytes.find(kKey), std::string::npos);
  EXPECT_EQ(bytes.find("SENTINEL"), std::string::npos);
}

TEST_F(ReplayTest, MapItemsReplayInAnotherOrder) {
  CommandResult r = Replay(*recording, recording->bundle, Inputs(R"(["Rome", "Oslo", "Lisbon"])"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Object recorded = json::ParseObject(recording->result.out).value();
  const Object replayed = json::ParseObject(r.out).value();
  Array reversed = recorded.Get("items").AsArray();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(replayed.Get("items"), Value::FromArray(reversed));
}

TEST_F(ReplayTest, DriftFailsTheNodeNamingWhatChanged) {
  ASSERT_EQ(recording->result.exit_code, 0) << recording->result.err;
  struct Case {
    std::string name;
    BundleText bundle;
    std::vector<std::string> extra;
    std::string node;
    std::string diff;
  };
  const Case cases[] = {
      {"prompt line",
       {.prompt = "Explain the tide.\nKeep it long."},
       {},
       "ask",
       R"(differs at messages[0].content[0].text: "Explain the tide.\nKeep it short." recorded, )"
       R"("Explain the tide.\nKeep it long." now)"},
      {"model",
       {.model = "anthropic/claude-y"},
       {},
       "ask",
       R"(differs at model: "claude-x" recorded, "claude-y" now)"},
      {"tool arguments",
       {},
       {"--input", "q=wave"},
       "look",
       R"(differs at q: "tide" recorded, "wave" now)"},
  };
  const std::string inputs = Inputs(R"(["Lisbon", "Oslo", "Rome"])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBundle(dir, "b", c.bundle);
    CommandResult r = Replay(*recording, dir.Path("b"), inputs, c.extra);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("error running flow: node \"" + c.node + "\""));
    EXPECT_THAT(r.err, HasSubstr("no recorded exchange for this request to \""));
    EXPECT_THAT(r.err, HasSubstr(c.diff));
  }
}

TEST_F(ReplayTest, ReplayAsksForNoKeyAndRecordAndReplayDoNotMix) {
  CommandResult both = Replay(*recording, recording->bundle, Inputs(R"([])"), {"--record", "x"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_THAT(both.err, HasSubstr("--record and --replay cannot be combined"));
  TempDir dir;
  CommandResult missing = RunNorvale(
      {"run", recording->bundle, "--tool", "lookup@1", "--replay", dir.Path("none")}, kOffline);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("--replay: cassette \"" + dir.Path("none") + "\""));
  EXPECT_THAT(missing.err, ::testing::Not(HasSubstr("missing-api-key")));
}

// An answer the prompt node cannot read as its schema's object goes to the
// structured-output fallback, a model call of its own: it records and
// replays like the others.
TEST(ReplayFallbackTest, TheStructuredOutputFallbackReplays) {
  TempDir dir;
  dir.Write("b/manifest.json", R"({"name": "fallback", "entry": "main@1"})");
  dir.Write("b/flows/main/1/flow.json", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
    "edges": [], "outputs": {"n": {"from": "$.ask.output.n"}}})");
  dir.Write("b/nodes/ask/1/node.json", R"({"type": "prompt",
    "config": {"model": "anthropic/claude-x", "user": "Count the moons of Mars."},
    "output_schema": {"n": {"type": "number"}}})");
  const std::string tape = dir.Path("tape");
  FakeProvider fake;
  fake.Answer(FakeApi::kAnthropic, {.text = {"Mars has two moons, Phobos and Deimos."}});
  fake.Enqueue(FakeApi::kAnthropic,
               {.body = R"({"content": [{"type": "text", "text": "{\"n\": 2}"}],
                            "usage": {"input_tokens": 9, "output_tokens": 4}})"});
  CommandResult recorded = RunNorvale(
      {"run", dir.Path("b"), "--record", tape},
      {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "{\n  \"n\": 2\n}\n");
  EXPECT_EQ(ListDir(tape).value().size(), 2u);
  CommandResult replayed = RunNorvale({"run", dir.Path("b"), "--replay", tape}, kOffline);
  ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);
}

TEST_F(ReplayTest, ABatchReplaysFromTheCassetteToo) {
  ASSERT_EQ(recording->result.exit_code, 0) << recording->result.err;
  TempDir dir;
  const std::string lines =
      dir.Write("in.jsonl", R"({"cities": ["Lisbon", "Oslo", "Rome"], "q": "tide"})"
                            "\n");
  CommandResult r =
      RunNorvale({"batch", recording->bundle, "--inputs-jsonl", lines, "--out", dir.Path("out"),
                  "--tool", "lookup@1=" + recording->tool_url, "--replay", recording->cassette},
                 kOffline);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Object result =
      json::ParseObject(ReadFile(dir.Path("out/results.jsonl")).value_or("")).value_or(Object());
  EXPECT_EQ(result.Get("state").AsString(), "done") << r.err;
  EXPECT_EQ(Value::FromObject(result.Get("outputs").AsObject()),
            Value::FromObject(json::ParseObject(recording->result.out).value()));
}

TEST_F(ReplayTest, TestCommandChecksEveryCase) {
  ASSERT_EQ(recording->result.exit_code, 0) << recording->result.err;
  TempDir dir;
  WriteBundle(dir, "b", {});
  const std::string tools = R"("tools": {"lookup@1": "http://127.0.0.1:9/tools/lookup"})";
  const std::string inputs = R"("inputs": {"q": "tide", "cities": ["Lisbon", "Oslo", "Rome"]})";
  dir.Write("b/tests/good/case.json",
            "{" + inputs + ", " + tools +
                R"(, "expect": [{"path": "outputs.answer.text", "op": "contains", "value": "tide"},
                                 {"path": "outputs.items", "op": "length_eq", "value": 3},
                                 {"path": "outputs.looked.def", "value": "tide means sea level"}]})");
  dir.Write("b/tests/wrong/case.json",
            "{" + inputs + ", " + tools +
                R"(, "expect": [{"path": "outputs.answer.text", "op": "contains", "value": "ebb"},
                                 {"path": "outputs.items", "op": "length_gt", "value": 1}]})");
  dir.Write(
      "b/tests/untaped/case.json",
      "{" + inputs + ", " + tools + R"(, "expect": [{"path": "outputs.items", "op": "exists"}]})");
  CopyDir(recording->cassette, dir.Path("b/tests/good/cassette"));
  CopyDir(recording->cassette, dir.Path("b/tests/wrong/cassette"));

  CommandResult r = RunNorvale({"test", dir.Path("b")}, kOffline);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out,
            "PASS good\n"
            "FAIL untaped\n"
            "  no cassette: \"" +
                dir.Path("b/tests/untaped/cassette") +
                "\" is missing (record one with norvale run --record)\n"
                "FAIL wrong\n"
                "  outputs.answer.text contains \"ebb\": got \"The tide rises.\"\n"
                "1 passed, 2 failed\n");

  CommandResult none = RunNorvale({"test", recording->bundle}, kOffline);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "error: no test cases under \"" + recording->bundle + "/tests\"\n");
}

}  // namespace
}  // namespace norvale
