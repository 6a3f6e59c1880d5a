/*
 * Tests Lint by writing small bundles to a temporary directory, loading them and comparing the
 * exact messages, in order, with expected lists. Three tests are tables of cases: a case gives
 * files that go over a shared base bundle, LintWith writes, loads and lints the result, and
 * Messages turns its errors and warnings into strings. The tables cover settings, templates,
 * models and tools first, then the form of paths, then run order, output fields and config keys.
 * The last test loads its bundle itself so that it can run Lint and Validate on the same one. A
 * case may hold bad settings, but its bundle must still load.
 */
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
  // Built once and shared by the tests, so callers copy it before changing anything. Node d is in
  // the flow's nodes map but no edge leads to it, which leaves it free as a target for do, goto
  // and branch settings, while x is the node the cases usually replace. The text {{.inputs.topic}}
  // is not a placeholder to lint: the name scan stops at once on the dot, finds an empty name and
  // moves on, so the base bundle gives no template error.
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
  // A copy, because the base map is shared between cases and must stay as it is.
  Files files = BaseBundle();
  // Assignment replaces a whole file or adds a new one; nothing is merged. A case that gives
  // nodes/x/1/node.json must therefore write out the full node, and a case cannot remove a base
  // file, only overwrite it.
  for (const auto& [rel, content] : changes) files[rel] = content;
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  Result<Bundle> b = Load(dir.Path());
  // A load failure is passed on as the error of the result, so a test can tell it from a lint
  // finding. Settings that do not parse don't end up here in these cases: the node keeps their
  // error and Lint reports it.
  if (!b) return std::unexpected(std::move(b.error()));
  return Lint(*b);
}

// Reduces errors to their text, keeping order and duplicates, so comparing two lists also checks
// the order of the findings and that none is repeated. The strings are held by the returned
// vector, so the errors of a temporary report may be passed in.
std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.Message());
  return out;
}

TEST(LintTest, ReportsEachProblemARunWouldMeet) {
  // The context Lint puts before each problem of node x, with the colon and space that join the
  // two. Validate's node lines have the same form, so the prefix serves for both sources.
  constexpr std::string_view kX = "flows/main/1/node:x: ";
  struct Case {
    std::string name;
    Files files;  // written over the base bundle
    // The complete expected list, in order: a finding too many fails the case just as a missing
    // one does. {root} stands for the case's temporary directory, whose path is known only once
    // the case runs.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // A std::string is needed here because a string_view cannot be joined to a literal with +.
  const std::string x = std::string(kX);
  // The first case changes nothing and so shows that the base bundle yields no findings, which the
  // other cases rely on. A model without a slash, such as "m", goes to the default provider and
  // passes, while "mistral/large" is cut at the slash and "mistral" is looked up. In the
  // placeholder case "{{ a.b }}" is skipped, since the name ends at the dot and no closing braces
  // follow it. Tools without a signature are expected under warnings, and "gemini:google_search"
  // gives none because prompt tools with a colon are not looked up.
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
      {"template placeholders that name no input",
       {{"nodes/x/1/node.json",
         R"({"type": "tool_call", "config": {"tool": "search@1",
               "args": {"q": "{{ qeury }} of {{n}}", "k": 3, "raw": "{{ a.b }}"}},
             "inputs": {"query": {"value": "a"}, "n": {"value": 1}}})"}},
       {x + R"(arg "q": template placeholder {{ qeury }} has no corresponding input )"
            R"((did you mean "query"?))"},
       {}},
      {"a prompt's templates",
       {{"nodes/x/1/node.json",
         R"({"type": "prompt", "config": {"model": "m", "system": "Be {{ tone }}.",
               "user": "Hi {{ name }}"}, "inputs": {"name": {"value": "Ada"}}})"}},
       {x + "system: template placeholder {{ tone }} has no corresponding input"},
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
    // A new directory for each case: LintWith only adds and overwrites, so files left by an
    // earlier case would otherwise become part of the next bundle.
    TempDir dir;
    Result<LintReport> report = LintWith(dir, c.files);
    // ASSERT leaves the whole test, not just this case, so later cases do not run after a load
    // failure. It has to come before report is dereferenced below, which is valid only when a
    // value is there.
    ASSERT_TRUE(report) << report.error().Message();
    std::vector<std::string> errors = c.errors;
    for (std::string& e : errors) {
      // Replaces every {root}, not just the first: the missing prompt file message holds the path
      // twice. After a replacement the search resumes at the start of the inserted path, which
      // ends as long as that path does not contain {root} itself.
      for (size_t at = e.find("{root}"); at != std::string::npos; at = e.find("{root}", at)) {
        // 6 is the length of "{root}", so it must change together with the marker.
        e.replace(at, 6, dir.Path());
      }
    }
    // EXPECT rather than ASSERT, so a wrong error list does not hide the warnings or stop the
    // cases that follow.
    EXPECT_EQ(Messages(report->errors), errors);
    EXPECT_EQ(Messages(report->warnings), c.warnings);
  }
}

// Every path a node, a map or loop, or a flow output reads must name
// something a run can resolve it to; a misspelt node would resolve to null
// and reach a model as empty text.
TEST(LintTest, ChecksEveryPathAgainstTheFlow) {
  const std::string x = "flows/main/1/node:x: ";
  // The base flow plus one output. Node ask is a prompt without an output_schema, so its output
  // fields are unknown and the key "text" passes unchecked; ask is also the entry, so it has run
  // on every route by the time outputs are read.
  const std::string flow_with =
      R"({"entry": "ask", "nodes": {"ask": "ask@1", "x": "x@1", "d": "d@1"},
      "edges": [{"from": "ask", "to": "x"}], "outputs": {"o": {"from": "$.ask.output.text"}}})";
  // Gives the JSON of a tool_call node whose single input "a" reads `path`. The path is put
  // between the quotes as it is, so it must not contain characters that JSON would need escaped.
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
    // Must hold before the lists are read, and ends the whole test when it does not.
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(Messages(report->errors), c.errors);
    EXPECT_EQ(Messages(report->warnings), c.warnings);
  }
}

// A path must name a node whose output is there when the path is read: one
// that runs before the reader on every route, or (a warning) on some; and a
// field the producer's output has. Config keys no reader looks up are
// misspellings. Each finding is listed, however many one node has.
TEST(LintTest, ChecksWhatRunsBeforeAPathIsRead) {
  // Has no colon at the end because it has to match two forms: "flows/f/1/node:t: ..." for a node
  // and "flows/f/1: output ..." for the flow's outputs. It also serves as the filter on the report
  // further down.
  const std::string f = "flows/f/1";
  // A node of flow f@1 reading `paths` as inputs a, b, ... in order.
  auto reader = [](std::vector<std::string> paths, std::string extra = "") {
    // Joins the bindings into the body of one JSON object. Each entry of `paths` is a whole
    // binding object, such as from() returns, not a bare path, which lets a case add "optional" to
    // one.
    std::string inputs;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) inputs += ", ";
      // The input name follows from the position: index 0 becomes "a", index 2 becomes "c". The
      // letters in the expected messages depend on the order of the list, so inserting a path in
      // the middle renames those after it.
      inputs += "\"" + std::string(1, static_cast<char>('a' + i)) + "\": " + paths[i];
    }
    // `extra` lands inside the config object right after the tool setting, so it has to start with
    // a comma. For example, an extra of , "argz": {} gives the node a second config key, argz.
    return R"({"type": "tool_call", "config": {"tool": "search@1")" + extra + R"(}, "inputs": {)" +
           inputs + "}}";
  };
  // Wraps a path as a plain binding: $.y.output becomes {"from": "$.y.output"}.
  auto from = [](std::string_view path) { return R"({"from": ")" + std::string(path) + "\"}"; };
  // A node that reads nothing and so adds no path findings of its own. The settings of a tool_call
  // do not fix its output fields, so Lint accepts whatever key is read below its output.
  const std::string tool = R"({"type": "tool_call", "config": {"tool": "search@1"}})";
  // r routes to y when the input n is 1, else to z; y and z both go on to w.
  const std::string routed = R"({"entry": "r", "nodes": {"r": "r@1", "y": "y@1", "z": "z@1",
      "w": "w@1"}, "edges": [{"from": "y", "to": "w"}, {"from": "z", "to": "w"}],
      "outputs": {"one": {"from": "$.y.output"}, "any": {"from_any": ["$.y.output", "$.z.output"]}}})";
  // The gotos alone connect r to y and z; the flow's edges list only the steps to w. A run takes
  // one of the two branches, so y has run on some routes only: reading it through `from` is a
  // warning, while a from_any list of y and z gives none. r itself runs on every route, which is
  // why w may read it without a finding.
  const std::string router = R"({"type": "router", "config": {"branches": [
      {"when": {"field": "n", "op": "eq", "value": 1}, "goto": "y"}, {"default": true, "goto": "z"}]}})";
  // s (a prompt with a schema) then t then u.
  const std::string chain = R"({"entry": "s", "nodes": {"s": "s@1", "t": "t@1", "u": "u@1"},
      "edges": [{"from": "s", "to": "t"}, {"from": "t", "to": "u"}]})";
  // The schema is given as a plain map of fields, not as a full JSON Schema document. For
  // meta.lnag the check finds "meta" among the top fields, steps into its properties and finds
  // only "lang", so the message names "meta.lnag" and suggests "meta.lang". "tags" lists no
  // properties, so keys below it would not be checked.
  const std::string schema_prompt = R"({"type": "prompt", "config": {"model": "m", "user": "u"},
      "output_schema": {"title": {"type": "string"}, "tags": {"type": "array"},
                        "meta": {"type": "object", "properties": {"lang": {"type": "string"}}}}})";
  struct Case {
    std::string name;
    Files files;  // written over the base bundle, whose entry flow stays main@1
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // The do node cases differ in what is visible afterwards. After a map without concurrency, u may
  // read d's output; with concurrency 4 the same read is an error, since d is then not upstream of
  // u. In a loop, d reading its own output is only a warning, because an earlier round may have
  // produced it. In the case where the router goes back to s, s reading t is an error as nothing
  // runs twice. Unknown config keys are expected in key order, so "argz" comes before "tool_"
  // although it is written after it.
  const Case cases[] = {
      {"a node on another branch of a router",
       {{"flows/f/1/flow.json", routed},
        {"nodes/r/1/node.json", router},
        {"nodes/y/1/node.json", tool},
        {"nodes/z/1/node.json", tool},
        {"nodes/w/1/node.json", reader({from("$.y.output"), from("$.r.output")})}},
       {},
       {f + R"(/node:w: input "a": path "$.y.output": node "y" is upstream of "w" on some routes only)",
        f + R"(: output "one": path "$.y.output": node "y" is upstream of the flow's outputs on some )"
            "routes only"}},
      {"an optional input expects a branch not taken",
       {{"flows/f/1/flow.json", routed},
        {"nodes/r/1/node.json", router},
        {"nodes/y/1/node.json", tool},
        {"nodes/z/1/node.json", tool},
        {"nodes/w/1/node.json", reader({R"({"from": "$.y.output", "optional": true})"})}},
       {},
       {f +
        R"(: output "one": path "$.y.output": node "y" is upstream of the flow's outputs on some )"
        "routes only"}},
      {"a node downstream of the reader, and the reader itself",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json", R"({"type": "prompt", "config": {"model": "m", "user": "u"}})"},
        {"nodes/t/1/node.json",
         reader({from("$.u.output"), from("$.t.output"), from("$.s.output")})},
        {"nodes/u/1/node.json", tool}},
       {f + R"(/node:t: input "a": path "$.u.output": node "u" is not upstream of "t")",
        f + R"(/node:t: input "b": path "$.t.output": node "t" is not upstream of "t")"},
       {}},
      {"fields of an output_schema, nested ones included",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json", schema_prompt},
        {"nodes/t/1/node.json", reader({from("$.s.output.titel"), from("$.s.output.meta.lnag"),
                                        from("$.s.output.tags"), from("$.s.output.meta.lang")})},
        {"nodes/u/1/node.json", tool}},
       {f + R"(/node:t: input "a": path "$.s.output.titel": node "s" has no output field "titel" )"
            R"((did you mean "title"?))",
        f + R"(/node:t: input "b": path "$.s.output.meta.lnag": node "s" has no output field )"
            R"("meta.lnag" (did you mean "meta.lang"?))"},
       {}},
      {"a whole JSON Schema with properties",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json", R"({"type": "prompt", "config": {"model": "m", "user": "u"},
            "output_schema": {"type": "object", "properties": {"score": {"type": "number"}}}})"},
        {"nodes/t/1/node.json", reader({from("$.s.output.scores"), from("$.s.output.score")})},
        {"nodes/u/1/node.json", tool}},
       {f + R"(/node:t: input "a": path "$.s.output.scores": node "s" has no output field )"
            R"("scores" (did you mean "score"?))"},
       {}},
      {"a misspelt setting",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json",
         R"({"type": "prompt", "config": {"model": "m", "user": "u", "temprature": 0.2}})"},
        {"nodes/t/1/node.json", tool},
        {"nodes/u/1/node.json", tool}},
       {f + R"(/node:s: config key "temprature" is not a prompt setting (did you mean )"
            R"("temperature"?))"},
       {}},
      {"an output_schema that cannot be checked",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json", R"({"type": "prompt", "config": {"model": "m", "user": "u"},
            "output_schema": {"type": "object", "properties": {"a": {"$ref": "#/nowhere"}}}})"},
        {"nodes/t/1/node.json", tool},
        {"nodes/u/1/node.json", tool}},
       {f + R"(/node:s: output_schema: $.properties.a: $ref "#/nowhere" points at nothing)"},
       {}},
      {"every problem of one node",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json", schema_prompt},
        {"nodes/t/1/node.json",
         reader({from("$.ss.output"), from("$.u.output"), from("$.s.output.tilte")},
                R"(, "tool_": 1, "argz": {})")},
        {"nodes/u/1/node.json", tool}},
       {f + R"(/node:t: input "a": path "$.ss.output": no node "ss" in the flow (did you mean )"
            R"("s"?))",
        f + R"(/node:t: input "b": path "$.u.output": node "u" is not upstream of "t")",
        f + R"(/node:t: input "c": path "$.s.output.tilte": node "s" has no output field "tilte" )"
            R"((did you mean "title"?))",
        f + R"(/node:t: config key "argz" is not a tool_call setting (did you mean "args"?))",
        f + R"(/node:t: config key "tool_" is not a tool_call setting (did you mean "tool"?))"},
       {}},
      {"a transform's paths and the fields it gives",
       {{"flows/f/1/flow.json", chain},
        {"nodes/s/1/node.json", schema_prompt},
        {"nodes/t/1/node.json", R"({"type": "transform", "config": {"output": {
            "first": {"from": "$.s.output.title"}, "later": {"from": "$.u.output"},
            "fixed": {"value": 1}}}})"},
        {"nodes/u/1/node.json", reader({from("$.t.output.first"), from("$.t.output.frist")})}},
       {f + R"(/node:t: output "later": path "$.u.output": node "u" is not upstream of "t")",
        f + R"(/node:u: input "b": path "$.t.output.frist": node "t" has no output field "frist" )"
            R"((did you mean "first"?))"},
       {}},
      {"a map body reads what ran before the map",
       {{"flows/f/1/flow.json", R"({"entry": "s", "nodes": {"s": "s@1", "m": "m@1", "d": "d@1",
            "u": "u@1"}, "edges": [{"from": "s", "to": "m"}, {"from": "m", "to": "u"}]})"},
        {"nodes/s/1/node.json", schema_prompt},
        {"nodes/m/1/node.json",
         R"({"type": "map", "config": {"over": "$.s.output.tags", "as": "tag", "do": "d"}})"},
        {"nodes/d/1/node.json",
         reader({from("$.tag"), from("$.s.output.title"), from("$.u.output"), from("$.m.output")})},
        {"nodes/u/1/node.json", reader({from("$.m.output.items"), from("$.d.output")})}},
       {f + R"(/node:d: input "c": path "$.u.output": node "u" is not upstream of "d")",
        f + R"(/node:d: input "d": path "$.m.output": node "m" is not upstream of "d")"},
       {}},
      {"what a concurrent map or a parallel node keeps to itself",
       {{"flows/f/1/flow.json", R"({"entry": "m", "nodes": {"m": "m@1", "d": "d@1", "p": "p@1",
            "u": "u@1"}, "edges": [{"from": "m", "to": "p"}, {"from": "p", "to": "u"}]})"},
        {"nodes/m/1/node.json", R"({"type": "map", "config": {"over": "$.inputs.q", "as": "i",
            "do": "d", "concurrency": 4}})"},
        {"nodes/d/1/node.json", tool},
        {"nodes/p/1/node.json", R"({"type": "parallel", "config": {"branches": {"one": "d"}}})"},
        {"nodes/u/1/node.json",
         reader({from("$.d.output"), from("$.p.output.one"), from("$.p.output.oen")})}},
       {f + R"(/node:u: input "a": path "$.d.output": node "d" is not upstream of "u")",
        f + R"(/node:u: input "c": path "$.p.output.oen": node "p" has no output field "oen" )"
            R"((did you mean "one"?))"},
       {}},
      {"a loop's do node and what the loop leaves behind",
       {{"flows/f/1/flow.json", R"({"entry": "l", "nodes": {"l": "l@1", "d": "d@1", "u": "u@1"},
            "edges": [{"from": "l", "to": "u"}]})"},
        {"nodes/l/1/node.json",
         R"({"type": "loop", "config": {"over": "$.inputs.q", "as": "i", "do": "d"}})"},
        {"nodes/d/1/node.json", reader({from("$.d.output")})},
        {"nodes/u/1/node.json", reader({from("$.d.output"), from("$.l.output.items")})}},
       {},
       {f + R"(/node:d: input "a": path "$.d.output": node "d" is upstream of "d" on some routes )"
            "only"}},
      {"a router that sends the walk back runs nothing twice",
       {{"flows/f/1/flow.json", R"({"entry": "s", "nodes": {"s": "s@1", "r": "r@1", "t": "t@1"},
            "edges": [{"from": "s", "to": "r"}]})"},
        {"nodes/s/1/node.json", reader({from("$.t.output")})},
        {"nodes/r/1/node.json", R"({"type": "router", "config": {"branches": [
            {"when": {"field": "n", "op": "eq", "value": 1}, "goto": "s"},
            {"default": true, "goto": "t"}]}})"},
        {"nodes/t/1/node.json", reader({from("$.s.output")})}},
       {f + R"(/node:s: input "a": path "$.t.output": node "t" is not upstream of "s")"},
       {}},
      {"a flow's outputs read only nodes that can run",
       {{"flows/f/1/flow.json", R"({"entry": "s", "nodes": {"s": "s@1", "t": "t@1", "u": "u@1"},
            "edges": [{"from": "s", "to": "t"}],
            "outputs": {"a": {"from_any": ["$.u.output", "$.t.output"]}}})"},
        {"nodes/s/1/node.json", tool},
        {"nodes/t/1/node.json", tool},
        {"nodes/u/1/node.json", tool}},
       {f + R"(: output "a": path "$.u.output": node "u" is not upstream of the flow's outputs)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The case is const, and its files need the manifest below added.
    Files files = c.files;
    // Set after the copy, so it wins over the base manifest and makes f@1 the entry flow. The base
    // bundle's flow main@1 is still on disk and is linted too, because Lint goes through all flows
    // and not just the entry.
    files["manifest.json"] =
        R"({"name": "lintme", "entry": "f@1", "tools_required": ["search@1"]})";
    Result<LintReport> report = LintWith(dir, files);
    ASSERT_TRUE(report) << report.error().Message();
    std::vector<std::string> errors;
    for (const std::string& e : Messages(report->errors)) {
      // Keeps only the findings of flow f@1. The filter is needed because both flows can use the
      // same node record: when a case rewrites d@1 to read $.s.output.title, main@1 also uses d@1
      // but has no node s, so Lint reports an error there that the case does not list.
      if (e.starts_with(f)) errors.push_back(e);
    }
    std::vector<std::string> warnings;
    for (const std::string& w : Messages(report->warnings)) {
      // The same filter for warnings; order within the flow is kept, so the comparison below still
      // checks it.
      if (w.starts_with(f)) warnings.push_back(w);
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Problems Validate already names are not listed twice.
TEST(LintTest, LeavesValidatesNodeChecksToIt) {
  // LintWith is not used because it returns only the report, and this test also needs the bundle
  // for Validate.
  TempDir dir;
  Files files = BaseBundle();
  // x becomes a subflow node naming a flow that is not in the bundle. If its settings fail to
  // parse, LintNode returns early for the type subflow, and if they parse, CheckSettings has
  // nothing to add for them, so the only finding is Validate's.
  files["nodes/x/1/node.json"] = R"({"type": "subflow", "config": {"flow": "other@1"}})";
  // The prompt path climbs out of the node's folder, so the settings carry a kNodeFolderEscape
  // error, which LintNode leaves to Validate.
  files["nodes/d/1/node.json"] = R"({"type": "router", "config": {"branches": [],
      "decide_with": {"model": "m", "prompt": "./../up.txt", "choices": ["a"]}}})";
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  Result<Bundle> b = Load(dir.Path());
  // Bad settings do not stop the load: both nodes are still part of the bundle, as the checks
  // below require.
  ASSERT_TRUE(b) << b.error().Message();
  // Lint starts from Validate's list and appends to it, so equality means that it added nothing
  // for either node.
  EXPECT_EQ(Messages(Lint(*b).errors), Messages(Validate(*b)));
  // Without this count the comparison above would also pass if both lists were empty.
  EXPECT_EQ(Validate(*b).size(), 2u);
}

}  // namespace
}  // namespace norvale::bundle
