// End-to-end tests of checkpoints, resume and output reuse: they run the
// built binary, kill it at arbitrary points, and check that what it leaves
// on disk is always whole and lets a later run finish the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "e2e_support.h"
#include "json/json.h"
#include "runstate/snapshot.h"
#include "stub_chain.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::RunNorvale;
using testing::TempDir;

// Runs the binary several times in a row inside one temporary directory per test, so a later
// command picks up the pool, checkpoint or trace file that an earlier one wrote. Routed builds the
// command lines for a small bundle whose router r sends a score of 0.9 to hi and 0.1 to lo, and
// Events picks named entries out of a trace. The kill test uses a longer stub chain instead and
// goes through RunAndKill. Nothing but those files carries state between runs, so the order of
// commands within a test matters.
const std::string kRouted = std::string(testing::TestDataDir()) + "/bundles/routed";
// The two stub tools answer with different text, and that text comes back as "took" in the run's
// output, so standard output alone shows which branch was taken.
const std::vector<std::string> kRoutedTools = {"--tool", R"(hi@1={"v":"high"})", "--tool",
                                               R"(lo@1={"v":"low"})"};

// The stub tools go into every command line, resumed runs included; flags in `extra` come last.
std::vector<std::string> Routed(std::vector<std::string> extra) {
  std::vector<std::string> args = {"run", kRouted};
  args.insert(args.end(), kRoutedTools.begin(), kRoutedTools.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The events named `name` in a JSON lines text.
std::vector<Object> Events(const std::string& jsonl, std::string_view name) {
  std::vector<Object> out;
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) {
    Result<Object> e = json::ParseObject(line);
    // A line that does not parse is dropped without failing the test. Matches keep their order in
    // the trace, which the callers' indexes rely on: done[0] is the router, done[1] the node it
    // chose.
    if (e && e->Get("event").AsString() == name) out.push_back(*e);
  }
  return out;
}

TEST(PriorOutputsTest, BanksAndReusesRouterOutputsAcrossRuns) {
  TempDir dir;
  std::string pool = dir.Path("pool.json");
  CommandResult first = RunNorvale(Routed({"--input", "score=0.9", "--prior-outputs-out", pool}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Two nodes run, r and hi, but only the router's output is banked, hence 1.
  EXPECT_TRUE(first.err.ends_with("prior-outputs: banked 1 node output(s)\n")) << first.err;
  struct stat st {};
  ASSERT_EQ(stat(pool.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<Object> file = json::ParseObject(*ReadFile(pool));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Get("v"), Value::Number(1));
  // Must be an ASSERT: the next check dereferences begin(), which needs an entry to exist.
  ASSERT_EQ(file->Get("entries").AsObject().size(), 1u);
  // The banked router output keeps its target.
  EXPECT_EQ(file->Get("entries").AsObject().begin()->second,
            Value::FromObject(Object::FromEntries({{"_goto", Value::String("hi")}})));

  // The same file in and out: reused, nothing new banked, the file intact.
  std::string trace = dir.Path("trace.jsonl");
  CommandResult second = RunNorvale(Routed({"--input", "score=0.9", "--prior-outputs", pool,
                                            "--prior-outputs-out", pool, "--trace", trace}));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The router was not computed again, yet the run still reached hi: the banked "_goto" is enough
  // to pick the branch.
  EXPECT_EQ(second.out, "{\n  \"took\": \"high\"\n}\n");
  // The count covers new outputs only, so a reused one adds nothing even though input and output
  // are the same file.
  EXPECT_TRUE(second.err.ends_with("prior-outputs: banked 0 node output(s)\n")) << second.err;
  std::vector<Object> done = Events(*ReadFile(trace), "node_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Get("node"), Value::String("r"));
  EXPECT_EQ(done[0].Get("reused"), Value::Bool(true));
  EXPECT_EQ(done[0].Get("fp").AsString().size(), 64u);
  EXPECT_FALSE(done[1].Contains("fp"));  // tool_call nodes are never fingerprinted

  // Another score is another fingerprint: computed afresh.
  CommandResult third =
      RunNorvale(Routed({"--input", "score=0.1", "--prior-outputs", pool, "--trace", trace}));
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, "{\n  \"took\": \"low\"\n}\n");
  // The trace path is the one the second run used. The first node_done there was marked reused, so
  // this also needs the third run to replace the old trace, not append to it.
  EXPECT_FALSE(Events(*ReadFile(trace), "node_done")[0].Contains("reused"));
}

TEST(PriorOutputsTest, AdvisoryInputsDoNotChangeFingerprints) {
  TempDir dir;
  std::string trace1 = dir.Path("1.jsonl");
  std::string trace2 = dir.Path("2.jsonl");
  // The first node_start belongs to the router, the node whose fingerprint is compared.
  auto fp = [](const std::string& trace) {
    return Events(*ReadFile(trace), "node_start")[0].Get("fp").AsString();
  };
  // The two runs differ only in the value of note and in their trace file. The pool is written but
  // never read back, so neither run can reuse the other's output.
  for (const auto& [note, trace] : {std::pair{"one", trace1}, {"two", trace2}}) {
    CommandResult r = RunNorvale(Routed(
        {"--input", "score=0.9", "--input", std::string("note=") + note, "--prior-outputs-out",
         dir.Path("p.json"), "--trace", trace, "--advisory", "note"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(fp(trace1), fp(trace2));
  CommandResult r =
      RunNorvale(Routed({"--input", "score=0.9", "--input", "note=three", "--prior-outputs-out",
                         dir.Path("p.json"), "--trace", trace2}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --advisory the note counts as an ordinary input, so "three" gives a different
  // fingerprint from "one".
  EXPECT_NE(fp(trace1), fp(trace2));
}

// Starts norvale and kills it with SIGKILL after `delay` (or lets it end).
void RunAndKill(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  Child child(args, "/dev/null");
  std::this_thread::sleep_for(delay);
  // Kill also waits for the child, so the process has ended before the caller reads the
  // checkpoint. If it finished earlier, it stays a zombie until that wait, so its pid cannot
  // belong to another process and the signal changes nothing.
  child.Kill(SIGKILL);
}

TEST(CheckpointTest, KilledRunsNeverLeaveATornCheckpointAndAlwaysResume) {
  TempDir dir;
  std::string bundle = e2e::WriteStubChain(dir, 150);
  const std::vector<std::string> tools = {"--tool", R"(s@1={"ok":true})"};
  std::vector<std::string> whole_args = {"run", bundle};
  whole_args.insert(whole_args.end(), tools.begin(), tools.end());
  // This run without checkpoints supplies the reference output for every resumed run.
  CommandResult whole = RunNorvale(whole_args);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;

  // Time one checkpointed run to spread the kills over it.
  std::string timing = dir.Path("timing.json");
  // The measured span includes process startup, as the delays in RunAndKill do, so both are on the
  // same scale.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> timed = whole_args;
  timed.insert(timed.end(), {"--checkpoint", timing});
  ASSERT_EQ(RunNorvale(timed).exit_code, 0);
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  // The fixed seed repeats the generator's sequence, but the delays still scale with the span
  // measured on this machine.
  std::mt19937 rng(20261215);
  int resumed = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Each round has its own file; otherwise a checkpoint from an earlier round could be taken for
    // this one's.
    std::string ckpt = dir.Path("c" + std::to_string(i) + ".json");
    std::vector<std::string> args = whole_args;
    args.insert(args.end(), {"--checkpoint", ckpt});
    RunAndKill(args, std::chrono::microseconds(
                         std::uniform_int_distribution<int64_t>(0, span.count())(rng)));
    Result<std::string> text = ReadFile(ckpt);
    if (!text) continue;  // killed before the first node finished
    Result<runstate::Snapshot> snap = runstate::DecodeSnapshot(*text);
    ASSERT_TRUE(snap) << "torn checkpoint: " << snap.error().Message();

    // The tools are passed again on resume. No --checkpoint is given here, so this run only reads
    // the file.
    std::vector<std::string> resume = {"run", bundle, "--resume", ckpt};
    resume.insert(resume.end(), tools.begin(), tools.end());
    CommandResult r = RunNorvale(resume);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, whole.out);
    ++resumed;
  }
  // Rounds killed before a checkpoint existed are skipped, so without this the test could pass
  // having resumed nothing.
  EXPECT_GT(resumed, 0);
}

TEST(CheckpointTest, CheckpointFileHoldsTheLatestSnapshot) {
  TempDir dir;
  std::string ckpt = dir.Path("c.json");
  CommandResult r = RunNorvale(Routed({"--input", "score=0.1", "--checkpoint", ckpt}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Result<std::string> text = ReadFile(ckpt);
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  Result<runstate::Snapshot> snap = runstate::DecodeSnapshot(*text);
  ASSERT_TRUE(snap) << snap.error().Message();
  // The router runs before lo but is listed after it, so this list is not in execution order.
  EXPECT_EQ(snap->visited, (std::vector<std::string>{"lo", "r"}));
  // A finished run has no nodes left to start, so its last snapshot has an empty frontier.
  EXPECT_TRUE(snap->frontier.empty());
  EXPECT_FALSE(ReadFile(ckpt + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(ckpt.c_str(), &st), 0);
  // Unlike the pool of prior outputs, which is 0600, a checkpoint can be read by group and others.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(CheckpointTest, ResumeChecksItsFileAndRunId) {
  TempDir dir;
  std::string ckpt = dir.Path("c.json");
  ASSERT_EQ(RunNorvale(Routed({"--input", "score=0.1", "--checkpoint", ckpt})).exit_code, 0);
  // The first run was given no --run-id, so the id has to be read from its checkpoint.
  std::string run_id = runstate::DecodeSnapshot(*ReadFile(ckpt))->run_id;
  std::string garbage = dir.Write("garbage.json", "[1,");

  CommandResult r = RunNorvale(Routed({"--resume", garbage}));
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared, since the parser's own message follows it.
  EXPECT_TRUE(r.err.starts_with("error parsing snapshot file \"" + garbage + "\": ")) << r.err;
  r = RunNorvale(Routed({"--resume", dir.Path("missing.json")}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("error reading snapshot file: ")) << r.err;
  r = RunNorvale(Routed({"--resume", ckpt, "--data-dir", dir.Path("d"), "--run-id", "other"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: --run-id \"other\" does not match snapshot run_id \"" + run_id + "\"\n");
  // The same command with the matching id succeeds, which pins the failure above on the id alone.
  r = RunNorvale(Routed({"--resume", ckpt, "--data-dir", dir.Path("d"), "--run-id", run_id}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace norvale
