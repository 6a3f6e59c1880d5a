// The error and usage texts that users and their scripts match on, held
// byte for byte through the binary, so that no rename of the code that
// writes them can change them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::RunNorvale;
using testing::TempDir;

// A bundle whose flow runs node "a" (`node_json`) and, when `router` is
// set, routes to it from node "r" first. The tool s@1 is a stub.
std::string WriteBundle(const TempDir& dir, const std::string& node_json, bool router = false) {
  // The bundle lists s@1 as required but holds no signature for it: a run gets the tool from its
  // --tool flag, while validate passes without one.
  dir.Write("b/manifest.json", R"({"name": "t", "entry": "main@1", "tools_required": ["s@1"]})");
  // Both nodes stay in the map whichever one is the entry. With no edges, r runs only as the
  // entry, and it reaches a through the goto of its branches.
  dir.Write("b/flows/main/1/flow.json", std::string(R"({"entry": ")") + (router ? "r" : "a") +
                                            R"(", "nodes": {"r": "r@1", "a": "a@1"}, "edges": [],
                    "outputs": {"o": {"from": "$.a.output"}}})");
  // This node declares no inputs, so its condition on f fails with "not found" instead of falling
  // through to the default branch. The first case below relies on that.
  dir.Write("b/nodes/r/1/node.json",
            R"({"type": "router", "config": {"branches": [
                  {"when": {"field": "f", "op": "eq", "value": "1"}, "goto": "a"},
                  {"default": true, "goto": "a"}]}})");
  dir.Write("b/nodes/a/1/node.json", node_json);
  return dir.Path("b");
}

TEST(DocumentedTextsTest, RunErrorsKeepTheirBytes) {
  const std::string stub_call = R"({"type": "tool_call", "config": {"tool": "s@1"}})";
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  auto reading = [](const std::string& path) {
    return R"({"type": "tool_call", "config": {"tool": "s@1"}, "inputs": {"q": {"from": ")" + path +
           R"("}}})";
  };
  struct Case {
    std::string node_json;
    bool router;
    std::string line;  // the last line of standard error
  };
  // Each case fails at one step of a run: a router condition, a template placeholder, then four
  // input paths that are wrong in different ways. The flag n=1 arrives as a string, which is why
  // $.inputs.n.deeper cannot be indexed.
  const std::vector<Case> cases = {
      {stub_call, true, R"(error running flow: node "r": evalCondition: field "f" not found)"},
      {R"({"type": "tool_call", "config": {"tool": "s@1", "args": {"x": "{{ missing }}"}}})", false,
       R"(error running flow: node "a": tool_call node "s@1": arg "x": template placeholder )"
       "{{ missing }} has no corresponding input"},
      {reading("inputs.n"), false,
       R"(error running flow: node "a": resolving input "q": path "inputs.n": must start with $.)"},
      {reading("$.inputs.nope"), false,
       R"(error running flow: node "a": resolving input "q": path "$.inputs.nope": input field )"
       R"("nope" not found)"},
      {reading("$.inputs.n.deeper"), false,
       R"(error running flow: node "a": resolving input "q": path "$.inputs.n.deeper": cannot )"
       R"(index into string at "$.inputs.n")"},
      {reading("$.inputs"), false,
       "error running flow: node \"a\": resolving input \"q\": path \"$.inputs\": too short "
       "\u2014 expected $.inputs.<field>, $.<node>.output[.<path>], or $.<iter_var>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    CommandResult r = RunNorvale(
        {"run", WriteBundle(dir, c.node_json, c.router), "--tool", "s@1", "--input", "n=1"});
    EXPECT_EQ(r.exit_code, 1);
    // The leading newline makes the match cover the whole last line; without it, text put in front
    // of the error on that line would go unnoticed.
    EXPECT_TRUE(r.err.ends_with("\n" + c.line + "\n")) << r.err;
  }
}

TEST(DocumentedTextsTest, ValidateTextsKeepTheirBytes) {
  TempDir dir;
  const std::string bundle =
      WriteBundle(dir, R"({"type": "tool_call", "config": {"tool": "s@1"}})");
  CommandResult valid = RunNorvale({"validate", bundle});
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.out, "bundle \"t\" is valid\n");
  CommandResult usage = RunNorvale({"validate"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "usage: norvale validate <bundle-path>\n");
  // Replaces the flow in the same bundle with one whose only fault is an edge to a node missing
  // from the map. The file of node r stays behind, unused, and must not add to the count.
  dir.Write("b/flows/main/1/flow.json",
            R"({"entry": "a", "nodes": {"a": "a@1"}, "edges": [{"from": "a", "to": "gone"}]})");
  CommandResult invalid = RunNorvale({"validate", bundle});
  EXPECT_EQ(invalid.exit_code, 1);
  // Only the heading and the start of the first bullet are held here; the wording of the error
  // itself is left open.
  EXPECT_TRUE(invalid.err.starts_with("1 validation error(s):\n  - ")) << invalid.err;
}

}  // namespace
}  // namespace norvale
