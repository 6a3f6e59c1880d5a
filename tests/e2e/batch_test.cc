// End-to-end tests of `norvale batch` and `norvale batch-results`: the
// built binary over small JSON-lines files, with a loopback HTTP tool that
// can hold its replies so a kill lands in the middle of a batch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "e2e_support.h"
#include "json/json.h"
#include "testing/http_test_server.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace norvale {
namespace {

using testing::CommandResult;
using testing::HttpTestServer;
using testing::RunNorvale;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kChain = std::string(testing::TestDataDir()) + "/bundles/chain";

// A search tool that answers {"hits":"<q>"}, so every line's outputs are
// its own; requests counts the calls per query.
struct SearchTool {
  HttpTestServer server;
  std::atomic<bool> hold{false};  // while set, queries past "t4" wait
  // Guards requests, which the server's handler changes while a test reads it.
  std::mutex mu;
  std::map<std::string, int> requests;

  // The handler captures this, so the object has to stay in place for as long as the server runs.
  SearchTool() {
    server.Handle("/search", [this](const HttpTestServer::Request& req) {
      Result<Object> args = json::ParseObject(req.body);
      // A body that is not a JSON object is counted under "?" and answered like the others.
      const std::string q = args ? args->Get("q").AsString() : "?";
      {
        std::lock_guard lock(mu);
        // Counted before the reply is delayed, so a request cut off by a kill is included.
        ++requests[q];
      }
      HttpTestServer::Reply reply{.body = "{\"hits\":\"" + q + "\"}"};
      // The queries arrive as the topic plus " news", so the first four topics made by Lines are
      // the ones answered without delay.
      const bool early = q == "t1 news" || q == "t2 news" || q == "t3 news" || q == "t4 news";
      // Long enough that a held reply does not arrive before the test kills the batch.
      if (hold && !early) reply.delay = 30s;
      return reply;
    });
  }
  std::vector<std::string> Tools() const {
    return {"--tool", "search@1=" + server.Url("/search"), "--tool", "echo@1"};
  }
  // Takes the lock itself, so callers must not hold it. A query not seen before gives 0.
  int Requests(const std::string& q) {
    std::lock_guard lock(mu);
    return requests[q];
  }
};

// The extra arguments go last. One test depends on that: a final "--out" is left without a value.
std::vector<std::string> BatchArgs(const std::string& inputs, const std::string& out,
                                   const SearchTool& tool, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"batch", kChain, "--inputs-jsonl", inputs, "--out", out};
  for (const std::string& a : tool.Tools()) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Numbers topics from 1, so topic tN stands on line N and a result can be matched to its line by
// name.
std::string Lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "{\"topic\":\"t" + std::to_string(i) + "\",\"limit\":1}\n";
  return text;
}

// How many result lines each line number has across `texts`.
std::map<int64_t, int> LineCounts(const std::vector<std::string>& texts) {
  // A line that finished twice shows a count of 2, and one without a result has no entry, so both
  // the size and the counts matter to callers.
  std::map<int64_t, int> counts;
  for (const std::string& text : texts) {
    for (const Object& o : ParseLines(text))
      ++counts[static_cast<int64_t>(o.Get("line").AsNumber())];
  }
  return counts;
}

TEST(BatchTest, EachLineGivesWhatRunGivesForIt) {
  TempDir dir;
  SearchTool tool;
  // Line 2 takes its topic from --input; line 3 overrides it; line 4 lacks
  // the limit its outputs need and fails; line 5 is blank.
  const std::string inputs = dir.Write("in.jsonl",
                                       "{\"topic\":\"a\",\"limit\":1}\n"
                                       "{\"limit\":2}\n"
                                       "{\"topic\":\"c\",\"limit\":3}\n"
                                       "{\"topic\":\"d\"}\n"
                                       "\n"
                                       "{\"limit\":5,\"topic\":\"e\"}\n");
  CommandResult batch = RunNorvale(
      BatchArgs(inputs, dir.Path("out"), tool, {"--input", "topic=base", "--concurrency", "3"}));
  // Line 4's failure is its result, and a batch with a failed line has not
  // done its work; a rerun runs nothing and gives the same account.
  EXPECT_EQ(batch.exit_code, 1) << batch.err;
  EXPECT_EQ(batch.out, "");
  EXPECT_NE(batch.err.find("batch: 4 done, 1 failed, 0 left unfinished, 0 finished before"),
            std::string::npos)
      << batch.err;
  // This closing summary covers the whole input, while the counts checked above cover one
  // invocation.
  EXPECT_TRUE(batch.err.ends_with("5 lines: 4 done, 1 failed, 0 stopped by budget, $0.0000\n"))
      << batch.err;
  CommandResult ended = RunNorvale(
      BatchArgs(inputs, dir.Path("out"), tool, {"--input", "topic=base", "--concurrency", "3"}));
  EXPECT_EQ(ended.exit_code, 1) << ended.err;
  EXPECT_TRUE(ended.err.ends_with("5 lines: 4 done, 1 failed, 0 stopped by budget, $0.0000\n"))
      << ended.err;

  CommandResult merged = RunNorvale({"batch-results", dir.Path("out")});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  std::vector<Object> results = ParseLines(merged.out);
  // Asserted because the loop below indexes results by position.
  ASSERT_EQ(results.size(), 5u) << merged.out;

  struct Case {
    int64_t line;
    std::vector<std::string> run_inputs;
  };
  const std::vector<Case> cases = {{1, {"topic=a", "limit=1"}},
                                   {2, {"topic=base", "limit=2"}},
                                   {3, {"topic=c", "limit=3"}},
                                   {4, {"topic=d"}},
                                   {6, {"topic=e", "limit=5"}}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Object& r = results[i];
    EXPECT_EQ(r.Get("line").AsNumber(), c.line);
    EXPECT_FALSE(r.Get("run_id").AsString().empty());
    std::vector<std::string> args = {"run", kChain};
    for (const std::string& in : c.run_inputs) args.insert(args.end(), {"--input", in});
    for (const std::string& a : tool.Tools()) args.push_back(a);
    CommandResult run = RunNorvale(args);
    // The single run decides what the batch must have recorded: outputs if it succeeded, otherwise
    // an error. The expected state is thus not written down by hand.
    if (run.exit_code == 0) {
      EXPECT_EQ(r.Get("state").AsString(), "done") << "line " << c.line;
      Result<Object> want = json::ParseObject(run.out);
      ASSERT_TRUE(want);
      EXPECT_EQ(r.Get("outputs").AsObject(), *want) << "line " << c.line;
      EXPECT_FALSE(r.Contains("error"));
    } else {
      EXPECT_EQ(r.Get("state").AsString(), "failed") << "line " << c.line;
      EXPECT_FALSE(r.Contains("outputs"));
      // The batch keeps the bare error; run prints it after a prefix. The line break at the end
      // makes sure the text matches to its end.
      EXPECT_NE(run.err.find("error running flow: " + r.Get("error").AsString() + "\n"),
                std::string::npos)
          << run.err << "\nbatch error: " << r.Get("error").AsString();
    }
  }

  // A second time nothing runs: every line has ended, the failed one too.
  const size_t calls = tool.server.RequestCount();
  CommandResult again = RunNorvale(
      BatchArgs(inputs, dir.Path("out"), tool, {"--input", "topic=base", "--concurrency", "3"}));
  EXPECT_NE(again.err.find("0 done, 0 failed, 0 left unfinished, 5 finished before"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(tool.server.RequestCount(), calls);
  // Still five distinct lines in the file after three invocations.
  EXPECT_EQ(LineCounts({ReadOr(dir.Path("out/results.jsonl"))}).size(), 5u);

  // Without --input, line 2's inputs are not those its result is of: the
  // batch names it and runs nothing rather than report it done.
  CommandResult changed = RunNorvale(BatchArgs(inputs, dir.Path("out"), tool));
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_NE(changed.err.find("error: line 2: its inputs changed since its result was written"),
            std::string::npos)
      << changed.err;
  EXPECT_EQ(changed.err.find("line 1:"), std::string::npos) << changed.err;
  EXPECT_EQ(tool.server.RequestCount(), calls);
}

TEST(BatchTest, AfterAKillARerunEndsEveryLineOnceAndRedoesNoFinishedOne) {
  struct Case {
    int signal;
    int want_status;  // the wait status of the interrupted batch
  };
  // SIGKILL gives no warning; SIGTERM stops new runs and ends the running
  // ones at their checkpoint, and the process ends by the signal.
  for (const Case& c : {Case{SIGKILL, SIGKILL}, Case{SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir dir;
    SearchTool tool;
    const std::string inputs = dir.Write("in.jsonl", Lines(10));
    const std::string results = dir.Path("out/results.jsonl");
    // Set before the batch starts, so the first held query cannot slip through.
    tool.hold = true;
    {
      Child child(BatchArgs(inputs, dir.Path("out"), tool, {"--concurrency", "2"}),
                  dir.Path("err1"));
      // Lines 1-4 end at once; lines 5 and 6 wait on the tool.
      ASSERT_TRUE(Await([&] {
        // Both conditions are needed: four results on disk and two requests in flight fix where
        // the signal lands.
        return ParseLines(ReadOr(results)).size() == 4 && tool.server.InFlight() == 2;
      })) << ReadOr(dir.Path("err1"));
      const int status = child.Kill(c.signal);
      // The batch must die of the signal itself, for SIGTERM too, and not turn it into an exit
      // code.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.want_status) << status;
    }
    EXPECT_EQ(ParseLines(ReadOr(results)).size(), 4u) << ReadOr(dir.Path("err1"));
    // A writer killed in the middle of a line leaves part of it behind.
    ASSERT_TRUE(WriteFile(results, ReadOr(results) + "{\"run_id\":\"x\",\"line\":5,\"sta", 0644));
    // Releases the tool, so the rerun gets its answers without the delay.
    tool.hold = false;
    // Calls per finished line before the rerun, keyed "1" to "4".
    std::map<std::string, int> before;
    for (int i = 1; i <= 4; ++i)
      before[std::to_string(i)] = tool.Requests("t" + std::to_string(i) + " news");

    CommandResult rerun = RunNorvale(BatchArgs(inputs, dir.Path("out"), tool));
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    // Ten lines less the four finished leaves six, among them the two that were interrupted.
    EXPECT_NE(rerun.err.find("6 done, 0 failed, 0 left unfinished, 4 finished before"),
              std::string::npos)
        << rerun.err;
    const std::string text = ReadOr(results);
    std::map<int64_t, int> counts = LineCounts({text});
    ASSERT_EQ(counts.size(), 10u) << text;
    for (const auto& [line, n] : counts) EXPECT_EQ(n, 1) << "line " << line;
    for (const Object& r : ParseLines(text)) {
      const int64_t line = static_cast<int64_t>(r.Get("line").AsNumber());
      EXPECT_EQ(r.Get("state").AsString(), "done");
      // The tool echoes the query, which ties the outputs to the line they are stored under.
      EXPECT_EQ(r.Get("outputs").AsObject().Get("hits").AsString(),
                "t" + std::to_string(line) + " news");
    }
    for (const auto& [i, n] : before) {
      EXPECT_EQ(tool.Requests("t" + i + " news"), n) << "line " << i << " ran again";
    }
  }
}

TEST(BatchTest, TwoSlurmArrayTasksShareTheLinesAndMergeInOrder) {
  TempDir dir;
  SearchTool tool;
  const std::string inputs = dir.Write("in.jsonl", Lines(7));
  // The tasks run in reverse, so the merged order cannot come from the order in which the files
  // were made.
  for (const char* task : {"2", "1"}) {  // an --array=1-2 job
    CommandResult r =
        RunNorvale(BatchArgs(inputs, dir.Path("out"), tool), {{"SLURM_ARRAY_TASK_ID", task},
                                                              {"SLURM_ARRAY_TASK_COUNT", "2"},
                                                              {"SLURM_ARRAY_TASK_MIN", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // The task number less the minimum gives the shard, so task 1 writes results-0-of-2 and task 2
  // results-1-of-2.
  const std::string shard0 = ReadOr(dir.Path("out/results-0-of-2.jsonl"));
  const std::string shard1 = ReadOr(dir.Path("out/results-1-of-2.jsonl"));
  EXPECT_EQ(LineCounts({shard0}), (std::map<int64_t, int>{{1, 1}, {3, 1}, {5, 1}, {7, 1}}));
  EXPECT_EQ(LineCounts({shard1}), (std::map<int64_t, int>{{2, 1}, {4, 1}, {6, 1}}));
  // One request per line over both tasks shows that no line was run twice.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(tool.Requests("t" + std::to_string(i) + " news"), 1);

  CommandResult merged = RunNorvale({"batch-results", dir.Path("out")});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  std::vector<Object> lines = ParseLines(merged.out);
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(lines[i].Get("line").AsNumber(), i + 1);
}

TEST(BatchTest, BadInputsAndFlagsAreRefusedBeforeAnythingRuns) {
  TempDir dir;
  SearchTool tool;
  const std::string good = dir.Write("good.jsonl", Lines(2));
  struct Case {
    std::string inputs;  // the file's text
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"topic\":\"t1\"}\n{\"topic\":\"t2\"}\n{\"topic\":\n{}\n", {}, "line 3: not JSON"},
      {"{}\n[\"t2\"]\n", {"--shard", "0/2"}, "line 2: not a JSON object"},
      {"", {"--checkpoint", "x"}, "batch takes no --checkpoint"},
      {"", {"--trace", "x"}, "batch takes no --trace"},
      {"", {"--shard", "2/2"}, "--shard \"2/2\": expected I/N with 0 <= I < N"},
      {"", {"--concurrency", "0"}, "--concurrency \"0\": expected a whole number"},
      {"", {"--advisory", "topic"}, "--advisory only has meaning with --prior-outputs"},
      {"", {"--out"}, "--out requires an argument"},
  };
  for (const Case& c : cases) {
    // Cases without text of their own use the good file, so the flag is the one thing wrong.
    const std::string inputs = c.inputs.empty() ? good : dir.Write("bad.jsonl", c.inputs);
    const std::string out = dir.Path("out");
    CommandResult r = RunNorvale(BatchArgs(inputs, out, tool, c.extra));
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // A nonzero result means the folder does not exist. All cases share this path, so one that
    // made it would also fail those after it.
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.error << ": the batch folder was made";
  }
  // Checked once after the loop, for all the cases together.
  EXPECT_EQ(tool.server.RequestCount(), 0u);
  CommandResult missing = RunNorvale({"batch", kChain, "--out", dir.Path("out")});
  EXPECT_EQ(missing.exit_code, 1);
  // Compares the whole error output, so no other message may come with it.
  EXPECT_EQ(missing.err, "error parsing flags: --inputs-jsonl is required\n");
}

}  // namespace
}  // namespace norvale
