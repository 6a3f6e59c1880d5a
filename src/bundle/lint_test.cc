#include "bundle/lint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace norvale::bundle {
namespace {

using norvale::testing::TempDir;
using Files = std::map<std::string, std::string>;

// A clean bundle: flow main@1 runs prompt node "ask", which may use the
// tool search@1 (declared and with a signature). ghost@1 is declared but
// has no signature; built-in tools never have one.
const Files& BaseBundle() {
  static const Files kFiles = {
      {"manifest.json",
       R"({"name": "lintme", "entry": "main@1", "tools_required": ["search@1", "ghost@1", "gemini:google_search"]})"},
      {"tools/search/1/signature.json", R"({"description": "finds things"})"},
      {"flows/main/1/flow.json",
       R"({"entry": "ask", "nodes": {"ask": "ask@1", "x": "x@1", "d": "d@1"},
           "edges": [{"from": "ask", "to": "x"}]})"},
      {"nodes/ask/1/node.json",
       R"({"type": "prompt", "config": {"model": "anthropic/c", "tools": ["search@1"]}})"},
      {"nodes/ask/1/user.prompt", "Tell me about {{.inputs.topic}}"},
      {"nodes/d/1/node.json", R"({"type": "tool_call", "config": {"tool": "search@1"}})"},
      {"nodes/x/1/node.json", R"({"type": "tool_call", "config": {"tool": "search@1"}})"},
  };
  return kFiles;
}

// Lints the base bundle with `changes` written over it, in `dir`.
Result<LintReport> LintWith(const TempDir& dir, const Files& changes) {
  Files files = BaseBundle();
  for (const auto& [rel, content] : changes) files[rel] = content;
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  Result<Bundle> b = Load(dir.Path());
  if (!b) return std::unexpected(std::move(b.error()));
  return Lint(*b);
}

std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.Message());
  return out;
}

TEST(LintTest, ReportsEachProblemARunWouldMeet) {
  constexpr std::string_view kX = "flows/main/1/node:x: ";
  struct Case {
    std::string name;
    Files files;  // written over the base bundle
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  const std::string x = std::string(kX);
  const Case cases[] = {
      {"clean", {}, {}, {}},
      {"validate problems come first",
       {{"flows/main/1/flow.json",
         R"({"entry": "ask", "nodes": {"ask": "ask@1", "x": "x@1"},
             "edges": [{"from": "ask", "to": "gone"}]})"},
        {"nodes/x/1/node.json", R"({"type": "promt"})"}},
       {R"(flows/main/1: edge to "gone": node not in nodes map)",
        x + R"(unknown node type "promt")"},
       {}},
      {"unknown node type",
       {{"nodes/x/1/node.json", R"({"type": "prompt_node"})"}},
       {x + R"(unknown node type "prompt_node")"},
       {}},
      {"bad on_error",
       {{"nodes/x/1/node.json",
         R"({"type": "tool_call", "config": {"tool": "search@1"}, "on_error": "retry"})"}},
       {x + R"(on_error "retry": unknown policy (want "fail", "skip", or "retry:N"))"},
       {}},
      {"missing required setting",
       {{"nodes/x/1/node.json", R"({"type": "map", "config": {"as": "i", "do": "d"}})"}},
       {x + R"(map node: config missing required field "over")"},
       {}},
      {"wrong-typed setting",
       {{"nodes/x/1/node.json",
         R"({"type": "loop", "config": {"over": "$.inputs.q", "as": "i", "do": "d",
                                        "max_iterations": "ten"}})"}},
       {x +
        R"(loop node: config field "max_iterations" must be an integer: cannot decode string as integer)"},
       {}},
      {"map do node not in the flow",
       {{"nodes/x/1/node.json",
         R"({"type": "map", "config": {"over": "$.inputs.q", "as": "i", "do": "summarize"}})"}},
       {x + R"(do node "summarize" not in nodes map)"},
       {}},
      {"loop do node not in the flow",
       {{"nodes/x/1/node.json",
         R"({"type": "loop", "config": {"over": "$.inputs.q", "as": "i", "do": "nope"}})"}},
       {x + R"(do node "nope" not in nodes map)"},
       {}},
      {"router branch with an unknown operator",
       {{"nodes/x/1/node.json",
         R"({"type": "router", "config": {"branches": [
               {"when": {"field": "n", "op": "matches", "value": "a"}, "goto": "d"}]}})"}},
       {x + R"(router: branch[0]: unknown operator "matches")"},
       {}},
      {"router branch without goto",
       {{"nodes/x/1/node.json",
         R"({"type": "router", "config": {"branches": [{"default": true}]}})"}},
       {x + "router: branch[0]: goto must not be empty"},
       {}},
      {"router goto not in the flow",
       {{"nodes/x/1/node.json",
         R"({"type": "router", "config": {"branches": [{"default": true, "goto": "end"}]}})"}},
       {x + R"(branch[0] goto "end" not in nodes map)"},
       {}},
      {"parallel branch node not in the flow",
       {{"nodes/x/1/node.json",
         R"({"type": "parallel", "config": {"branches": {"one": "d", "two": "zz"}}})"}},
       {x + R"(branch "two" node "zz" not in nodes map)"},
       {}},
      {"missing prompt file",
       {{"nodes/x/1/node.json", R"({"type": "prompt", "config": {"model": "openai/o"}})"}},
       {x + "prompt node: prompt node needs config.user or user.prompt"},
       {}},
      {"missing decide_with prompt file",
       {{"nodes/x/1/node.json",
         R"({"type": "router", "config": {"branches": [],
               "decide_with": {"model": "m", "prompt": "./classify.txt", "choices": ["a"]}}})"}},
       {x + "router: decide_with: reading prompt file \"{root}/nodes/x/1/classify.txt\": open "
            "{root}/nodes/x/1/classify.txt: no such file or directory"},
       {}},
      {"model with an unknown provider",
       {{"nodes/x/1/node.json",
         R"({"type": "prompt", "config": {"model": "mistral/large", "user": "u"}})"}},
       {x +
        R"(model "mistral/large": unknown provider "mistral" (known: anthropic, openai, gemini))"},
       {}},
      {"decide_with model with an unknown provider",
       {{"nodes/x/1/node.json",
         R"({"type": "router", "config": {"branches": [],
               "decide_with": {"model": "gpt/4", "prompt": "p", "choices": ["a"]}}})"}},
       {x +
        R"(decide_with.model "gpt/4": unknown provider "gpt" (known: anthropic, openai, gemini))"},
       {}},
      {"tool_call tool without a signature",
       {{"nodes/x/1/node.json", R"({"type": "tool_call", "config": {"tool": "ghost@1"}})"}},
       {},
       {x + R"(tool "ghost@1" has no signature in the bundle)"}},
      {"input with both a path and a fixed value",
       {{"nodes/x/1/node.json",
         R"({"type": "tool_call", "config": {"tool": "search@1"},
             "inputs": {"q": {"from": "$.inputs.q", "value": "fixed"},
                        "n": {"value": null}}})"}},
       {x + R"(input "q": give either from or value, not both)"},
       {}},
      {"prompt tool without a signature",
       {{"nodes/x/1/node.json",
         R"({"type": "prompt", "config": {"model": "gemini/g", "user": "u",
               "tools": ["ghost@1", "gemini:google_search"]}})"}},
       {},
       {x + R"(tool "ghost@1" has no signature in the bundle)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Result<LintReport> report = LintWith(dir, c.files);
    ASSERT_TRUE(report) << report.error().Message();
    std::vector<std::string> errors = c.errors;
    for (std::string& e : errors) {
      for (size_t at = e.find("{root}"); at != std::string::npos; at = e.find("{root}", at)) {
        e.replace(at, 6, dir.Path());
      }
    }
    EXPECT_EQ(Messages(report->errors), errors);
    EXPECT_EQ(Messages(report->warnings), c.warnings);
  }
}

// Every path a node, a map or loop, or a flow output reads must name
// something a run can resolve it to; a misspelt node would resolve to null
// and reach a model as empty text.
TEST(LintTest, ChecksEveryPathAgainstTheFlow) {
  const std::string x = "flows/main/1/node:x: ";
  const std::string flow_with =
      R"({"entry": "ask", "nodes": {"ask": "ask@1", "x": "x@1", "d": "d@1"},
      "edges": [{"from": "ask", "to": "x"}], "outputs": {"o": {"from": "$.ask.output.text"}}})";
  auto tool_reading = [](std::string_view path) {
    return R"({"type": "tool_call", "config": {"tool": "search@1"}, "inputs": {"a": {"from": ")" +
           std::string(path) + R"("}}})";
  };
  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a node's output", {{"nodes/x/1/node.json", tool_reading("$.ask.output.text")}}, {}, {}},
      {"a misspelt node",
       {{"nodes/x/1/node.json", tool_reading("$.aks.output.text")}},
       {x +
        R"(input "a": path "$.aks.output.text": no node "aks" in the flow (did you mean "ask"?))"},
       {}},
      {"a node of another flow",
       {{"nodes/x/1/node.json", tool_reading("$.elsewhere.output")}},
       {x + R"(input "a": path "$.elsewhere.output": no node "elsewhere" in the flow)"},
       {}},
      {"a misspelt output segment",
       {{"nodes/x/1/node.json", tool_reading("$.ask.outptu.text")}},
       {x + R"(input "a": path "$.ask.outptu.text": node reference must be )"
            R"($.<node>.output[.<path>] (did you mean "output"?))"},
       {}},
      {"no $.",
       {{"nodes/x/1/node.json", tool_reading("ask.output")}},
       {x + R"(input "a": path "ask.output": must start with $.)"},
       {}},
      {"a map's iteration variable, bare and indexed",
       {{"nodes/x/1/node.json",
         R"({"type": "map", "config": {"over": "$.ask.output.items", "as": "doc", "do": "d"}})"},
        {"nodes/d/1/node.json",
         R"({"type": "tool_call", "config": {"tool": "search@1"},
             "inputs": {"a": {"from": "$.doc"}, "b": {"from": "$.doc.title"}}})"}},
       {},
       {}},
      {"a map over a bare name that nothing binds",
       {{"nodes/x/1/node.json",
         R"({"type": "map", "config": {"over": "$.docs", "as": "doc", "do": "d"}})"}},
       {x + "over: path \"$.docs\": too short \u2014 expected $.inputs.<field>, "
            "$.<node>.output[.<path>], or $.<iter_var> (did you mean \"doc\"?)"},
       {}},
      {"an undeclared input of a flow that declares its inputs",
       {{"flows/main/1/flow.json",
         R"({"entry": "ask", "inputs": {"topic": {"type": "string"}},
             "nodes": {"ask": "ask@1", "x": "x@1", "d": "d@1"}, "edges": []})"},
        {"nodes/x/1/node.json", tool_reading("$.inputs.topc")}},
       {},
       {x + R"(input "a": path "$.inputs.topc": the flow declares no input "topc" )"
            R"((did you mean "topic"?))"}},
      {"any input of a flow that declares none",
       {{"nodes/x/1/node.json", tool_reading("$.inputs.anything")}},
       {},
       {}},
      {"a flow output's misspelt segment",
       {{"flows/main/1/flow.json",
         R"({"entry": "ask", "nodes": {"ask": "ask@1", "x": "x@1", "d": "d@1"}, "edges": [],
             "outputs": {"o": {"from": "$.ask.outptu.text"}}})"}},
       {R"(flows/main/1: output "o": path "$.ask.outptu.text": node reference must be )"
        R"($.<node>.output[.<path>] (did you mean "output"?))"},
       {}},
      {"a flow output with a sound path", {{"flows/main/1/flow.json", flow_with}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Result<LintReport> report = LintWith(dir, c.files);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(Messages(report->errors), c.errors);
    EXPECT_EQ(Messages(report->warnings), c.warnings);
  }
}

// Problems Validate already names are not listed twice.
TEST(LintTest, LeavesValidatesNodeChecksToIt) {
  TempDir dir;
  Files files = BaseBundle();
  files["nodes/x/1/node.json"] = R"({"type": "subflow", "config": {"flow": "other@1"}})";
  files["nodes/d/1/node.json"] = R"({"type": "router", "config": {"branches": [],
      "decide_with": {"model": "m", "prompt": "./../up.txt", "choices": ["a"]}}})";
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  Result<Bundle> b = Load(dir.Path());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Messages(Lint(*b).errors), Messages(Validate(*b)));
  EXPECT_EQ(Validate(*b).size(), 2u);
}

}  // namespace
}  // namespace norvale::bundle
