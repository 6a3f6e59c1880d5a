// End-to-end tests of bundles and input files built to hurt: links out of
// the bundle, FIFOs, devices and giant files. Each must end the command at
// once with exit status 1 and a line naming the file, and nothing outside
// the bundle may reach the provider. Commands run under `timeout`, so a
// reader that blocks fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_provider.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using testing::RunCommand;
using testing::TempDir;

constexpr char kSecret[] = "OUTSIDE-SECRET-LINE";

// norvale with `args`, ended after 20 seconds (exit status 124) if it blocks.
CommandResult RunGuarded(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {"timeout", "20", testing::NorvaleBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, env);
}

// A bundle under <dir>/b whose flow runs prompt node p (user text from its
// user.prompt file) or router r (decide_with reading ./classify.prompt),
// and <dir>/outside.txt holding kSecret.
struct HostileBundle {
  explicit HostileBundle(const std::string& entry_node) {
    dir.Write("outside.txt", std::string(kSecret) + "\n");
    dir.Write("b/manifest.json", R"({"name": "h", "entry": "main@1"})");
    dir.Write("b/flows/main/1/flow.json", R"({"inputs": {"q": {"type": "string"}}, "entry": ")" +
                                              entry_node +
                                              R"(", "nodes": {"p": "p@1", "r": "r@1"},)"
                                              R"( "outputs": {"o": {"from": "$.)" +
                                              entry_node + R"(.output"}}})");
    dir.Write("b/nodes/p/1/node.json",
              R"({"type": "prompt", "inputs": {"q": {"from": "$.inputs.q"}},)"
              R"( "config": {"model": "anthropic/m", "max_tokens": 50}})");
    dir.Write("b/nodes/p/1/user.prompt", "ask {{ q }}");
    dir.Write("b/nodes/r/1/node.json",
              R"({"type": "router", "inputs": {"q": {"from": "$.inputs.q"}},)"
              R"( "config": {"decide_with": {"model": "anthropic/m",)"
              R"( "prompt": "./classify.prompt", "choices": ["x", "y"]},)"
              R"( "branches": [{"default": true, "goto": "p"}]}})");
    dir.Write("b/nodes/r/1/classify.prompt", "classify {{ q }}");
  }

  std::string Bundle() const { return dir.Path("b"); }
  std::string Node(const std::string& rel) const { return dir.Path("b/nodes/" + rel); }

  // Replaces the file at `path` with a link to `target`.
  void Link(const std::string& target, const std::string& path) const {
    ASSERT_EQ(::unlink(path.c_str()), 0) << path;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }
  // Replaces the file at `path` with a FIFO no one writes to.
  void Fifo(const std::string& path) const {
    ASSERT_EQ(::unlink(path.c_str()), 0) << path;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  // Makes the file at `path` one byte larger than `bytes`, sparse.
  void Grow(const std::string& path, off_t bytes) const {
    ASSERT_EQ(::truncate(path.c_str(), bytes + 1), 0) << path;
  }

  TempDir dir;
};

TEST(HostileFilesTest, ValidateRefusesWhatIsNoPlainFileOfTheBundle) {
  struct Case {
    std::string name;
    std::function<void(const HostileBundle&)> make;
    std::string err;  // "{b}" stands for the bundle, "{n}" for its nodes folder
  };
  const std::string node_json = "{n}/p/1/node.json";
  const std::vector<Case> cases = {
      {"node.json is a FIFO", [&](const HostileBundle& h) { h.Fifo(h.Node("p/1/node.json")); },
       "error loading bundle: reading " + node_json + ": read " + node_json +
           ": not a regular file\n"},
      {"node.json links to a device",
       [&](const HostileBundle& h) { h.Link("/dev/null", h.Node("p/1/node.json")); },
       "error loading bundle: reading " + node_json + ": open " + node_json +
           ": path leads outside {b}\n"},
      {"node.json links outside the bundle",
       [&](const HostileBundle& h) { h.Link("../../../../outside.txt", h.Node("p/1/node.json")); },
       "error loading bundle: reading " + node_json + ": open " + node_json +
           ": path leads outside {b}\n"},
      {"manifest.json too large",
       [&](const HostileBundle& h) { h.Grow(h.Bundle() + "/manifest.json", 64 << 20); },
       "error loading bundle: manifest.json: {b}/manifest.json: file is larger than the 64 MiB "
       "limit for bundle files\n"},
      {"router prompt climbs out of its folder",
       [&](const HostileBundle& h) {
         h.dir.Write("b/nodes/r/1/node.json",
                     R"({"type": "router", "config": {"decide_with": {"model": "anthropic/m",)"
                     R"( "prompt": "./../../../../outside.txt", "choices": ["x"]},)"
                     R"( "branches": [{"default": true, "goto": "p"}]}})");
       },
       "1 validation error(s):\n  - flows/main/1/node:r: decide_with.prompt "
       "\"./../../../../outside.txt\": path must stay inside the node folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileBundle h("r");
    c.make(h);
    CommandResult r = RunGuarded({"validate", h.Bundle()});
    std::string want = c.err;
    for (const auto& [key, value] :
         {std::pair{"{n}", h.dir.Path("b/nodes")}, {"{b}", h.Bundle()}}) {
      for (size_t at = want.find(key); at != std::string::npos; at = want.find(key)) {
        want.replace(at, 3, value);
      }
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

// Prompt files are checked when the node runs: a link out of the node
// folder, a device or a FIFO fails the run before any call, and the outside
// file's content never reaches the provider. A link that stays in the node
// folder is followed.
TEST(HostileFilesTest, RunNeverSendsAFileFromOutsideTheBundle) {
  struct Case {
    std::string name;
    std::string entry;  // "p" (prompt node) or "r" (router)
    std::function<void(const HostileBundle&)> make;
    std::string err;  // the error after "error running flow: ", "" when the run succeeds
  };
  const std::vector<Case> cases = {
      {"user.prompt links outside", "p",
       [](const HostileBundle& h) { h.Link(h.dir.Path("outside.txt"), h.Node("p/1/user.prompt")); },
       "node \"p\": prompt node: user: reading user.prompt: open {n}/p/1/user.prompt: path leads "
       "outside {n}/p/1"},
      {"user.prompt links to a device", "p",
       [](const HostileBundle& h) { h.Link("/dev/zero", h.Node("p/1/user.prompt")); },
       "node \"p\": prompt node: user: reading user.prompt: open {n}/p/1/user.prompt: path leads "
       "outside {n}/p/1"},
      {"user.prompt is a FIFO", "p",
       [](const HostileBundle& h) { h.Fifo(h.Node("p/1/user.prompt")); },
       "node \"p\": prompt node: user: reading user.prompt: read {n}/p/1/user.prompt: not a "
       "regular file"},
      {"user.prompt too large", "p",
       [](const HostileBundle& h) { h.Grow(h.Node("p/1/user.prompt"), 64 << 20); },
       "node \"p\": prompt node: user: reading user.prompt: {n}/p/1/user.prompt: file is larger "
       "than the 64 MiB limit for bundle files"},
      {"router prompt links into another node", "r",
       [](const HostileBundle& h) {
         h.Link("../../p/1/user.prompt", h.Node("r/1/classify.prompt"));
       },
       "node \"r\": router: decide_with: reading prompt file \"{n}/r/1/classify.prompt\": open "
       "{n}/r/1/classify.prompt: path leads outside {n}/r/1"},
      {"router prompt links outside", "r",
       [](const HostileBundle& h) {
         h.Link(h.dir.Path("outside.txt"), h.Node("r/1/classify.prompt"));
       },
       "node \"r\": router: decide_with: reading prompt file \"{n}/r/1/classify.prompt\": open "
       "{n}/r/1/classify.prompt: path leads outside {n}/r/1"},
      {"user.prompt links within its folder", "p",
       [](const HostileBundle& h) {
         h.dir.Write("b/nodes/p/1/prompts/real.prompt", "linked {{ q }}");
         h.Link("prompts/real.prompt", h.Node("p/1/user.prompt"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileBundle h(c.entry);
    c.make(h);
    FakeProvider fake;
    fake.Answer(FakeApi::kAnthropic, {.text = {"fine"}});
    CommandResult r = RunGuarded(
        {"run", h.Bundle(), "--input", "q=hello"},
        {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}});
    for (const FakeProvider::Call& call : fake.Calls()) {
      EXPECT_EQ(call.http.body.find(kSecret), std::string::npos);
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      ASSERT_EQ(fake.Calls().size(), 1u);
      EXPECT_NE(fake.Calls()[0].http.body.find("linked hello"), std::string::npos);
      continue;
    }
    std::string want = "error running flow: " + c.err + "\n";
    for (size_t at = want.find("{n}"); at != std::string::npos; at = want.find("{n}")) {
      want.replace(at, 3, h.dir.Path("b/nodes"));
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with(want)) << r.err;
    EXPECT_EQ(fake.Calls().size(), 0u);
  }
}

// Input, seed and snapshot files given on the command line, and files bound
// as file_path inputs, are read only when they are regular files within
// their cap.
TEST(HostileFilesTest, InputFilesMustBeRegularAndBounded) {
  HostileBundle h("p");
  h.dir.Write(
      "b/nodes/p/1/node.json",
      R"({"type": "prompt", "inputs": {"doc": {"from": "$.inputs.q", "type": "file_path"}},)"
      R"( "config": {"model": "anthropic/m", "max_tokens": 50, "user": "read it"}})");
  const std::string fifo = h.dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = h.dir.Write("big.json", "{}");
  h.Grow(big, 256 << 20);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--inputs-file", fifo},
       "error parsing flags: --inputs-file: read " + fifo + ": not a regular file\n"},
      {{"--inputs-file", big},
       "error parsing flags: --inputs-file: " + big +
           ": file is larger than the 256 MiB limit for inputs files\n"},
      // Seeds and snapshots take the reader's default cap.
      {{"--seed", fifo, "--from", "p"},
       "error reading seed file: read " + fifo + ": not a regular file\n"},
      {{"--resume", fifo}, "error reading snapshot file: read " + fifo + ": not a regular file\n"},
      {{"--input", "q=@" + fifo},
       "error parsing flags: --input q: reading file \"" + fifo + "\": read " + fifo +
           ": not a regular file\n"},
      {{"--input", "q=" + fifo},
       "error running flow: node \"p\": resolving input \"doc\": reading file \"" + fifo +
           "\": read " + fifo + ": not a regular file\n"},
  };
  FakeProvider fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"run", h.Bundle()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = RunGuarded(args, {{"ANTHROPIC_API_KEY", "k"},
                                        {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
  EXPECT_EQ(fake.Calls().size(), 0u);
}

}  // namespace
}  // namespace norvale
