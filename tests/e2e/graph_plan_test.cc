// End-to-end tests of the commands that look at a bundle without running
// it: `graph` prints a flow picture, `plan` what a run would do. Both run
// the built binary with no API key set and compare streams and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/value.h"
#include "json/json.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::RunNorvale;
using testing::TempDir;

// Feeds command lines to the binary and compares exit status, standard output and standard error,
// mostly through tables of cases. Graph output is matched whole against golden files, while plans
// are requested as JSON, parsed, and checked field by field, with StepIds reducing the step list
// to readable paths. One test first performs a real run, because the plan has to find what that
// run banked. The README example is also planned as a table, the format used when none is named.
const std::string kBundle = std::string(testing::TestDataDir()) + "/bundles/every_type";
const std::map<std::string, std::string> kNoKeys = {
    {"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"GEMINI_API_KEY", ""}};

// An unreadable golden file gives "", so the comparison fails against any printed graph and shows
// that graph in the message.
std::string Golden(const std::string& name) {
  return ReadFile(std::string(testing::TestDataDir()) + "/graphs/" + name).value_or("");
}

TEST(GraphCommandTest, PrintsOrRefuses) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The first case names no format and expects the .mmd file, which fixes mermaid as the default.
  // For "nope@1" the error carries only the name, without the version.
  const Case cases[] = {
      {{"graph", kBundle}, 0, Golden("every_type.mmd"), ""},
      {{"graph", kBundle, "--format", "dot"}, 0, Golden("every_type.dot"), ""},
      {{"graph", kBundle, "--format", "svg"},
       1,
       "",
       "error parsing flags: --format: unknown graph format \"svg\" (want mermaid or dot)\n"},
      {{"graph", kBundle, "--flow", "nope@1"}, 1, "", "error: flow \"nope\" not found in bundle\n"},
      {{"graph", kBundle, "--flow"},
       1,
       "",
       "error parsing flags: --flow requires a name@version argument\n"},
      {{"graph", kBundle, "extra"}, 1, "", "error parsing flags: unexpected argument \"extra\"\n"},
      {{"graph"},
       1,
       "",
       "usage: norvale graph <bundle-path> [--flow name@version] [--format mermaid|dot]\n"},
  };
  for (const Case& c : cases) {
    // The last argument labels a failing case, as it is usually the one that sets the case apart.
    SCOPED_TRACE(c.args.back());
    CommandResult r = RunNorvale(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Standard error is compared whole, so a successful graph must print nothing there.
    EXPECT_EQ(r.err, c.err);
  }
}

// Flattens the plan's steps in order. A step inside another gets its container as a prefix: within
// "fan-out.left" and id "ask" become "fan-out.left > ask", while a top-level step with an empty
// "within" stays "route". Every step must carry both fields, since the results of Find are
// dereferenced directly.
std::vector<std::string> StepIds(const Object& plan) {
  std::vector<std::string> ids;
  for (const Value& step : plan.Find("nodes")->AsArray()) {
    const Object& s = step.AsObject();
    const std::string& within = s.Find("within")->AsString();
    const std::string& id = s.Find("id")->AsString();
    ids.push_back(within.empty() ? id : within + " > " + id);
  }
  return ids;
}

TEST(PlanCommandTest, RunsNothingAndNeedsNoKeys) {
  TempDir dir;
  // Two docs make the plan list each.doc[0] and each.doc[1] separately, and they account for two
  // of the five model calls. The later map, both, appears once as both[*], without an index.
  const std::string inputs = dir.Write("in.json", R"({"inputs": {"docs": ["x", "yy"]}})");
  const std::string trace = dir.Path() + "/trace.jsonl";
  // --trace and --checkpoint only matter while running: accepted, unused.
  CommandResult r =
      RunNorvale({"plan", kBundle, "--inputs-file", inputs, "--trace", trace, "--checkpoint",
                  dir.Path() + "/c.json", "--format", "json", "--to", "each.doc"},
                 kNoKeys);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The trace and checkpoint paths were passed above, so a file at either one would mean that
  // planning had acted like a run.
  EXPECT_FALSE(std::filesystem::exists(trace));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/c.json"));
  Result<Object> plan = json::ParseObject(r.out);
  ASSERT_TRUE(plan.has_value()) << r.out;
  // The router may take any branch; the walk stops after each.doc.
  EXPECT_EQ(StepIds(*plan), (std::vector<std::string>{
                                "route", "fan-out", "fan-out.left > ask", "fan-out.right > shape",
                                "each.doc", "each.doc[0] > ask", "each.doc[1] > ask", "both",
                                "both[*] > call", "sub", "sub > inner", "sub > done"}));
  // The classification, the parallel branch's prompt, two map items and
  // the subflow's prompt.
  EXPECT_EQ(plan->Find("max_model_calls")->AsNumber(), 5);
  // No prior outputs were given, so the plan has no overall "reused" entry, yet the first step
  // still carries its own flag, set to false.
  EXPECT_TRUE(plan->Find("reused") == nullptr);
  EXPECT_EQ(plan->Find("nodes")->AsArray()[0].AsObject().Find("reused")->AsBool(), false);
}

TEST(PlanCommandTest, ReusesWhatARunBanked) {
  // A router banks its output under the runner's fingerprint; the plan
  // must find it under the same one.
  TempDir dir;
  // The temporary directory itself is the bundle. A reference such as main@1 resolves to
  // flows/main/1, and r@1 to nodes/r/1.
  dir.Write("manifest.json", R"({"name": "r", "entry": "main@1"})");
  dir.Write("flows/main/1/flow.json", R"({"inputs": {"n": {"type": "number"}}, "entry": "r",
    "nodes": {"r": "r@1", "big": "t@1", "small": "t@1"}})");
  // The router tests n > 1: 5 goes to big, and 0 falls through to the default, small. Both targets
  // share the node t@1.
  dir.Write("nodes/r/1/node.json", R"({"type": "router", "inputs": {"n": {"from": "$.inputs.n"}},
    "config": {"branches": [{"when": {"field": "n", "op": "gt", "value": 1}, "goto": "big"},
                            {"default": true, "goto": "small"}]}})");
  dir.Write("nodes/t/1/node.json", R"({"type": "transform"})");
  const std::string pool = dir.Path() + "/pool.json";
  // The only run in this test uses n=5, so that is the only router output in the pool.
  CommandResult ran =
      RunNorvale({"run", dir.Path(), "--input", "n=5", "--prior-outputs-out", pool}, kNoKeys);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;

  struct Case {
    const char* n;
    bool reused;
    const char* goes_to;
  };
  // With n=5 the fingerprint matches the banked one and the target comes with it. With n=0 nothing
  // matches, but the branch is still known, because its condition depends only on an input given
  // on the command line.
  for (const Case& c : {Case{"5", true, "big"}, Case{"0", false, "small"}}) {
    SCOPED_TRACE(c.n);
    CommandResult r = RunNorvale({"plan", dir.Path(), "--input", std::string("n=") + c.n,
                                  "--prior-outputs", pool, "--format", "json"},
                                 kNoKeys);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Result<Object> plan = json::ParseObject(r.out);
    ASSERT_TRUE(plan.has_value()) << r.out;
    const Object& route = plan->Find("nodes")->AsArray()[0].AsObject();
    EXPECT_EQ(route.Find("reused")->AsBool(), c.reused);
    EXPECT_EQ(route.Find("goes_to")->AsString(), c.goes_to);
    // With the branch settled, the plan lists the router and its target only; the other branch is
    // left out.
    EXPECT_EQ(StepIds(*plan), (std::vector<std::string>{"r", c.goes_to}));
  }
}

TEST(PlanCommandTest, PricesTheBoundsWithThePriceFile) {
  // A dollar per input token and nothing for output: the bound in dollars
  // is the router's input token bound.
  TempDir dir;
  // Prices are per million tokens, so 1000000 means one dollar a token: a bound of 250 tokens
  // would cost 250 * 1000000 / 1000000 = 250 dollars.
  const std::string prices =
      dir.Write("prices.json", R"({"models": {"gpt-4o-mini": {"input": 1000000, "output": 0}}})");
  // Stopping at route keeps later nodes out of the totals, so one model's price is enough.
  CommandResult r = RunNorvale({"plan", kBundle, "--input", "score=0.2", "--to", "route",
                                "--prices", prices, "--format", "json"},
                               kNoKeys);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Result<Object> plan = json::ParseObject(r.out);
  ASSERT_TRUE(plan.has_value()) << r.out;
  const double tokens = plan->Find("max_input_tokens")->AsNumber();
  // Without this, a plan that counted no tokens would pass the next check as 0 == 0.
  EXPECT_GT(tokens, 0);
  EXPECT_EQ(plan->Find("max_cost_usd")->AsNumber(), tokens);
}

TEST(PlanCommandTest, PricesTheReadmeExample) {
  // Tool loops and prompts over model answers: no input token bound, yet a
  // priced estimate, and a bound since every count is known.
  const std::string travel = std::string(testing::TestDataDir()) + "/../examples/travel";
  // Shared by the table run and the JSON runs below, which add their flags to a copy.
  const std::vector<std::string> plan = {"plan", travel, "--inputs-file", travel + "/inputs.json"};
  CommandResult table = RunNorvale(plan, kNoKeys);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.find("cost unknown"), std::string::npos) << table.out;
  // The leading newline requires the estimate to start a line of its own, not to appear in the
  // middle of another.
  EXPECT_NE(table.out.find("\nestimated cost: $"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("at most unbounded"), std::string::npos) << table.out;

  struct Case {
    const char* tool_tokens;  // nullptr: the default
    const char* assumption;
  };
  // Filled in by the first case and compared in the second, so the default case has to stay first
  // in the list.
  double estimate_at_default = 0;
  for (const Case& c :
       {Case{nullptr, "a tool result is 1000 tokens (--assume-tool-tokens, default 1000)"},
        Case{"0", "a tool result is 0 tokens (--assume-tool-tokens, default 1000)"}}) {
    SCOPED_TRACE(c.assumption);
    std::vector<std::string> args = plan;
    args.insert(args.end(), {"--format", "json"});
    // A null count leaves the flag out altogether, which tests the built-in default and not an
    // explicit 1000.
    if (c.tool_tokens != nullptr) args.insert(args.end(), {"--assume-tool-tokens", c.tool_tokens});
    CommandResult r = RunNorvale(args, kNoKeys);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Result<Object> out = json::ParseObject(r.out);
    ASSERT_TRUE(out.has_value()) << r.out;
    // Null means that no bound exists, which is different from a bound of zero.
    EXPECT_TRUE(out->Find("max_input_tokens")->IsNull());
    // The total exceeds the output bound, so it counts some input tokens even though input has no
    // bound of its own.
    EXPECT_GT(out->Find("max_tokens")->AsNumber(), out->Find("max_output_tokens")->AsNumber());
    const Object& cost = out->Find("cost_usd")->AsObject();
    const double estimate = cost.Find("estimate")->AsNumber();
    EXPECT_GT(estimate, 0);
    // The summary's schema repair is in the bound only.
    EXPECT_GT(cost.Find("at_most")->AsNumber(), estimate);
    bool stated = false;
    for (const Value& a : cost.Find("assumptions")->AsArray()) {
      // The assumption may stand anywhere in the list, but its text must match exactly, including
      // the default, which is still quoted when the flag overrides it.
      stated = stated || a.AsString() == c.assumption;
    }
    EXPECT_TRUE(stated) << r.out;
    if (c.tool_tokens == nullptr) {
      estimate_at_default = estimate;
    } else {
      // Pricing tool results at 0 tokens must lower the estimate strictly, so the example has to
      // keep at least one tool result that feeds a model call.
      EXPECT_LT(estimate, estimate_at_default);
    }
  }
}

TEST(PlanCommandTest, RefusesWhatRunRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The token counts sit just outside each end of the accepted range: -1 is one below 0, and
  // 1000000001 one above the maximum. "-1" is also read as the flag's value, not as another flag.
  // The cases that end in a bare flag check that a missing value is reported by that flag's name.
  const Case cases[] = {
      {{"plan", kBundle, "--format", "yaml"},
       "error parsing flags: --format \"yaml\": want table or json\n"},
      {{"plan", kBundle, "--format"}, "error parsing flags: --format requires table or json\n"},
      {{"plan", kBundle, "--assume-tool-tokens"},
       "error parsing flags: --assume-tool-tokens requires a number of tokens\n"},
      {{"plan", kBundle, "--assume-tool-tokens", "-1"},
       "error parsing flags: --assume-tool-tokens \"-1\": want a whole number from 0 to "
       "1000000000\n"},
      {{"plan", kBundle, "--assume-tool-tokens", "1000000001"},
       "error parsing flags: --assume-tool-tokens \"1000000001\": want a whole number from 0 to "
       "1000000000\n"},
      {{"plan", kBundle, "--bogus", "x"}, "error parsing flags: unexpected argument \"--bogus\"\n"},
      {{"plan", kBundle, "--from", "nope"},
       "error: --from \"nope\": node not found in flow \"main@1\"\n"},
      {{"plan", kBundle, "--advisory", "docs"},
       "error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n"},
      {{"plan", kBundle, "--seed", "/nonexistent/seed.json"},
       "error reading seed file: open /nonexistent/seed.json: no such file or directory\n"},
      {{"plan"}, "usage: norvale plan <bundle-path> [run flags] [--format table|json]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CommandResult r = RunNorvale(c.args, kNoKeys);
    EXPECT_EQ(r.exit_code, 1);
    // A refused plan prints nothing on standard output, so a script reading the JSON never
    // receives part of one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace norvale
