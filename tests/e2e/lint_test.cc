// End-to-end tests of the lint command: they run the built norvale binary
// on small bundles and compare exit status, standard output and standard
// error byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::RunNorvale;
using testing::TempDir;

using Files = std::map<std::string, std::string>;

// Flow main@1: "ask" (a prompt node) then "call" (a tool_call node).
const Files& TidyBundle() {
  // Built on the first call and then shared by the tests, hence const. A test that needs another
  // bundle changes its own copy.
  static const Files kFiles = {
      {"manifest.json", R"({"name": "tidy", "entry": "main@1", "tools_required": ["t@1"]})"},
      {"tools/t/1/signature.json", R"({"description": "a tool"})"},
      {"flows/main/1/flow.json", R"({"entry": "ask", "nodes": {"ask": "ask@1", "call": "call@1"},
                                     "edges": [{"from": "ask", "to": "call"}]})"},
      {"nodes/ask/1/node.json", R"({"type": "prompt", "config": {"model": "openai/gpt"}})"},
      {"nodes/ask/1/user.prompt", "Say hello to {{.inputs.name}}"},
      {"nodes/call/1/node.json", R"({"type": "tool_call", "config": {"tool": "t@1"}})"},
  };
  return kFiles;
}

// The tidy bundle with `changes` written over it.
void WriteBundle(const TempDir& dir, const Files& changes) {
  // Changes can replace or add files but not remove them. Tests that need a file to be absent
  // erase it from a copy of TidyBundle() and write that copy themselves.
  Files files = TidyBundle();
  for (const auto& [rel, content] : changes) files[rel] = content;
  for (const auto& [rel, content] : files) dir.Write(rel, content);
}

// Both streams are compared whole, so an extra line on either one fails the test. EXPECT reports
// all three differences at once, which helps when a wrong exit status comes with an error text.
void ExpectResult(const CommandResult& r, int code, const std::string& out,
                  const std::string& err) {
  EXPECT_EQ(r.exit_code, code);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

TEST(LintCommandTest, CleanBundlePasses) {
  TempDir dir;
  WriteBundle(dir, {});
  ExpectResult(RunNorvale({"lint", dir.Path()}), 0, "bundle \"tidy\" passes lint\n", "");
}

TEST(LintCommandTest, WarningsAloneStillPass) {
  // Without its signature file the tool has no signature.
  Files files = TidyBundle();
  // manifest.json still requires t@1 and the call node still uses it. The result is only a
  // warning, so the exit status stays 0 and the pass line still goes to standard output, with the
  // warning on standard error.
  files.erase("tools/t/1/signature.json");
  TempDir dir;
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  ExpectResult(RunNorvale({"lint", dir.Path()}), 0, "bundle \"tidy\" passes lint\n",
               "warning: flows/main/1/node:call: tool \"t@1\" has no signature in the bundle\n");
}

TEST(LintCommandTest, ListsValidateErrorsThenSettingsErrorsThenWarnings) {
  Files files = TidyBundle();
  files.erase("tools/t/1/signature.json");
  // The ask node's config holds only a model, so without this file it has no user text at all.
  files.erase("nodes/ask/1/user.prompt");
  // Adds the node loop and an edge to "end", a name that is missing from the nodes map. The flow's
  // own error is listed before those of its nodes.
  files["flows/main/1/flow.json"] =
      R"({"entry": "ask", "nodes": {"ask": "ask@1", "call": "call@1", "loop": "loop@1"},
          "edges": [{"from": "ask", "to": "call"}, {"from": "call", "to": "end"}]})";
  files["nodes/call/1/node.json"] =
      R"({"type": "tool_call", "config": {"tool": "t@1"}, "on_error": "retry:zero"})";
  // "work" is not declared in the flow, so the loop has no node to run for its items. The edits to
  // the flow, ask, call and loop give one error each, four in total, and the erased signature adds
  // the warning, which is not counted.
  files["nodes/loop/1/node.json"] =
      R"({"type": "loop", "config": {"over": "$.inputs.q", "as": "i", "do": "work"}})";
  TempDir dir;
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  ExpectResult(
      RunNorvale({"lint", dir.Path()}), 1, "",
      "4 lint error(s):\n"
      "  - flows/main/1: edge to \"end\": node not in nodes map\n"
      "  - flows/main/1/node:ask: prompt node: prompt node needs config.user or user.prompt\n"
      "  - flows/main/1/node:call: on_error \"retry:zero\": retry count must be a positive "
      "integer\n"
      "  - flows/main/1/node:loop: do node \"work\" not in nodes map\n"
      "warning: flows/main/1/node:call: tool \"t@1\" has no signature in the bundle\n");
}

TEST(LintCommandTest, LoadFailureAndMissingPath) {
  TempDir dir;
  const std::string missing = dir.Path("missing");
  // The missing directory is noticed through its manifest, the file named in the error. Leaving
  // out the argument altogether gives the usage line instead.
  ExpectResult(RunNorvale({"lint", missing}), 1, "",
               "error loading bundle: manifest.json: open " + missing +
                   "/manifest.json: no such file or directory\n");
  ExpectResult(RunNorvale({"lint"}), 1, "", "usage: norvale lint <bundle-path>\n");
}

// A bundle file that is not JSON says where it goes wrong, so the fault is
// found without reading the whole file.
TEST(LintCommandTest, JsonSyntaxErrorGivesLineAndColumn) {
  // The third line of the file is `  "config": {"tool": "t@1",}`. The opening brace is at column
  // 13, the value "t@1" fills columns 22 to 26 and the comma is at 27, so column 28 is the closing
  // brace, where another key was expected.
  TempDir dir;
  WriteBundle(dir, {{"nodes/call/1/node.json",
                     "{\n  \"type\": \"tool_call\",\n  \"config\": {\"tool\": \"t@1\",}\n}\n"}});
  ExpectResult(RunNorvale({"lint", dir.Path()}), 1, "",
               "error loading bundle: nodes/call/1/node.json: invalid JSON: malformed structure "
               "(missing or extra commas, colons, brackets or braces) at line 3, column 28\n");
}

// The commands that make many calls unattended refuse a bundle that lint
// finds errors in before anything runs, with lint's own lines.
TEST(LintCommandTest, BatchSubmitAndTestRefuseABundleWithLintErrors) {
  TempDir dir;
  // "aks" is a misspelling of the node "ask", close enough for lint to suggest the right name.
  WriteBundle(dir, {{"nodes/call/1/node.json",
                     R"({"type": "tool_call", "config": {"tool": "t@1"},
                         "inputs": {"q": {"from": "$.aks.output.text"}}})"}});
  // Input and output sit in a second directory, so the bundle holds nothing but its own files.
  TempDir work;
  work.Write("in.jsonl", "{\"name\": \"a\"}\n");
  const std::string errors =
      "1 lint error(s):\n  - flows/main/1/node:call: input \"q\": path \"$.aks.output.text\": "
      "no node \"aks\" in the flow (did you mean \"ask\"?)\n";
  // Each command gets the arguments it would need to start, so the lint errors are the reason it
  // stops. For submit, the exact match on standard error also shows that no database error came
  // first.
  const std::vector<std::vector<std::string>> commands = {
      {"batch", dir.Path(), "--inputs-jsonl", work.Path("in.jsonl"), "--out", work.Path("out")},
      {"submit", dir.Path(), "--db", "postgresql://norvale@127.0.0.1:1/none", "--inputs-jsonl",
       work.Path("in.jsonl")},
      {"test", dir.Path()},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    ExpectResult(RunNorvale(command), 1, "", errors);
  }
  // batch was given this path for its output, and its absence shows that the command stopped
  // before creating it.
  EXPECT_NE(::access(work.Path("out").c_str(), F_OK), 0);
  // lint itself says the same.
  ExpectResult(RunNorvale({"lint", dir.Path()}), 1, "", errors);
}

// A run of such a bundle is warned before it starts and otherwise runs as
// before; --strict on refuses it.
TEST(LintCommandTest, RunWarnsOfLintErrorsAndStrictRefusesThem) {
  TempDir dir;
  dir.Write("manifest.json", R"({"name": "s", "entry": "main@1", "tools_required": ["t@1"]})");
  dir.Write("tools/t/1/signature.json", R"({"description": "a tool"})");
  dir.Write("flows/main/1/flow.json",
            R"({"entry": "call", "nodes": {"call": "call@1"}, "edges": [],
                "outputs": {"r": {"from": "$.call.output"}}})");
  dir.Write("nodes/call/1/node.json",
            R"({"type": "tool_call", "config": {"tool": "t@1"},
                "inputs": {"q": {"from": "$.cal.output"}}})");
  // The same text is expected twice: after "warning: " in a plain run, and as a list entry under
  // the error count with --strict on.
  const std::string problem =
      "flows/main/1/node:call: input \"q\": path \"$.cal.output\": no node \"cal\" in the flow "
      "(did you mean \"call\"?)\n";
  // Stands in for the tool t@1 and answers {"ok":true}, which the flow hands out as r. The run can
  // thus succeed although input q names a node that does not exist.
  const std::string stub = R"(t@1={"ok":true})";
  CommandResult warned = RunNorvale({"run", dir.Path(), "--tool", stub});
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.out, "{\n  \"r\": {\n    \"ok\": true\n  }\n}\n");
  // Only the start is compared, because a run may write more to standard error after the warning.
  EXPECT_TRUE(warned.err.starts_with("warning: " + problem)) << warned.err;

  // Empty standard output shows that the flow produced no result, although the tool's answer was
  // supplied just as before.
  ExpectResult(RunNorvale({"run", dir.Path(), "--tool", stub, "--strict", "on"}), 1, "",
               "1 lint error(s):\n  - " + problem);
  CommandResult off = RunNorvale({"run", dir.Path(), "--tool", stub, "--strict", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  // No tool is given here, and the flag error is still the only output, so the value of --strict
  // is checked before the run needs the tool.
  ExpectResult(RunNorvale({"run", dir.Path(), "--strict", "yes"}), 1, "",
               "error parsing flags: --strict \"yes\": expected on or off\n");
}

}  // namespace
}  // namespace norvale
