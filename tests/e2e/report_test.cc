// End-to-end tests of `norvale report`: a run with a map and a parallel
// node is traced, turned into a page, and the page is checked as text and,
// where Debian's chromium is installed, as a browser runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::RunNorvale;
using testing::TempDir;

// A flow of stub tool_call nodes: first -> each (a map over four docs, three
// at once, running `work`) -> fan (branches a and b) -> last.
std::string WriteMapParallelBundle(const TempDir& dir) {
  dir.Write("b/manifest.json",
            R"({"name":"demo","bundle_version":"1","entry":"main@1","tools_required":["s@1"]})");
  dir.Write("b/nodes/step/1/node.json", R"({"type":"tool_call","config":{"tool":"s@1"}})");
  dir.Write("b/nodes/each/1/node.json",
            R"({"type":"map","config":{"over":"$.inputs.docs","as":"doc","do":"work",)"
            R"("concurrency":3}})");
  dir.Write("b/nodes/fan/1/node.json",
            R"({"type":"parallel","config":{"branches":{"left":"a","right":"b"}}})");
  dir.Write("b/flows/main/1/flow.json",
            R"({"inputs":{"docs":{"type":"array"}},"entry":"first","nodes":{"first":"step@1",)"
            R"("each":"each@1","work":"step@1","fan":"fan@1","a":"step@1","b":"step@1",)"
            R"("last":"step@1"},"edges":[{"from":"first","to":"each"},{"from":"each","to":"fan"},)"
            R"({"from":"fan","to":"last"}],"outputs":{"x":{"from":"$.last.output"}}})");
  return dir.Path("b");
}

// Runs the flow into <dir>/t.jsonl; the stub tool answers with text that
// would end the page's script element if it were embedded unescaped.
std::string TraceRun(const TempDir& dir) {
  const std::string bundle = WriteMapParallelBundle(dir);
  const std::string trace = dir.Path("t.jsonl");
  CommandResult r = RunNorvale({"run", bundle, "--tool", R"(s@1={"ok":"</script><!--x"})",
                                "--input", R"(docs=["a","b","c","d"])", "--trace", trace});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return trace;
}

// The page's embedded data: the text of the report-data script element.
std::string EmbeddedData(const std::string& page) {
  const std::string open = "<script id=\"report-data\" type=\"application/json\">";
  const size_t start = page.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  return page.substr(from, page.find("</script>", from) - from);
}

TEST(ReportCommandTest, WritesOneSelfContainedPageOfTheRun) {
  TempDir dir;
  const std::string trace = TraceRun(dir);
  const std::string out = dir.Path("r.html");
  CommandResult r = RunNorvale({"report", trace, "--out", out, "--bundle", dir.Path("b")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string page = ReadFile(out).value_or("");
  const std::string data = EmbeddedData(page);
  ASSERT_FALSE(data.empty());
  for (const char* node : {"first", "each", "work", "fan", "a", "b", "last"}) {
    SCOPED_TRACE(node);
    EXPECT_NE(data.find(std::string("\"node\":\"") + node + "\""), std::string::npos);
  }
  // The flow's picture goes with it, drawn from its Mermaid text.
  EXPECT_NE(data.find("\"graph\":\"flowchart TD"), std::string::npos);
  // The tool's "</script><!--" stays inside the data, escaped.
  EXPECT_EQ(data.find('<'), std::string::npos);
  EXPECT_NE(data.find("\\u003c/script\\u003e\\u003c!--x"), std::string::npos);
  // Nothing is fetched: no remote address (the SVG namespace name is not
  // fetched) and no element or rule that loads a resource.
  std::string scrubbed = page;
  for (size_t at; (at = scrubbed.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
    scrubbed.erase(at, 26);
  }
  for (const char* ref : {"http://", "https://", "//cdn", "src=", "href=", "@import", "url(h"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(scrubbed.find(ref), std::string::npos);
  }
}

TEST(ReportCommandTest, ShowsTheLastOfSeveralRunsAndSkipsATornLastLine) {
  TempDir dir;
  const std::string trace = TraceRun(dir);
  const std::string one = ReadFile(trace).value_or("");
  const std::string both = dir.Write("both.jsonl", one + one + R"({"event":"flow_sta)");
  CommandResult r = RunNorvale({"report", both, "--out", dir.Path("r.html")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "note: " + both + " holds 2 runs; the report shows the last\n");
  const std::string data = EmbeddedData(ReadFile(dir.Path("r.html")).value_or(""));
  EXPECT_NE(data.find("\"run_count\":2"), std::string::npos);
  EXPECT_NE(data.find("\"torn_last_line\":true"), std::string::npos);
  size_t starts = 0;
  for (size_t at = 0; (at = data.find("\"event\":\"flow_start\"", at)) != std::string::npos; ++at) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
}

TEST(ReportCommandTest, ReadsARunFolderWithItsMetaAndOutput) {
  TempDir dir;
  const std::string bundle = WriteMapParallelBundle(dir);
  CommandResult run =
      RunNorvale({"run", bundle, "--tool", R"(s@1={"ok":1})", "--input", R"(docs=["a"])",
                  "--data-dir", dir.Path("data"), "--run-id", "r7"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  CommandResult r = RunNorvale({"report", dir.Path("data/runs/r7"), "--out", dir.Path("r.html")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string data = EmbeddedData(ReadFile(dir.Path("r.html")).value_or(""));
  EXPECT_NE(data.find(R"("meta":{"bundle":")"), std::string::npos) << data.substr(0, 300);
  EXPECT_NE(data.find(R"("run_id":"r7")"), std::string::npos);
  EXPECT_NE(data.find(R"("usage":{)"), std::string::npos);
  EXPECT_NE(data.find(R"("output":{"x":{"ok":1}})"), std::string::npos);
  EXPECT_NE(data.find(R"("source":")" + dir.Path("data/runs/r7/trace.jsonl")), std::string::npos);
}

TEST(ReportCommandTest, RefusesBadArgumentsAndInput) {
  TempDir dir;
  dir.Write("torn_middle.jsonl",
            "{\"event\":\"flow_start\",\"ts\":1}\n{\"event\":\n"
            "{\"event\":\"flow_done\",\"ts\":2}\n");
  dir.Write("not_trace.jsonl", "{\"event\":\"flow_start\",\"ts\":1}\n[1,2]\n");
  dir.Write("no_ts.jsonl", "{\"event\":\"flow_start\"}\n");
  dir.Write("empty.jsonl", "\n");
  dir.Write("bad_meta/trace.jsonl", "{\"event\":\"flow_start\",\"ts\":1}\n");
  dir.Write("bad_meta/meta.json", "{");
  dir.MakeDir("no_trace");
  const std::string out = dir.Path("r.html");
  const std::string p = dir.Path() + "/";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"report"},
       "usage: norvale report <trace-file-or-run-dir> --out <file.html> [--bundle "
       "<bundle-path>]\n"},
      {{"report", p + "empty.jsonl"}, "error parsing flags: --out <file.html> is required\n"},
      {{"report", p + "empty.jsonl", "--out"}, "error parsing flags: --out requires a file path\n"},
      {{"report", p + "empty.jsonl", "--out", out, "--bundle"},
       "error parsing flags: --bundle requires a bundle path\n"},
      {{"report", p + "empty.jsonl", "--to", out},
       "error parsing flags: unexpected argument \"--to\"\n"},
      {{"report", p + "missing.jsonl", "--out", out},
       "error: open " + p + "missing.jsonl: no such file or directory\n"},
      {{"report", p + "no_trace", "--out", out},
       "error: open " + p + "no_trace/trace.jsonl: no such file or directory\n"},
      {{"report", p + "torn_middle.jsonl", "--out", out},
       "error: " + p + "torn_middle.jsonl line 2: not JSON: invalid JSON: "},
      {{"report", p + "not_trace.jsonl", "--out", out},
       "error: " + p +
           "not_trace.jsonl line 2: not a trace event (want an object with \"event\" and "
           "\"ts\")\n"},
      {{"report", p + "no_ts.jsonl", "--out", out},
       "error: " + p +
           "no_ts.jsonl line 1: not a trace event (want an object with \"event\" and \"ts\")\n"},
      {{"report", p + "empty.jsonl", "--out", out},
       "error: " + p + "empty.jsonl holds no trace events\n"},
      {{"report", p + "bad_meta", "--out", out},
       "error: " + p + "bad_meta/meta.json: invalid JSON"},
      {{"report", p + "no_ts.jsonl", "--out", out, "--bundle", p + "nope"},
       "error: " + p + "no_ts.jsonl line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CommandResult r = RunNorvale(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(ReadFile(out)) << "no page is written";
  }

  // A page written over what it reports on would lose the trace.
  const std::string trace = "{\"event\":\"flow_start\",\"ts\":1}\n";
  dir.Write("run/trace.jsonl", trace);
  dir.Write("run/meta.json", "{}");
  for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
           {p + "run/trace.jsonl", p + "run/trace.jsonl"},
           {p + "run", p + "run/meta.json"},
           {p + "run", p + "run/trace.jsonl"}}) {
    CommandResult r = RunNorvale({"report", source, "--out", target});
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_EQ(r.err, "error: --out " + target + " is " + target +
                         ", which the report reads; give another file\n");
  }
  EXPECT_EQ(ReadFile(p + "run/trace.jsonl").value_or(""), trace);
  EXPECT_EQ(ReadFile(p + "run/meta.json").value_or(""), "{}");
}

// The DOM of `page` after Chromium ran its script, or "" when Chromium is
// missing (the caller skips).
std::string DumpDom(const TempDir& dir, const std::string& page) {
  const std::string chromium = "/usr/bin/chromium";
  struct stat st {};
  if (::stat(chromium.c_str(), &st) != 0) return "";
  CommandResult r = RunCommand(
      {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + dir.Path("profile"), "--dump-dom", "file://" + page});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("class=\"script-error\""), std::string::npos) << r.out;
  return r.out;
}

// The marker element the page's script adds when it has drawn everything.
std::string ReadyMarker(const std::string& dom) {
  const size_t ready = dom.find("id=\"ready\"");
  if (ready == std::string::npos) return "";
  return dom.substr(ready, dom.find("</div>", ready) - ready);
}

// The page as Chromium runs it: its script must finish without an error and
// list the run's nodes in its marker element.
TEST(ReportCommandTest, PageRunsInHeadlessChromium) {
  TempDir dir;
  const std::string trace = TraceRun(dir);
  const std::string out = dir.Path("r.html");
  ASSERT_EQ(RunNorvale({"report", trace, "--out", out, "--bundle", dir.Path("b")}).exit_code, 0);
  const std::string dom = DumpDom(dir, out);
  if (dom.empty()) GTEST_SKIP() << "Debian's chromium is not installed (apt-get install chromium)";
  const std::string marker = ReadyMarker(dom);
  ASSERT_FALSE(marker.empty()) << "the script did not finish";
  EXPECT_NE(marker.find("data-graph-nodes=\"8\""), std::string::npos) << marker;
  const size_t list = marker.rfind("nodes=");
  ASSERT_NE(list, std::string::npos) << marker;
  const std::string names = "," + marker.substr(list + 6) + ",";
  for (const char* node : {"first", "each", "work", "fan", "a", "b", "last"}) {
    EXPECT_NE(names.find(std::string(",") + node + ","), std::string::npos)
        << node << " " << marker;
  }
}

// Steps that overlap in time go to separate rows, and each end event closes
// the step it belongs to: two map items of `work` run at once inside `each`,
// one fails after its tool failed, the other makes a model call.
TEST(ReportCommandTest, PageStacksOverlappingStepsAndOpensTheFailedOne) {
  TempDir dir;
  const std::string trace =
      dir.Write("t.jsonl",
                R"({"event":"flow_start","flow":"main@1","bundle":"demo","ts":1000}
{"event":"node_start","node":"each","type":"map","ts":1000}
{"event":"map_start","node":"each","item_count":2,"ts":1000}
{"event":"node_start","node":"work","type":"prompt","ts":1001}
{"event":"node_start","node":"work","type":"prompt","ts":1002}
{"event":"llm_request","node":"work","model":"m","ts":1003}
{"event":"tool_start","node":"work","tool":"t@1","ts":1004}
{"event":"tool_error","node":"work","tool":"t@1","error":"boom","duration_ms":26,"ts":1030}
{"event":"node_error","node":"work","error":"boom","ts":1031}
{"event":"llm_response","node":"work","model":"m","input_tokens":10,"output_tokens":5,"duration_ms":47,"ts":1050}
{"event":"node_done","node":"work","type":"prompt","duration_ms":58,"ts":1060}
{"event":"node_done","node":"each","type":"map","duration_ms":70,"ts":1070}
{"event":"flow_error","bundle":"demo","error":"boom","duration_ms":71,"ts":1071}
)");
  const std::string out = dir.Path("r.html");
  ASSERT_EQ(RunNorvale({"report", trace, "--out", out}).exit_code, 0);
  const std::string dom = DumpDom(dir, out);
  if (dom.empty()) GTEST_SKIP() << "Debian's chromium is not installed (apt-get install chromium)";
  const std::string marker = ReadyMarker(dom);
  EXPECT_NE(marker.find("data-spans=\"5\""), std::string::npos) << marker;
  EXPECT_NE(marker.find("data-rows=\"node:3,llm:1,tool:1\""), std::string::npos) << marker;
  // The first failed step's details are open: the item that started at
  // +1 ms and failed at +31 ms (node_error carries no duration).
  for (const char* row : {"<td>type</td><td>prompt</td>", "<td>status</td><td>failed</td>",
                          "<td>started</td><td>+1 ms</td>", "<td>duration</td><td>30 ms</td>",
                          "<td>error</td><td>boom</td>"}) {
    EXPECT_NE(dom.find(row), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace norvale
