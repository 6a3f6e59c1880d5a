// End-to-end tests of a map whose run is killed in the middle: the real
// binary against the fake model provider, killed with SIGKILL at random
// moments and resumed from its checkpoint each time. The resumed runs skip
// the items the killed ones finished, and the outputs are those of a run
// that was never interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testing/fake_provider.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

// POSIX has programs declare environ themselves; Spawn reads it to pass the parent's environment
// on.
extern char** environ;

namespace norvale {
namespace {

using testing::FakeApi;
using testing::FakeProvider;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr int kItems = 12;

// Starting at 100 gives every label three digits, item-100 to item-111, so none is contained in
// another. CallsPerItem relies on this: it searches request bodies for the bare label, and
// "item-1" would also be found inside "item-10".
std::string Item(int i) { return "item-" + std::to_string(100 + i); }

// s (a stub tool call), then map m over the items, asking the model about
// each one, `concurrency` at a time.
std::string WriteMapBundle(const TempDir& dir, int concurrency) {
  const std::string root = "b" + std::to_string(concurrency);
  dir.Write(root + "/manifest.json",
            R"({"name":"m","bundle_version":"1","entry":"main@1","tools_required":["stub@1"]})");
  dir.Write(root + "/nodes/s/1/node.json",
            R"({"type":"tool_call","config":{"tool":"stub@1","args":{}}})");
  dir.Write(root + "/nodes/m/1/node.json",
            R"({"type":"map","config":{"over":"$.inputs.list","as":"it","do":"p","concurrency":)" +
                std::to_string(concurrency) + "}}");
  dir.Write(root + "/nodes/p/1/node.json",
            R"({"type":"prompt","inputs":{"x":{"from":"$.it"}},)"
            R"("config":{"model":"anthropic/m","max_tokens":50,"user":"about {{ x }}"}})");
  // The only edge runs from s to m. Node p is listed without an edge because the map starts it
  // through its "do" setting, once for each element of the list.
  dir.Write(root + "/flows/main/1/flow.json",
            R"({"inputs":{"list":{"type":"array"}},"entry":"s",)"
            R"("nodes":{"s":"s@1","m":"m@1","p":"p@1"},"edges":[{"from":"s","to":"m"}],)"
            R"("outputs":{"items":{"from":"$.m.output.items"}}})");
  return dir.Path(root);
}

std::string ItemsInput() {
  // Builds the value of one --input flag, list=["item-100","item-101",...], with a comma before
  // each item except the first. The labels need no JSON escaping.
  std::string list = "list=[";
  for (int i = 0; i < kItems; ++i) list += (i > 0 ? ",\"" : "\"") + Item(i) + "\"";
  return list + "]";
}

// Runs norvale in the background with standard output and error in files.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
  std::vector<std::string> argv = {testing::NorvaleBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays hold pointers into the strings of argv and envs, so both vectors must be complete
  // before this point and outlive the spawn call. Each array ends in a null pointer, which is how
  // the new process finds its end.
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The child opens the two files itself as its descriptors 1 and 2. O_TRUNC empties what an
  // earlier attempt wrote to the same paths, so the output read after the last attempt is that
  // attempt's alone.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Spawn does not wait. The caller has to reap the process with waitpid, and should read the
  // output files only after that.
  return pid;
}

// How many model calls asked about each item.
std::map<std::string, int> CallsPerItem(const FakeProvider& fake) {
  // A call counts once for an item however often its body repeats the label. An item that was not
  // asked about has no entry, and the test's lookup with [] then yields 0.
  std::map<std::string, int> calls;
  for (const FakeProvider::Call& c : fake.Calls()) {
    for (int i = 0; i < kItems; ++i) {
      if (c.http.body.find(Item(i)) != std::string::npos) ++calls[Item(i)];
    }
  }
  return calls;
}

TEST(ItemJournalTest, KilledMapsResumeWithoutRedoingFinishedItems) {
  for (int concurrency : {1, 3}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    TempDir dir;
    FakeProvider fake;
    testing::HttpTestServer::Reply reply =
        testing::StreamReply(testing::AnthropicEvents({.text = {"fine"}}));
    // The delay keeps calls open long enough for a kill to land while the map is still working.
    reply.delay = 15ms;
    fake.SetFallback(FakeApi::kAnthropic, reply);
    const std::map<std::string, std::string> env = {
        {"ANTHROPIC_API_KEY", "sk-test"},
        {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}};
    const std::string bundle = WriteMapBundle(dir, concurrency);
    const std::vector<std::string> common = {"run", bundle, "--tool", "stub@1"};

    std::vector<std::string> whole_args = common;
    whole_args.insert(whole_args.end(), {"--input", ItemsInput()});
    testing::CommandResult whole = testing::RunNorvale(whole_args, env);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    // Taken before any run is killed. The fake keeps counting over all runs, so this baseline is
    // what separates the first run's calls from the later ones.
    const size_t uninterrupted_calls = fake.Calls().size();

    const std::string ckpt = dir.Path("c.json");
    // A fixed seed for each concurrency repeats the same drawn call counts and pauses from one
    // test run to the next; the exact moment of a kill still depends on scheduling.
    std::mt19937 rng(20261216 + concurrency);
    int kills = 0;
    std::string out;
    // Three attempts are killed and a later one is left to finish. An attempt that exits before
    // its signal arrives also ends the loop. The limit of 10 stops a run that makes no headway
    // from looping forever.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 10);
      std::vector<std::string> args = common;
      args.insert(args.end(), {"--checkpoint", ckpt});
      // The first attempt has no checkpoint, and one killed before writing it leaves none either,
      // so both cases start from the inputs. Once the file exists, the list has to come from the
      // checkpoint, since --input is no longer passed.
      if (access(ckpt.c_str(), F_OK) == 0) {
        args.insert(args.end(), {"--resume", ckpt});
      } else {
        args.insert(args.end(), {"--input", ItemsInput()});
      }
      const pid_t pid = Spawn(args, env, dir.Path("out"), dir.Path("err"));
      if (kills < 3) {
        // Killed once a few more model calls have arrived: some items are
        // done, one or more may be in flight.
        const size_t at = fake.Calls().size() + std::uniform_int_distribution<size_t>(2, 4)(rng);
        // The wait gives up after 5000 rounds of at least 1 ms, so a run that makes fewer calls
        // than the target, for example because few items are left, cannot hang the test.
        for (int waited = 0; fake.Calls().size() < at && waited < 5000; ++waited) {
          std::this_thread::sleep_for(1ms);
        }
        // A pause of 0 to 10 ms is shorter than the 15 ms reply delay, so the kill can fall before
        // or after a reply to an earlier call arrives.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 10)(rng)));
        kill(pid, SIGKILL);
        ++kills;
      }
      int status = 0;
      // The killed process must be gone before the next attempt starts, or two runs could write
      // the same checkpoint. Death by SIGKILL makes WIFEXITED false, and the loop goes round
      // again.
      waitpid(pid, &status, 0);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << *ReadFile(dir.Path("err"));
        out = *ReadFile(dir.Path("out"));
        break;
      }
    }
    EXPECT_EQ(out, whole.out);

    // Every item was asked about at least once after the uninterrupted
    // run; again only when it was in flight when a run was killed.
    std::map<std::string, int> calls = CallsPerItem(fake);
    // An item called once in the uninterrupted run, once in a killed run and once more on resume
    // has 3 calls: n is 2 and it adds 1 to again. An item finished at the first try has n = 1 and
    // adds 0.
    int again = 0;
    for (int i = 0; i < kItems; ++i) {
      const int n = calls[Item(i)] - 1;  // less the uninterrupted run's call
      EXPECT_GE(n, 1) << Item(i);
      again += n - 1;
    }
    // A kill can cut off at most `concurrency` open calls, so three kills allow 3 repeated calls
    // at concurrency 1 and 9 at concurrency 3.
    EXPECT_LE(again, kills * concurrency);
    EXPECT_GE(fake.Calls().size(), uninterrupted_calls + kItems);
    EXPECT_NE(access((ckpt + ".items").c_str(), F_OK), 0) << "a finished map keeps no journal";
  }
}

TEST(ItemJournalTest, TheResumeCommandKeepsTheSyncMode) {
  TempDir dir;
  FakeProvider fake;
  testing::HttpTestServer::Reply reply =
      testing::StreamReply(testing::AnthropicEvents({.text = {"fine"}}));
  // With one call at a time and 50 ms for each, ten items are still to come after the second call,
  // about half a second in which SIGINT can interrupt the map.
  reply.delay = 50ms;
  fake.SetFallback(FakeApi::kAnthropic, reply);
  const std::string bundle = WriteMapBundle(dir, 1);
  const std::string ckpt = dir.Path("c.json");
  const pid_t pid = Spawn(
      {"run", bundle, "--tool", "stub@1", "--input", ItemsInput(), "--checkpoint", ckpt,
       "--checkpoint-sync", "none"},
      {{"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}},
      dir.Path("out"), dir.Path("err"));
  for (int waited = 0; fake.Calls().size() < 2 && waited < 5000; ++waited) {
    std::this_thread::sleep_for(1ms);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The process has to die of SIGINT itself, not exit with a status of its own, so that its parent
  // can tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  // The checkpoint path appears twice because the resumed run reads its state from it and goes on
  // saving to it. Without the last flag, the resumed run would not be told to keep the mode
  // "none".
  EXPECT_NE(ReadFile(dir.Path("err"))
                ->find("interrupted: resume with: norvale run " + bundle + " --resume " + ckpt +
                       " --checkpoint " + ckpt + " --checkpoint-sync none\n"),
            std::string::npos)
      << *ReadFile(dir.Path("err"));
}

// The word is refused while flags are parsed, so no provider, key or tool is set up here.
TEST(ItemJournalTest, CheckpointSyncTakesOneOfThreeWords) {
  TempDir dir;
  const std::string bundle = WriteMapBundle(dir, 1);
  testing::CommandResult bad =
      testing::RunNorvale({"run", bundle, "--checkpoint-sync", "always"}, {});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "error parsing flags: --checkpoint-sync \"always\": expected node, interval or none\n");
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace norvale
