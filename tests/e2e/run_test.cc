// End-to-end tests of the run command: they run the built norvale binary on
// small bundles with stub and loopback HTTP tools and compare exit status,
// standard output, standard error and the files a run leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "json/json.h"
#include "testing/http_test_server.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::HttpTestServer;
using testing::RunNorvale;
using testing::TempDir;

// The chain bundle runs node a, which calls search@1, and then node b, which calls echo@1. Both
// tools have to be registered with --tool before a run is accepted.
const std::string kChain = std::string(testing::TestDataDir()) + "/bundles/chain";
const std::string kEmpty = std::string(testing::TestDataDir()) + "/bundles/empty_outputs";

// JSON after the "=" is the stub's fixed answer, so search@1 yields {"hits":2}. A bare ref such as
// echo@1 registers a stub that answers {}, which is why the expected outputs below show an empty
// summary.
const std::vector<std::string> kStubs = {"--tool", R"(search@1={"hits":2})", "--tool", "echo@1"};

// Puts the two inputs and both stubs ahead of the flags under test. Tests that need limit left
// out, or other tools behind the refs, have to spell out their own argument list.
std::vector<std::string> ChainArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"run", kChain, "--input", "topic=AI", "--input", "limit=7"};
  args.insert(args.end(), kStubs.begin(), kStubs.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The "event" of every line, or "<not JSON>".
std::vector<std::string> EventNames(const std::string& jsonl) {
  // A line that fails to parse becomes a marker in the list instead of ending the loop, so a
  // comparison with the expected events shows where the stray line stood. The newline that ends
  // the last event adds no extra entry.
  std::vector<std::string> names;
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) {
    Result<Object> e = json::ParseObject(line);
    names.push_back(e ? e->Get("event").AsString() : "<not JSON>");
  }
  return names;
}

// `text` with every "duration=<n>ms" written as "duration=Nms": timings vary.
std::string MaskDurations(std::string text) {
  // Compiled once and kept across calls. It matches whole milliseconds, so "duration=12ms" is
  // masked but "duration=1.5ms" would be left as it is and break the exact comparison.
  static const std::regex kDuration("duration=[0-9]+ms");
  return std::regex_replace(text, kDuration, "duration=Nms");
}

// Uses EXPECT_EQ because gtest's ASSERT macros work only in functions that return void. If stat
// fails, the zeroed struct makes the result 0, which then also fails the caller's comparison. The
// mask drops the file type bits and keeps the nine permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A full run of the chain bundle gives ten events: four for each of its two nodes, framed by
// flow_start and flow_done. The plain trace file and the SDK stream are both held to this list, so
// a new event type has to be added here.
const std::vector<std::string> kChainEvents = {
    "flow_start", "node_start", "tool_start", "tool_done", "node_done",
    "node_start", "tool_start", "tool_done",  "node_done", "flow_done"};

TEST(RunTest, WithoutBundlePrintsTheRunUsage) {
  CommandResult r = RunNorvale({"run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The usage text goes to standard error and standard output stays empty, so a caller that pipes
  // the output never reads help text as a result.
  EXPECT_EQ(r.err,
            "usage: norvale run <bundle-path> [--input key=value ...] [--trace <file>] [--tool "
            "name@version=https://... ...]\n");
}

TEST(RunTest, PlainModePrintsIndentedSortedOutputs) {
  CommandResult r = RunNorvale(ChainArgs({}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each output has its own source: hits comes from the search stub, limit from the input, where
  // "7" has become a number, and summary from the bare echo stub.
  EXPECT_EQ(r.out, "{\n  \"hits\": 2,\n  \"limit\": 7,\n  \"summary\": {}\n}\n");
  // The log is compared whole, so the column padding and the order of the lines are part of the
  // contract. Only the durations are masked.
  EXPECT_EQ(MaskDurations(r.err),
            "[FLOW]  start   chain                    entry=main@1\n"
            "[NODE]  start   a                        type=tool_call\n"
            "[TOOL]  →       a                        tool=search@1\n"
            "[TOOL]  ←       a                        tool=search@1 duration=Nms\n"
            "[NODE]  done    a                        duration=Nms\n"
            "[NODE]  start   b                        type=tool_call\n"
            "[TOOL]  →       b                        tool=echo@1\n"
            "[TOOL]  ←       b                        tool=echo@1 duration=Nms\n"
            "[NODE]  done    b                        duration=Nms\n"
            "[FLOW]  done    chain                    duration=Nms\n");
}

TEST(RunTest, EmptyOutputsPrintAnEmptyObject) {
  CommandResult r = RunNorvale({"run", kEmpty, "--tool", "noop@1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A flow with nothing to output still prints a valid JSON object, so a consumer can parse
  // standard output without a special case for empty text.
  EXPECT_EQ(r.out, "{}\n");
}

TEST(RunTest, ReportsFlagErrorsAndMissingTools) {
  const std::string hint =
      "hint: use --tool name@version='{\"key\":\"value\"}' for a stub or --tool "
      "name@version=https://... for an HTTP service\n";
  // An empty err marks the one case whose message is checked by its prefix alone. The loop below
  // relies on this, so a case that expects no message at all can't be written this way.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The --from and --to cases register both tools, so that a missing tool can't be what they
  // report. The cases that do miss a tool leave out search@1 but give echo@1, which pins the count
  // to 1 and the list to one ref.
  const Case cases[] = {
      {{"run", kChain, "extra"}, "error parsing flags: unexpected argument \"extra\"\n"},
      {{"run", kChain + "/missing"}, ""},  // checked by prefix below
      {{"run", kChain, "--tool", "echo@1"},
       "error: 1 required tool(s) not registered:\n  - search@1\n" + hint},
      // A ref without "@" is silently left unregistered.
      {{"run", kChain, "--tool", "search", "--tool", "echo@1"},
       "error: 1 required tool(s) not registered:\n  - search@1\n" + hint},
      {{"run", kChain, "--tool", "search@1", "--tool", "echo@1", "--from", "z"},
       "error: --from \"z\": node not found in flow \"main@1\"\n"},
      {{"run", kChain, "--tool", "search@1", "--tool", "echo@1", "--to", "q"},
       "error: --to \"q\": node not found in flow \"main@1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CommandResult r = RunNorvale(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      // Only the part up to the manifest's name is pinned; the reason that follows it is left
      // open.
      EXPECT_TRUE(r.err.starts_with("error loading bundle: manifest.json: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(RunTest, PartialRunStopsAfterToAndPrintsNodeOutputs) {
  // The node named by --to is still run. The flow's own outputs can't be built without b, so the
  // result is keyed by node id instead: "a" with its hits, and no limit or summary.
  CommandResult r = RunNorvale(ChainArgs({"--to", "a"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": {\n    \"hits\": 2\n  }\n}\n");
}

TEST(RunTest, TraceFileIsTruncatedAndHoldsEveryEvent) {
  TempDir dir;
  // The old line is not JSON, so if the run appended instead of truncating, the list of events
  // would begin with "<not JSON>" and the comparison would fail.
  std::string trace = dir.Write("trace.jsonl", "old content that must go\n");
  CommandResult r = RunNorvale(ChainArgs({"--trace", trace}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Result<std::string> text = ReadFile(trace);
  ASSERT_TRUE(text);
  EXPECT_EQ(EventNames(*text), kChainEvents);
}

TEST(RunTest, SdkModeStreamsJsonAndPersistsTheRun) {
  TempDir dir;
  std::string data = dir.Path("data");
  std::string ignored_trace = dir.Path("ignored.jsonl");
  // With --data-dir and --run-id, standard output carries the event stream in place of the
  // outputs, which go to output.json under the run's directory. The --trace flag is accepted but
  // has no effect here, which the missing file shows.
  CommandResult r =
      RunNorvale(ChainArgs({"--data-dir", data, "--run-id", "r1", "--trace", ignored_trace}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(EventNames(r.out), kChainEvents);
  EXPECT_FALSE(ReadFile(ignored_trace));

  std::string run_dir = data + "/runs/r1";
  EXPECT_EQ(ModeOf(run_dir), 0755u);
  Result<std::string> meta_text = ReadFile(run_dir + "/meta.json");
  ASSERT_TRUE(meta_text);
  // meta.json ends without a newline, and so does output.json below, unlike the same object
  // printed in plain mode.
  EXPECT_NE(meta_text->back(), '\n');
  Result<Object> meta = json::ParseObject(*meta_text);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Get("status"), Value::String("done"));
  EXPECT_EQ(meta->Get("run_id"), Value::String("r1"));
  EXPECT_EQ(meta->Get("bundle"), Value::String(kChain));
  // Equal times are allowed, since a run on stubs can start and finish within one tick of the
  // clock.
  EXPECT_GE(meta->Get("finished_at").AsNumber(), meta->Get("started_at").AsNumber());
  // The key is left out on success, not written as an empty string, so its presence alone tells a
  // failed run.
  EXPECT_FALSE(meta->Contains("error"));
  EXPECT_EQ(ModeOf(run_dir + "/meta.json"), 0644u);
  EXPECT_EQ(*ReadFile(run_dir + "/output.json"),
            "{\n  \"hits\": 2,\n  \"limit\": 7,\n  \"summary\": {}\n}");
  // The stored trace has to match the stream byte for byte, not just event by event, so a reader
  // can use either one.
  EXPECT_EQ(*ReadFile(run_dir + "/trace.jsonl"), r.out);

  // A second run with the same id appends to the trace.
  CommandResult again = RunNorvale(ChainArgs({"--data-dir", data, "--run-id", "r1"}));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The expected file is the first stream followed directly by the second. This differs from
  // --trace in plain mode, which replaces what the file held before.
  EXPECT_EQ(*ReadFile(run_dir + "/trace.jsonl"), r.out + again.out);
}

TEST(RunTest, SdkModeFailedRunRecordsTheError) {
  TempDir dir;
  std::string data = dir.Path("data");
  // Written out in full because ChainArgs would supply limit=7. Without limit both nodes can still
  // run, and the failure comes when the flow's outputs are put together.
  std::vector<std::string> args = {
      "run",    kChain,   "--input",    "topic=AI", "--tool",   R"(search@1={"hits":2})",
      "--tool", "echo@1", "--data-dir", data,       "--run-id", "r2"};
  CommandResult r = RunNorvale(args);
  EXPECT_EQ(r.exit_code, 1);
  const std::string error =
      "flow output \"limit\": path \"$.inputs.limit\": input field \"limit\" not found";
  // The log lines come first on standard error, so only its end is compared. The same text,
  // without the "error running flow: " prefix and the newline, has to be in meta.json.
  EXPECT_TRUE(r.err.ends_with("error running flow: " + error + "\n")) << r.err;
  Result<Object> meta = json::ParseObject(*ReadFile(data + "/runs/r2/meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Get("status"), Value::String("error"));
  EXPECT_EQ(meta->Get("error"), Value::String(error));
  EXPECT_FALSE(ReadFile(data + "/runs/r2/output.json"));
  // The error text must not leak into the event stream, where it would break a reader that parses
  // each line as JSON.
  for (const std::string& name : EventNames(r.out)) EXPECT_NE(name, "<not JSON>");
}

TEST(RunTest, SdkModeRefusesBadRunIdsBeforeCreatingAnything) {
  TempDir dir;
  std::string data = dir.Path("data");
  struct Case {
    std::vector<std::string> id_args;
    std::string err;
  };
  // A missing id and an empty one get the same message. The others could lead out of the runs
  // directory or be split as a path. In the last case the id is a\b, and the message shows it
  // quoted with the backslash doubled.
  const Case cases[] = {
      {{}, "error: --run-id is required when --data-dir is set\n"},
      {{"--run-id", ""}, "error: --run-id is required when --data-dir is set\n"},
      {{"--run-id", "../escape"},
       "error: --run-id \"../escape\": must be a single path component (no \"/\" or \"\\\", "
       "not \".\" or \"..\")\n"},
      {{"--run-id", ".."},
       "error: --run-id \"..\": must be a single path component (no \"/\" or \"\\\", not "
       "\".\" or \"..\")\n"},
      {{"--run-id", "a\\b"},
       "error: --run-id \"a\\\\b\": must be a single path component (no \"/\" or \"\\\", not "
       "\".\" or \"..\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> extra = {"--data-dir", data};
    extra.insert(extra.end(), c.id_args.begin(), c.id_args.end());
    CommandResult r = RunNorvale(ChainArgs(extra));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The listing itself has to fail. Even an empty data directory left behind would break this
    // check, so the id must be checked before any directory is made.
    EXPECT_FALSE(ListDir(data)) << "nothing may be created";
  }
}

TEST(RunTest, HttpToolsPostTheirArguments) {
  HttpTestServer server;
  // Status 201 shows that a success code other than 200 is accepted as well.
  server.Handle("/search", HttpTestServer::Reply{.status = 201, .body = R"({"hits":5})"});
  server.Handle("/echo", HttpTestServer::Reply{.body = R"({"said":"ok"})"});
  // A URL after the "=" registers an HTTP tool, where JSON in the same place would register a
  // stub.
  CommandResult r =
      RunNorvale({"run", kChain, "--input", "topic=AI", "--input", "limit=1", "--tool",
                  "search@1=" + server.Url("/search"), "--tool", "echo@1=" + server.Url("/echo")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"hits\": 5,\n  \"limit\": 1,\n  \"summary\": {\n    \"said\": \"ok\"\n  }\n}\n");
  std::vector<HttpTestServer::Request> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The bodies show how the arguments are filled in: "AI news" is built from the topic input, and
  // "5 hits" in the second request uses the answer to the first. That dependence also fixes the
  // order of the two requests.
  EXPECT_EQ(reqs[0].body, R"({"n":3,"q":"AI news"})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"text":"5 hits"})");
}

TEST(RunTest, HttpToolErrorsEndTheRun) {
  HttpTestServer server;
  // The body is longer than the error message will quote: of its 500 characters the message keeps
  // the first 200, so a large error page can't flood the log.
  server.Handle("/search", HttpTestServer::Reply{.status = 404, .body = std::string(500, 'x')});
  // The limit input is missing too, but the tool error is what gets reported, because node a fails
  // before the flow's outputs are resolved.
  CommandResult r = RunNorvale({"run", kChain, "--input", "topic=AI", "--tool",
                                "search@1=" + server.Url("/search"), "--tool", "echo@1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.ends_with("error running flow: node \"a\": tool_call node: tool \"search@1\" "
                      "returned error: tool HTTP call to " +
                      server.Url("/search") + ": status 404: " + std::string(200, 'x') + "\n"))
      << r.err;
}

TEST(RunTest, SeedsFeedAPartialRun) {
  TempDir dir;
  // The seeded 9 differs from the stub's 2, so hits can only be 9 in the output if the seed was
  // used. The extra "note" key has to be ignored.
  std::string seed = dir.Write("seed.json", R"({"seed_outputs":{"a":{"hits":9}},"note":"x"})");
  std::string trace = dir.Path("trace.jsonl");
  CommandResult r = RunNorvale(ChainArgs({"--seed", seed, "--from", "b", "--trace", trace}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"hits\": 9,\n  \"limit\": 7,\n  \"summary\": {}\n}\n");
  // Six events instead of ten: node a is skipped and leaves no node or tool events of its own.
  EXPECT_EQ(EventNames(*ReadFile(trace)),
            (std::vector<std::string>{"flow_start", "node_start", "tool_start", "tool_done",
                                      "node_done", "flow_done"}));

  // A seed file without seed_outputs seeds nothing.
  std::string empty = dir.Write("empty.json", R"({"other":1})");
  CommandResult plain = RunNorvale(ChainArgs({"--seed", empty}));
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
}

TEST(RunTest, RefusesFlagCombinationsAndBadSeeds) {
  TempDir dir;
  std::string bad = dir.Write("bad.json", R"({"seed_outputs":[1]})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // ChainArgs already passes --input, and that is what clashes with --resume. snap.json is not
  // created by the test, so the clash has to be reported ahead of any read error.
  const Case cases[] = {
      {{"--resume", "snap.json"},
       "error: --resume cannot be combined with --input, --inputs-file, --from, or --seed (state "
       "is in the snapshot)\n"},
      {{"--advisory", "topic"},
       "error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n"},
      {{"--seed", bad},
       "error parsing seed file \"" + bad +
           "\": field \"seed_outputs\": cannot decode array as object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CommandResult r = RunNorvale(ChainArgs(c.args));
    EXPECT_EQ(r.exit_code, 1);
    // Standard error must hold this message and nothing else, so a single log line from a started
    // flow would fail the case.
    EXPECT_EQ(r.err, c.err);
  }
  CommandResult missing = RunNorvale(ChainArgs({"--seed", dir.Path("none.json")}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("error reading seed file: ")) << missing.err;
}

TEST(RunTest, ReportsEveryMissingApiKeyBeforeRunning) {
  const std::string bundle = std::string(testing::TestDataDir()) + "/bundles/needs_keys";
  // The second argument sets environment variables for the child process. Empty values hide any
  // real keys on the machine and have to count as missing.
  CommandResult r = RunNorvale(
      {"run", bundle}, {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"GEMINI_API_KEY", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The bare model and the router's decision model are left to the call
  // itself; the subflow pulls in its gemini node. Lint's errors (the nodes
  // have no prompts) come first, as warnings.
  EXPECT_EQ(r.err,
            "warning: flows/main/1/node:l: prompt node: prompt node needs config.user or "
            "user.prompt\n"
            "warning: flows/main/1/node:p1: prompt node: prompt node needs config.user or "
            "user.prompt\n"
            "warning: flows/main/1/node:p2: prompt node: prompt node needs config.user or "
            "user.prompt\n"
            "warning: flows/main/1/node:p3: prompt node: prompt node needs config.user or "
            "user.prompt\n"
            "warning: flows/main/1/node:r: router: decide_with: decide_with.prompt is required\n"
            "warning: flows/sub/1/node:g: prompt node: prompt node needs config.user or "
            "user.prompt\n"
            "error: missing API key(s) required to run bundle \"keys\"\n"
            "\n"
            "  ANTHROPIC_API_KEY\n"
            "    models : anthropic/claude-x\n"
            "    nodes  : p2\n"
            "    fix    : export ANTHROPIC_API_KEY=<your-key>\n"
            "\n"
            "missing-api-key: ANTHROPIC_API_KEY\n"
            "  GEMINI_API_KEY\n"
            "    models : gemini/gemini-2.5-flash\n"
            "    nodes  : g\n"
            "    fix    : export GEMINI_API_KEY=<your-key>\n"
            "\n"
            "missing-api-key: GEMINI_API_KEY\n"
            "  OPENAI_API_KEY\n"
            "    models : openai/gpt-4o\n"
            "    nodes  : p1, p3\n"
            "    fix    : export OPENAI_API_KEY=<your-key>\n"
            "\n"
            "missing-api-key: OPENAI_API_KEY\n");
}

}  // namespace
}  // namespace norvale

namespace norvale {
namespace {

// A one-node flow that declares its inputs: question (a required string),
// n (an integer from 1, default 2); its tool echoes its arguments.
std::string WriteDeclaredBundle(const TempDir& dir) {
  // The versioned refs map to paths: main@1 is read from flows/main/1 and a@1 from nodes/a/1. The
  // returned path lies inside dir, so the caller has to keep dir alive while the bundle is in use.
  dir.Write("b/manifest.json", R"({"name":"declared","entry":"main@1","tools_required":["s@1"]})");
  dir.Write("b/flows/main/1/flow.json",
            R"({"inputs":{"question":{"schema":{"type":"string"},"required":true},)"
            R"("n":{"schema":{"type":"integer","minimum":1},"default":2}},)"
            R"("entry":"a","nodes":{"a":"a@1"},"edges":[],"outputs":{"r":{"from":"$.a.output"}}})");
  // The template for n stands inside a JSON string, so the integer reaches the tool as text: the
  // default 2 is sent as "2".
  dir.Write(
      "b/nodes/a/1/node.json",
      R"({"type":"tool_call","config":{"tool":"s@1","args":{"q":"{{ question }}","n":"{{ n }}"}},)"
      R"("inputs":{"question":{"from":"$.inputs.question"},"n":{"from":"$.inputs.n"}}})");
  return dir.Path("b");
}

// Inputs that break the flow's declaration are refused before any node
// runs, naming the input and the rule; a default fills in what is not given.
TEST(DeclaredInputsTest, RunAndBatchRefuseBadInputsBeforeAnythingRuns) {
  TempDir dir;
  HttpTestServer tool;
  tool.Handle("/s", [](const HttpTestServer::Request& req) {
    return HttpTestServer::Reply{.body = req.body};
  });
  const std::string bundle = WriteDeclaredBundle(dir);
  const std::string tool_flag = "s@1=" + tool.Url("/s");
  struct Case {
    std::vector<std::string> inputs;
    std::string error;
  };
  // The misspelled case also leaves question unset, yet the undeclared name has to be reported,
  // with the nearest declared one as a hint. In the last case "$" is the root of the value, so 0
  // itself breaks the minimum of 1.
  const Case cases[] = {
      {{}, "error: input \"question\": required, not given\n"},
      {{"--input", "questoin=why"},
       "error: input \"questoin\": not declared by the flow (did you mean \"question\"?)\n"},
      {{"--input", "question=why", "--input", "n=0"},
       "error: input \"n\": $: 0 is below the minimum 1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", bundle, "--tool", tool_flag};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    CommandResult r = RunNorvale(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // The count covers all three refused runs. It is the proof that none of them reached the tool,
  // which exit status 1 alone would not give.
  EXPECT_EQ(tool.RequestCount(), 0u);

  CommandResult ok = RunNorvale({"run", bundle, "--tool", tool_flag, "--input", "question=why"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // Only question was given, so the 2 must come from the declared default. It is quoted because
  // the tool echoes the rendered template.
  EXPECT_NE(ok.out.find("\"n\": \"2\""), std::string::npos) << ok.out;

  const std::string inputs =
      dir.Write("in.jsonl", "{\"question\":\"a\"}\n{\"question\":5}\n{\"n\":3}\n");
  CommandResult batch = RunNorvale(
      {"batch", bundle, "--inputs-jsonl", inputs, "--out", dir.Path("out"), "--tool", tool_flag});
  EXPECT_EQ(batch.exit_code, 1);
  EXPECT_NE(batch.err.find("error: --inputs-jsonl line 2: input \"question\": $: want string, got "
                           "integer\n"),
            std::string::npos)
      << batch.err;
  EXPECT_NE(batch.err.find("error: --inputs-jsonl line 3: input \"question\": required, not "
                           "given\n"),
            std::string::npos)
      << batch.err;
  // The one request is from the successful run above. The batch added none, so even its valid
  // first line was held back because of the other two.
  EXPECT_EQ(tool.RequestCount(), 1u);
  EXPECT_FALSE(ReadFile(dir.Path("out/results.jsonl")));
}

}  // namespace
}  // namespace norvale
