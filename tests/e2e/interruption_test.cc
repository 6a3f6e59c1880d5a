// End-to-end tests of runs that are interrupted, killed, refused or unable
// to write: a real signal to the built binary, a reader that went away, a
// full disk, two runs on one checkpoint. Whatever happens, the checkpoint
// stays whole and resumable, paid-for outputs stay in the pool, and a write
// that failed is never reported as success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "json/json.h"
#include "runstate/snapshot.h"
#include "stub_chain.h"
#include "testing/fake_provider.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using testing::RunNorvale;
using testing::TempDir;
using namespace std::chrono_literals;

// A chain of `n` prompt nodes p1..pn, each asking about the topic; the
// outputs name every node.
std::string WritePromptChain(const TempDir& dir, int n, std::string_view on_error = "") {
  dir.Write("pc/manifest.json", R"({"name":"pc","bundle_version":"1","entry":"main@1"})");
  std::string nodes, edges, outputs;
  for (int i = 1; i <= n; ++i) {
    const std::string id = "p" + std::to_string(i);
    std::string node = R"({"type":"prompt","inputs":{"t":{"from":"$.inputs.topic"}},)";
    if (!on_error.empty() && i == n) node += R"("on_error":")" + std::string(on_error) + "\",";
    node += R"("config":{"model":"anthropic/m","max_tokens":50,"user":"step )" + std::to_string(i) +
            R"(: {{ t }}"}})";
    dir.Write("pc/nodes/" + id + "/1/node.json", node);
    nodes += (i > 1 ? "," : "") + ("\"" + id + "\":\"" + id + "@1\"");
    outputs +=
        (i > 1 ? "," : "") + ("\"o" + std::to_string(i) + "\":{\"from\":\"$." + id + ".output\"}");
    if (i > 1) {
      edges += (i > 2 ? "," : "") +
               ("{\"from\":\"p" + std::to_string(i - 1) + "\",\"to\":\"" + id + "\"}");
    }
  }
  dir.Write("pc/flows/main/1/flow.json",
            R"({"inputs":{"topic":{"type":"string"}},"entry":"p1","nodes":{)" + nodes +
                "},\"edges\":[" + edges + "],\"outputs\":{" + outputs + "}}");
  return dir.Path("pc");
}

// A fake Anthropic API that answers every call alike after `delay`.
struct SlowProvider {
  explicit SlowProvider(std::chrono::milliseconds delay) {
    testing::HttpTestServer::Reply reply =
        testing::StreamReply(testing::AnthropicEvents({.text = {"fine"}}));
    reply.delay = delay;
    fake.SetFallback(FakeApi::kAnthropic, reply);
  }
  std::map<std::string, std::string> Env() const {
    return {{"ANTHROPIC_API_KEY", "sk-test"},
            {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}};
  }
  FakeProvider fake;
};

// A norvale process started in the background.
class Child {
 public:
  // Standard output goes to `out_path` and standard error to `err_path`,
  // except that `pipe_fd`, when given, takes the place of `pipe_target`.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& out_path, const std::string& err_path, int pipe_fd = -1,
        int pipe_target = STDOUT_FILENO) {
    std::vector<std::string> argv = {testing::NorvaleBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envs.emplace_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [fd, path] : {std::pair{STDOUT_FILENO, &out_path}, {STDERR_FILENO, &err_path}}) {
      if (pipe_fd >= 0 && fd == pipe_target) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fd, fd);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, path->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
      }
    }
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // The wait status.
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to 10 s for `path` to exist.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string ReadOr(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : std::string();
}

// Waits up to 10 s for the checkpoint at `path` to hold a finished node: the
// first snapshot is written before any node runs.
bool AwaitFinishedNode(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    Result<runstate::Snapshot> snap = runstate::DecodeSnapshot(ReadOr(path));
    if (snap && !snap->visited.empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<Object> JsonLines(const std::string& text) {
  std::vector<Object> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Result<Object> e = json::ParseObject(line);
    if (e) out.push_back(*e);
  }
  return out;
}

size_t PoolEntries(const std::string& path) {
  Result<Object> pool = json::ParseObject(ReadOr(path));
  EXPECT_TRUE(pool) << path;
  return pool ? pool->Get("entries").AsObject().size() : 0;
}

TEST(InterruptionTest, SignalsAndBrokenPipesKeepTheCheckpointPoolAndTrace) {
  TempDir dir;
  SlowProvider slow(60ms);
  const std::string bundle = WritePromptChain(dir, 6);
  CommandResult whole = RunNorvale({"run", bundle, "--input", "topic=t"}, slow.Env());
  ASSERT_EQ(whole.exit_code, 0) << whole.err;

  struct Case {
    std::string name;
    std::vector<int> signals;  // sent once the first checkpoint is written
    bool sdk;
    int broken;       // the standard stream whose reader is gone, or -1
    int want_signal;  // the signal the process must end by, or 0
    int want_code;    // else its exit status
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"SIGINT", {SIGINT}, false, -1, SIGINT, 0, "error running flow: interrupted by SIGINT: "},
      {"SIGTERM in SDK mode",
       {SIGTERM},
       true,
       -1,
       SIGTERM,
       0,
       "error running flow: interrupted by SIGTERM: "},
      {"second SIGINT", {SIGINT, SIGINT}, false, -1, SIGINT, 0, ""},
      {"reader of standard error gone", {}, false, STDERR_FILENO, 0, 0, ""},
      {"reader of standard output gone",
       {},
       false,
       STDOUT_FILENO,
       0,
       1,
       "error writing output: write standard output: broken pipe\n"},
      {"reader of the SDK stream gone",
       {},
       true,
       STDOUT_FILENO,
       0,
       1,
       "error writing trace: write standard output: broken pipe\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    const std::string ckpt = dir.Path("c" + n + ".json");
    const std::string pool = dir.Path("pool" + n + ".json");
    const std::string trace = dir.Path("t" + n + ".jsonl");
    const std::string data = dir.Path("d" + n);
    std::vector<std::string> args = {
        "run", bundle, "--input", "topic=t", "--checkpoint", ckpt, "--prior-outputs-out", pool};
    if (c.sdk) {
      args.insert(args.end(), {"--data-dir", data, "--run-id", "r"});
    } else {
      args.insert(args.end(), {"--trace", trace});
    }
    int fds[2] = {-1, -1};
    if (c.broken >= 0) {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the child keeps only the write end
    }
    Child child(args, slow.Env(), dir.Path("out" + n), dir.Path("err" + n), fds[1], c.broken);
    if (c.broken >= 0) {
      close(fds[0]);
      close(fds[1]);
    }
    ASSERT_TRUE(AwaitFinishedNode(ckpt));
    for (int sig : c.signals) child.Signal(sig);
    const int status = child.Wait();
    const std::string err = ReadOr(dir.Path("err" + n));
    if (c.want_signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << err;
      EXPECT_EQ(WTERMSIG(status), c.want_signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.want_code) << err;
    }
    EXPECT_NE(err.find(c.want_err), std::string::npos) << err;

    // The checkpoint is whole and finishes the run as an uninterrupted one.
    Result<runstate::Snapshot> snap = runstate::DecodeSnapshot(ReadOr(ckpt));
    ASSERT_TRUE(snap) << snap.error().Message();
    CommandResult resumed = RunNorvale({"run", bundle, "--resume", ckpt}, slow.Env());
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.out, whole.out);
    if (c.signals.size() > 1) continue;  // ended at once: nothing more is promised

    // Every output paid for before the interruption is in the pool.
    EXPECT_EQ(PoolEntries(pool), snap->visited.size());
    const std::vector<Object> events =
        JsonLines(ReadOr(c.sdk ? JoinPath(data, "runs/r/trace.jsonl") : trace));
    ASSERT_GE(events.size(), 2u);
    // The run's model usage comes last, right after the flow's end.
    EXPECT_EQ(events.back().Get("event").AsString(), "run_usage");
    EXPECT_EQ(events[events.size() - 2].Get("event").AsString(),
              c.signals.empty() ? "flow_done" : "flow_error");
    if (!c.signals.empty()) {
      EXPECT_NE(err.find("interrupted: resume with: norvale run " + bundle + " --resume " + ckpt +
                         " --checkpoint " + ckpt),
                std::string::npos)
          << err;
    }
    if (c.sdk) {
      Result<Object> meta = json::ParseObject(ReadOr(JoinPath(data, "runs/r/meta.json")));
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->Get("status").AsString(), "error");
      EXPECT_NE(meta->Get("error").AsString().find(c.signals.empty() ? "broken pipe"
                                                                     : "interrupted by SIGTERM"),
                std::string::npos);
      EXPECT_EQ(snap->run_id, "r");
    }
  }
}

TEST(InterruptionTest, ResumingAfterKillsGivesTheUninterruptedOutputs) {
  TempDir dir;
  SlowProvider slow(25ms);
  const std::string bundle = WritePromptChain(dir, 6);
  CommandResult whole = RunNorvale({"run", bundle, "--input", "topic=t"}, slow.Env());
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string ckpt = dir.Path("k" + std::to_string(round) + ".json");
    const std::string out = dir.Path("k.out");
    int kills = 0;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 20);
      std::vector<std::string> args = {"run", bundle, "--checkpoint", ckpt};
      if (access(ckpt.c_str(), F_OK) == 0) {
        args.insert(args.end(), {"--resume", ckpt});
      } else {
        args.insert(args.end(), {"--input", "topic=t"});
      }
      Child child(args, slow.Env(), out, dir.Path("k.err"));
      if (kills < 3) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
        child.Signal(SIGKILL);
        ++kills;
      }
      const int status = child.Wait();
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << ReadOr(dir.Path("k.err"));
        break;
      }
    }
    EXPECT_EQ(ReadOr(out), whole.out);
    // Temporary files of killed writers are cleared by the next holder.
    Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
    ASSERT_TRUE(entries);
    for (const DirEntry& e : *entries) {
      EXPECT_FALSE(e.name.starts_with(BaseName(ckpt) + ".tmp")) << e.name;
    }
  }
}

TEST(CheckpointLockTest, ASecondRunOnOneCheckpointIsRefusedBeforeItStarts) {
  TempDir dir;
  SlowProvider slow(100ms);
  const std::string bundle = WritePromptChain(dir, 4);
  const std::string ckpt = dir.Path("shared.json");
  Child first({"run", bundle, "--input", "topic=a", "--checkpoint", ckpt}, slow.Env(),
              dir.Path("1.out"), dir.Path("1.err"));
  ASSERT_TRUE(AwaitFile(ckpt));
  CommandResult second = RunNorvale({"run", bundle, "--input", "topic=b", "--checkpoint", ckpt,
                                     "--data-dir", dir.Path("d"), "--run-id", "r2"},
                                    slow.Env());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "error: checkpoint in use: " + ckpt + " is written by another run (lock " +
                            ckpt + ".lock)\n");
  EXPECT_NE(access(dir.Path("d").c_str(), F_OK), 0) << "the refused run wrote nothing";
  const int status = first.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadOr(dir.Path("1.err"));
  Result<runstate::Snapshot> snap = runstate::DecodeSnapshot(ReadOr(ckpt));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->inputs.Get("topic").AsString(), "a");
  // Once the first run is over, the checkpoint is free again.
  EXPECT_EQ(
      RunNorvale({"run", bundle, "--resume", ckpt, "--checkpoint", ckpt}, slow.Env()).exit_code, 0);
}

TEST(PoolFileTest, OneFileInAndOutKeepsReusedOutputsAndNeverBanksASkip) {
  TempDir dir;
  SlowProvider slow(0ms);
  // p2 fails every time and is skipped.
  const std::string bundle = WritePromptChain(dir, 2, "skip");
  const std::string pool = dir.Path("pool.json");
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    if (run == 1) slow.fake.Answer(FakeApi::kAnthropic, {.text = {"paid for"}});
    slow.fake.Enqueue(FakeApi::kAnthropic,
                      testing::AnthropicErrorReply(400, "invalid_request_error", "bad"));
    const std::string trace = dir.Path("t" + std::to_string(run) + ".jsonl");
    CommandResult r = RunNorvale({"run", bundle, "--input", "topic=t", "--prior-outputs", pool,
                                  "--prior-outputs-out", pool, "--trace", trace},
                                 slow.Env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(PoolEntries(pool), 1u) << "p1's output, never p2's skip";
    std::vector<Object> done;
    for (const Object& e : JsonLines(ReadOr(trace))) {
      if (e.Get("event").AsString() == "node_done") done.push_back(e);
    }
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].Contains("reused"), run > 1);
    EXPECT_FALSE(done[1].Contains("reused"));
  }
  EXPECT_EQ(slow.fake.Calls().size(), 4u) << "p1 paid for once, p2 tried every run";
}

TEST(SdkModeTest, RunIdIsTheRunsOwnAndEveryCheckComesFirst) {
  TempDir dir;
  SlowProvider slow(0ms);
  const std::string bundle = WritePromptChain(dir, 3);
  const std::string data = dir.Path("d");
  const std::string ckpt = dir.Path("c.json");
  CommandResult first = RunNorvale({"run", bundle, "--input", "topic=t", "--data-dir", data,
                                    "--run-id", "r2", "--checkpoint", ckpt, "--to", "p2"},
                                   slow.Env());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(runstate::DecodeSnapshot(ReadOr(ckpt))->run_id, "r2");
  CommandResult resumed = RunNorvale(
      {"run", bundle, "--data-dir", data, "--run-id", "r2", "--resume", ckpt}, slow.Env());
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  for (const Object& e : JsonLines(resumed.out)) {
    if (e.Contains("run_id")) {
      EXPECT_EQ(e.Get("run_id").AsString(), "r2");
    }
  }
  EXPECT_EQ(json::ParseObject(ReadOr(data + "/runs/r2/meta.json"))->Get("status").AsString(),
            "done");

  // Refused runs leave no run folder behind.
  struct Case {
    std::vector<std::string> extra;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {{"--resume", ckpt, "--input", "topic=x"},
       "error: --resume cannot be combined with --input, --inputs-file, --from, or --seed (state "
       "is in the snapshot)\n"},
      {{"--input", "topic=x", "--advisory", "topic"},
       "error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n"},
      {{"--resume", ckpt, "--run-id", "other"},
       "error: --run-id \"other\" does not match snapshot run_id \"r2\"\n"},
      {{"--input", "topic=x", "--seed", dir.Path("missing.json")},
       "error reading seed file: open " + dir.Path("missing.json") +
           ": no such file or directory\n"},
      {{"--input", "topic=x", "--checkpoint", dir.Path("no/dir/c.json")},
       "error: open " + dir.Path("no/dir/c.json.lock") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_err);
    const std::string fresh = dir.Path("fresh");
    std::vector<std::string> args = {"run", bundle, "--data-dir", fresh};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (std::find(args.begin(), args.end(), "--run-id") == args.end()) {
      args.insert(args.end(), {"--run-id", "new"});
    }
    CommandResult r = RunNorvale(args, slow.Env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "nothing written for a refused run";
  }
}

TEST(ProcessListingTest, ToolURLSecretsAreMaskedInTheCommandLine) {
  TempDir dir;
  SlowProvider slow(400ms);
  const std::string bundle = WritePromptChain(dir, 1);
  const std::string ckpt = dir.Path("c.json");
  Child child({"run", bundle, "--input", "topic=t", "--tool",
               "t@1=https://user:PASSWORD@127.0.0.1:1/x?key=QUERYKEY", "--checkpoint", ckpt},
              slow.Env(), dir.Path("out"), dir.Path("err"));
  // The lock file appears once the flags are parsed and checked.
  ASSERT_TRUE(AwaitFile(ckpt + ".lock"));
  const std::string cmdline = ReadOr("/proc/" + std::to_string(child.Pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("PASSWORD"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("QUERYKEY"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("t@1=https://*"), std::string::npos) << cmdline;
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadOr(dir.Path("err"));
}

// A 64 KiB tmpfs, for runs that fill their disk. Needs root; skipped
// elsewhere.
class FullDisk {
 public:
  explicit FullDisk(std::string path) : path_(std::move(path)) {
    (void)MakeDirs(path_, 0755);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool Mounted() const { return mounted_; }
  // Empties the disk, then leaves about `free_bytes` free.
  void Leave(size_t free_bytes) const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      std::filesystem::remove_all(entry.path());
    }
    const std::string filler = JoinPath(path_, "filler");
    (void)WriteFile(filler, std::string(64 * 1024 - free_bytes, 'x'), 0644);
  }
  std::string Path(std::string_view rel) const { return JoinPath(path_, rel); }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(FullDiskTest, EveryFailedWriteEndsTheRunWithStatusOneAndKeepsEarlierFiles) {
  TempDir dir;
  const std::string bundle = e2e::WriteStubChain(dir, 40);
  const std::vector<std::string> run = {"run", bundle, "--tool", R"(s@1={"ok":true})"};
  FullDisk disk(dir.Path("full"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs (not root?)";
  const std::string old_pool = R"({"v":1,"entries":{}})";

  struct Case {
    std::string name;
    size_t free_bytes;
    std::vector<std::string> extra;
    std::string want_err;  // a line of standard error starts with it
  };
  const std::vector<Case> cases = {
      // The second checkpoint needs a page more than is left.
      {"checkpoint", 6000, {"--checkpoint", disk.Path("c.json")}, "error running flow: "},
      {"trace file", 1500, {"--trace", disk.Path("t.jsonl")}, "error writing trace: write "},
      {"SDK files", 8192, {"--data-dir", disk.Path("sdk"), "--run-id", "r"}, "error writing "},
      {"pool",
       4096,
       {"--prior-outputs-out", disk.Path("pool.json")},
       "warning: could not write prior outputs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.Leave(c.free_bytes);
    if (c.name == "pool") {
      ASSERT_TRUE(WriteFile(disk.Path("pool.json"), old_pool, 0600));
    }
    std::vector<std::string> args = run;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CommandResult r = RunNorvale(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("\n" + c.want_err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": no space left on device\n"), std::string::npos) << r.err;
    if (c.name == "checkpoint") {
      Result<runstate::Snapshot> snap = runstate::DecodeSnapshot(ReadOr(disk.Path("c.json")));
      ASSERT_TRUE(snap) << "the last good checkpoint is kept";
      EXPECT_FALSE(ReadFile(runstate::CheckpointWriter::TempPath(disk.Path("c.json"))));
    }
    if (c.name == "SDK files") {
      Result<Object> meta = json::ParseObject(ReadOr(disk.Path("sdk/runs/r/meta.json")));
      if (meta) {
        EXPECT_NE(meta->Get("status").AsString(), "done");
      }
    }
    if (c.name == "pool") {
      EXPECT_EQ(ReadOr(disk.Path("pool.json")), old_pool);
    }
  }
}

TEST(FullDiskTest, OutputsThatCannotBeWrittenAreAnError) {
  TempDir dir;
  const std::string bundle = e2e::WriteStubChain(dir, 2);
  const std::vector<std::vector<std::string>> commands = {
      {"run", bundle, "--tool", R"(s@1={"ok":true})"}, {"validate", bundle}, {"version"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    Child child(args, {}, "/dev/full", dir.Path("err"));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadOr(dir.Path("err"));
    EXPECT_TRUE(
        err.ends_with("error writing output: write standard output: no space left on "
                      "device\n"))
        << err;
  }
}

}  // namespace
}  // namespace norvale
