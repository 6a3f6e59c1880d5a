/*
 * Builds one bundle known to be valid, spoils it in a chosen way and compares the complete list of
 * messages from Validate with the expected one. Since whole vectors are compared, a missing, extra
 * or reordered error fails a test just as a wrong text does. The first test shows that the
 * starting bundle yields no errors, which lets the others put every message down to their own
 * change. Tests build their bundle afresh, so edits never carry over from one to the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "json/json.h"
#include "testing/paths.h"

namespace norvale::bundle {
namespace {

const std::string kTestdata = testing::TestDataDir();

// A valid bundle: flow main@1 runs ask (a prompt with tools) then fetch (a
// tool_call) then sub (a subflow of helper@1).
Bundle ValidBundle() {
  Bundle b;
  b.manifest.name = "demo";
  b.manifest.entry = "main@1";
  // One tool in each accepted form, name@version and provider:name. The nodes below use both, so
  // dropping search@1 would raise three errors: ask in each of the two flows, and fetch.
  b.manifest.tools_required = {"search@1", "gemini:google_search"};

  Flow main;
  main.entry = "ask";
  main.nodes = {{"ask", "ask@1"}, {"fetch", "fetch@1"}, {"sub", "sub@1"}};
  main.edges = {{"ask", "fetch"}, {"fetch", "sub"}};
  // The two outputs cover both ways to name a source. The head of this path is ask, a node id; in
  // the next one $.inputs.q passes without a node, because inputs is accepted as a head of its
  // own.
  main.outputs["answer"].from = "$.ask.output.text";
  main.outputs["any"].from_any = std::vector<std::string>{"$.sub.output", "$.inputs.q"};
  b.flows["main"]["1"] = main;

  Flow helper;
  helper.entry = "ask";
  // Refers to the same node record as ask in main, so a test that spoils ask@1 gets its errors
  // twice, first under helper and then under main.
  helper.nodes = {{"ask", "ask@1"}};
  b.flows["helper"]["1"] = helper;

  b.nodes["ask"]["1"].type = "prompt";
  b.nodes["ask"]["1"].config = {{"tools", R"(["search@1", "gemini:google_search"])"}};
  b.nodes["fetch"]["1"].type = "tool_call";
  // Config values are raw JSON text, so the inner quotes are part of the value. A bare search@1
  // would not parse, and the tool check would then return without testing anything.
  b.nodes["fetch"]["1"].config = {{"tool", R"("search@1")"}};
  b.nodes["sub"]["1"].type = "subflow";
  b.nodes["sub"]["1"].config = {{"flow", R"("helper@1")"}};
  return b;
}

// Reduces errors to their text so that vectors can be compared directly. A wrapped error shows its
// context before its cause, as in "config.flow must be a string: cannot decode number as string".
std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.Message());
  return out;
}

TEST(ValidateTest, ValidBundleHasNoErrors) {
  EXPECT_EQ(Messages(Validate(ValidBundle())), std::vector<std::string>{});
  Result<Bundle> b = Load(kTestdata + "/bundles/valid");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Messages(Validate(*b)), std::vector<std::string>{});
}

TEST(ValidateTest, Rules) {
  // The change edits a fresh valid bundle, and want holds all messages in order; an empty want
  // means the edited bundle must still pass.
  struct Case {
    std::string name;
    std::function<void(Bundle&)> change;
    std::vector<std::string> want;
  };
  const std::string f = "flows/main/1";
  // The explicit reference return types matter: with a deduced type these would return copies and
  // the edits would be lost. Indexing also creates absent entries, so a mistyped node name adds a
  // new record instead of failing.
  auto main = [](Bundle& b) -> Flow& { return b.flows["main"]["1"]; };
  auto node = [](Bundle& b, const std::string& n) -> Node& { return b.nodes[n]["1"]; };
  const std::vector<Case> cases = {
      // Manifest.
      {"entry without version",
       [](Bundle& b) { b.manifest.entry = "main"; },
       {R"(manifest.entry "main": must use name@version format)"}},
      {"entry version missing",
       [](Bundle& b) { b.manifest.entry = "main@9"; },
       {R"(manifest.entry "main@9": flow version not found in bundle)"}},
      {"entry empty",
       [](Bundle& b) { b.manifest.entry = ""; },
       {R"(manifest.entry "": must use name@version format)"}},
      {"tools_required: only the bare word fails",
       [](Bundle& b) {
         // The first two entries stay so that the tool checks on the nodes add no errors. Of the
         // rest, ":x" has its colon at 0 and "p:" has it at the end, so both fail. "a@b:c" passes
         // at least as provider:name, with its colon at 3 of 5 characters.
         b.manifest.tools_required = {
             "search@1", "gemini:google_search", "bare", ":x", "p:", "a@b:c"};
       },
       {R"(manifest.tools_required "bare": must use name@version (registry tool) or provider:name (built-in tool) format)",
        R"(manifest.tools_required ":x": must use name@version (registry tool) or provider:name (built-in tool) format)",
        R"(manifest.tools_required "p:": must use name@version (registry tool) or provider:name (built-in tool) format)"}},
      // Node references.
      {"node refs",
       [&](Bundle& b) {
         // Three ids already in ascending order, as the messages will be. A ref that resolves to
         // no node is skipped by the later per-node checks, so each gives exactly one error.
         main(b).nodes["bad"] = "noversion";
         main(b).nodes["gone"] = "gone@1";
         main(b).nodes["old"] = "ask@2";
       },
       {f + R"(: node "bad" ref "noversion" must use name@version format)",
        f + R"(: node "gone" ref "gone@1" not found in bundle)",
        f + R"(: node "old" ref "ask@2" not found in bundle)"}},
      // Entry.
      {"flow entry empty", [&](Bundle& b) { main(b).entry = ""; }, {f + ": entry is required"}},
      {"flow entry unknown",
       [&](Bundle& b) { main(b).entry = "nope"; },
       {f + R"(: entry node "nope" not in nodes map)"}},
      // Edges.
      {"edge to unknown node",
       [&](Bundle& b) {
         main(b).edges.push_back({"ask", "ghost"});
       },
       {f + R"(: edge to "ghost": node not in nodes map)"}},
      {"edge with both ends unknown, in file order",
       [&](Bundle& b) {
         // Within one edge the from end is tested before the to end, so x to y gives two messages.
         // The second edge gives one, as ask exists.
         main(b).edges.push_back({"x", "y"});
         main(b).edges.push_back({"w", "ask"});
       },
       {f + R"(: edge from "x": node not in nodes map)",
        f + R"(: edge to "y": node not in nodes map)",
        f + R"(: edge from "w": node not in nodes map)"}},
      // Outputs.
      {"from and empty from_any",
       [&](Bundle& b) { main(b).outputs["answer"].from_any = std::vector<std::string>{}; },
       {f + "/outputs/answer: exactly one of from / from_any must be set, not both"}},
      {"neither from nor from_any",
       [&](Bundle& b) { main(b).outputs["none"] = {}; },
       {f + "/outputs/none: from or from_any is required"}},
      {"empty from_any",
       [&](Bundle& b) { main(b).outputs["any"].from_any = std::vector<std::string>{}; },
       {f + "/outputs/any: from_any must be a non-empty array"}},
      {"from paths",
       [&](Bundle& b) {
         // The letter prefixes fix the order of the messages, since outputs are walked by name.
         // "$.fetch" has no further dot, so the whole rest is the head; "$." leaves an empty head,
         // which matches no node.
         main(b).outputs["a_nodollar"].from = "ask.output";
         main(b).outputs["b_inputs"].from = "$.inputs.q";
         main(b).outputs["c_node"].from = "$.fetch";
         main(b).outputs["d_unknown"].from = "$.nope.output.x";
         main(b).outputs["e_bare"].from = "$.";
       },
       {f + R"(/outputs/a_nodollar: from "ask.output" must start with $.)",
        f + R"(/outputs/d_unknown: from "$.nope.output.x" references unknown node "nope")",
        f + R"(/outputs/e_bare: from "$." references unknown node "")"}},
      {"from_any element names no node",
       [&](Bundle& b) {
         // The empty last element is passed over without an error, and the index in the message
         // counts from 0.
         main(b).outputs["any"].from_any = std::vector<std::string>{"$.ask", "$.ghost.x", ""};
       },
       {f + R"(/outputs/any/from_any[1]: from "$.ghost.x" references unknown node "ghost")"}},
      // Tools.
      {"prompt tool not declared",
       [&](Bundle& b) {
         node(b, "ask").config["tools"] = R"(["search@1", "other@1", "openai:web_search"])";
       },
       // helper@1 uses the same node and comes first in name order.
       {R"(flows/helper/1/node:ask: tool "other@1" not declared in manifest.tools_required)",
        R"(flows/helper/1/node:ask: tool "openai:web_search" not declared in manifest.tools_required)",
        f + R"(/node:ask: tool "other@1" not declared in manifest.tools_required)",
        f + R"(/node:ask: tool "openai:web_search" not declared in manifest.tools_required)"}},
      {"prompt tools as objects are not tested",
       [&](Bundle& b) { node(b, "ask").config["tools"] = R"([{"name": "x@1"}, "y@1"])"; },
       {}},
      {"prompt tools as a string are not tested",
       [&](Bundle& b) { node(b, "ask").config["tools"] = R"("x@1")"; },
       {}},
      {"tool_call tool not declared",
       [&](Bundle& b) { node(b, "fetch").config["tool"] = R"("other@1")"; },
       {f + R"(/node:fetch: tool "other@1" not declared in manifest.tools_required)"}},
      {"tool_call tool not a string is not tested",
       [&](Bundle& b) { node(b, "fetch").config["tool"] = "42"; },
       {}},
      {"tools of other node types are not tested",
       [&](Bundle& b) {
         // The node type alone picks which config keys are looked at. The router ask has no
         // decide_with, so its file check has nothing to test either.
         node(b, "fetch").type = "map";
         node(b, "ask").type = "router";
         node(b, "fetch").config["tool"] = R"("other@1")";
         node(b, "ask").config["tools"] = R"(["other@1"])";
       },
       {}},
      // Subflows.
      {"subflow without flow",
       [&](Bundle& b) { node(b, "sub").config.clear(); },
       {f + "/node:sub: subflow node missing required config.flow"}},
      {"subflow flow is a number",
       [&](Bundle& b) { node(b, "sub").config["flow"] = "7"; },
       {f + "/node:sub: config.flow must be a string: cannot decode number as string"}},
      {"subflow flow without version",
       [&](Bundle& b) { node(b, "sub").config["flow"] = R"("helper")"; },
       {f + R"(/node:sub: config.flow "helper" must use name@version format)"}},
      {"subflow flow not in bundle",
       [&](Bundle& b) { node(b, "sub").config["flow"] = R"("helper@2")"; },
       {f + R"(/node:sub: config.flow "helper@2": flow version not found in bundle)"}},
      // Cycles.
      {"cycle printed from the search start",
       [&](Bundle& b) {
         // The search goes ask, fetch, sub and then meets fetch, still on the path. The whole path
         // is printed, so ask appears although it is not on the cycle.
         main(b).edges.push_back({"sub", "fetch"});
       },
       {f + ": cycle detected: ask \u2192 fetch \u2192 sub \u2192 fetch"}},
      {"self loop",
       [&](Bundle& b) {
         main(b).edges = {{"sub", "sub"}};
       },
       {f + ": cycle detected: sub \u2192 sub"}},
      {"edge ends outside the nodes still count",
       [&](Bundle& b) {
         // The search follows edges without asking whether their ends are in the nodes map, so it
         // passes through x and back to ask.
         main(b).edges = {{"ask", "x"}, {"x", "ask"}};
       },
       {f + R"(: edge to "x": node not in nodes map)",
        f + R"(: edge from "x": node not in nodes map)",
        f + ": cycle detected: ask \u2192 x \u2192 ask"}},
      {"a diamond is no cycle",
       [&](Bundle& b) {
         // Going through fetch finishes sub first. When ask then tries sub as its second
         // successor, it is finished rather than on the path, and is skipped.
         main(b).edges = {{"ask", "fetch"}, {"ask", "sub"}, {"fetch", "sub"}};
       },
       {}},
      // Every problem is listed, in step order, manifest first.
      {"all steps in order",
       [&](Bundle& b) {
         // One fault for each step. The edits are not made in step order, which shows that the
         // order of messages comes from Validate. In the graph, fetch is tried before ghost, so
         // the cycle is found first.
         b.manifest.entry = "x";
         main(b).nodes["bad"] = "bad";
         main(b).entry = "";
         main(b).edges.push_back({"ask", "ghost"});
         main(b).outputs["answer"].from = "nope";
         node(b, "fetch").config["tool"] = R"("t@1")";
         node(b, "sub").config.clear();
         main(b).edges.push_back({"sub", "ask"});
       },
       {R"(manifest.entry "x": must use name@version format)",
        f + R"(: node "bad" ref "bad" must use name@version format)", f + ": entry is required",
        f + R"(: edge to "ghost": node not in nodes map)",
        f + R"(/outputs/answer: from "nope" must start with $.)",
        f + R"(/node:fetch: tool "t@1" not declared in manifest.tools_required)",
        f + "/node:sub: subflow node missing required config.flow",
        f + ": cycle detected: ask \u2192 fetch \u2192 sub \u2192 ask"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = ValidBundle();
    c.change(b);
    EXPECT_EQ(Messages(Validate(b)), c.want);
  }
}

// A router's "./file" prompt is read from its node folder, so it may not
// name a path that climbs out of it; text without "./" is the prompt itself.
TEST(ValidateTest, RouterPromptFileStaysInTheNodeFolder) {
  struct Case {
    std::string decide_with;
    bool refused;
  };
  // Only text starting with "./" is taken as a path, and any segment equal to ".." refuses it:
  // "./a/.." fails although it never leaves the folder, while "..classify" is an ordinary name. In
  // ".//etc/passwd" the part after "./" starts with a slash. The "Prompt" case relies on Field
  // matching the key regardless of case.
  const Case cases[] = {
      {R"({"prompt": "./classify.prompt"})", false},
      {R"({"prompt": "./prompts/classify.prompt"})", false},
      {R"({"prompt": "./..classify"})", false},
      {R"({"prompt": "../not/a/file"})", false},
      {R"({"prompt": "/etc/passwd is just text"})", false},
      {R"({"prompt": "./../../../etc/passwd"})", true},
      {R"({"prompt": "./a/../../b"})", true},
      {R"({"prompt": "./a/.."})", true},
      {R"({"prompt": ".//etc/passwd"})", true},
      {R"({"Prompt": "./../x"})", true},
      {R"({"prompt": 7})", false},
      {R"(["./../x"])", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decide_with);
    Bundle b = ValidBundle();
    b.nodes["ask"]["1"].type = "router";
    b.nodes["ask"]["1"].config = {{"decide_with", c.decide_with}};
    std::vector<std::string> want;
    if (c.refused) {
      // Takes the path from the decoded JSON rather than repeating it in the table. The assertion
      // guards the dereference that follows.
      Result<json::Node> tree = json::ParseTree(c.decide_with);
      ASSERT_TRUE(tree);
      const std::string path = tree->Field("prompt")->string;
      for (const char* flow : {"flows/helper/1", "flows/main/1"}) {
        want.push_back(std::string(flow) + "/node:ask: decide_with.prompt \"" + path +
                       "\": path must stay inside the node folder");
      }
    }
    EXPECT_EQ(Messages(Validate(b)), want);
  }
}

TEST(ValidateTest, FindsACycleThatDoesNotIncludeTheEntry) {
  Bundle b = ValidBundle();
  // No manifest entry or subflow refers to this flow, yet it is checked. Its nodes reuse fetch@1,
  // whose tool is declared, so the cycle is the only error.
  Flow& f = b.flows["loop"]["1"];
  f.entry = "a";
  f.nodes = {{"a", "fetch@1"}, {"b", "fetch@1"}, {"c", "fetch@1"}};
  f.edges = {{"a", "b"}, {"b", "c"}, {"c", "b"}};
  EXPECT_EQ(Messages(Validate(b)),
            std::vector<std::string>{"flows/loop/1: cycle detected: a \u2192 b \u2192 c \u2192 b"});
}

TEST(ValidateTest, EveryFlowIsCheckedInNameAndVersionOrder) {
  Bundle b = ValidBundle();
  // Versions are compared as text, so "10" comes before "2". With no nodes or edges, the empty
  // entry is the only thing to report.
  b.flows["unused"]["2"].entry = "";
  b.flows["unused"]["10"].entry = "";
  b.flows["aaa"]["1"].entry = "";
  EXPECT_EQ(Messages(Validate(b)), (std::vector<std::string>{"flows/aaa/1: entry is required",
                                                             "flows/unused/10: entry is required",
                                                             "flows/unused/2: entry is required"}));
}

TEST(ValidateTest, LongChainDoesNotExhaustTheStack) {
  Bundle b = ValidBundle();
  b.nodes["step"]["1"].type = "router";
  Flow& f = b.flows["main"]["1"];
  constexpr int kLength = 100000;
  // The inclusive bound makes 100001 nodes, n0 to n100000, one more than the edges of the chain. A
  // router without decide_with passes the node checks silently.
  for (int i = 0; i <= kLength; ++i) f.nodes["n" + std::to_string(i)] = "step@1";
  for (int i = 0; i < kLength; ++i) {
    f.edges.push_back({"n" + std::to_string(i), "n" + std::to_string(i + 1)});
  }
  // Closes the chain, so every one of these nodes is on the path when the cycle is found. The
  // search from ask ends at sub, and n0 sorts before the other n ids, so the printed path starts
  // at n0.
  f.edges.push_back({"n" + std::to_string(kLength), "n0"});
  std::vector<Error> errs = Validate(b);
  ASSERT_EQ(errs.size(), 1u);
  const std::string& msg = errs[0].Message();
  // Only the two ends are checked, and a failure prints about 200 characters, because the full
  // message lists over 100000 ids.
  EXPECT_TRUE(msg.starts_with("flows/main/1: cycle detected: n0 \u2192 n1 \u2192 n2 \u2192 "))
      << msg.substr(0, 200);
  EXPECT_TRUE(msg.ends_with(" \u2192 n99999 \u2192 n100000 \u2192 n0"))
      << msg.substr(msg.size() - 200);
}

}  // namespace
}  // namespace norvale::bundle
