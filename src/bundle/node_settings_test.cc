/*
 * Loads small bundles written to temporary folders and checks what the loader left on their single
 * node: typed settings or the stored error, the on_error policy, and the folder digests. LoadNode
 * writes the manifest, two flows and node.json around a config given as JSON text, then runs the
 * real Load, so the parsing is mostly tested through loading and not by direct calls. ExpectErrors
 * and ExpectSettings run tables of cases through it, one new bundle per case, and compare error
 * messages word for word. The last tests compare the stored digests and their errors with what the
 * runstate fingerprint functions compute from the same folder.
 */
#include "bundle/node_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bundle/bundle.h"
#include "json/json.h"
#include "runstate/fingerprint.h"
#include "testing/temp_dir.h"

namespace norvale::bundle {
namespace {

using norvale::testing::TempDir;
using Files = std::map<std::string, std::string>;

// Must agree with the reference "n@1" in the flows that LoadNode writes and in the FindNode calls:
// the name is n and the version is 1, as in nodes/<name>/<version>.
constexpr std::string_view kNodeDir = "nodes/n/1";

// Replaces every "{node}" in `s` with `node_dir`.
std::string Expand(std::string s, const std::string& node_dir) {
  // The search resumes after the inserted path, so a path that itself contained "{node}" would be
  // left alone and could not make the loop run forever. The 6 in the replace call is the length of
  // "{node}".
  for (size_t at = s.find("{node}"); at != std::string::npos; at = s.find("{node}", at)) {
    s.replace(at, 6, node_dir);
    at += node_dir.size();
  }
  return s;
}

// A bundle whose flow main@1 (and sub@2, for subflows) runs node n@1 of
// type `type` with the config object `config`, with `files` added to the
// node's folder (a value of "/" makes a folder).
Bundle LoadNode(const TempDir& dir, std::string_view type, std::string_view config,
                const Files& files = {}, std::string_view on_error = "") {
  // Both flows run the same n@1, so one node.json serves them whatever its type. That sub exists
  // at version 2 and no other gives the subflow cases three outcomes: "sub@2" is found, "sub@1"
  // has the right name but no such version, and "other@1" has no flow at all.
  dir.Write("manifest.json", R"({"name": "t", "entry": "main@1"})");
  dir.Write("flows/main/1/flow.json", R"({"entry": "n", "nodes": {"n": "n@1"}})");
  dir.Write("flows/sub/2/flow.json", R"({"entry": "n", "nodes": {"n": "n@1"}})");
  // The three arguments are pasted in as raw text. `config` must therefore be valid JSON, and
  // `type` and `on_error` must need no escaping. Pasting also keeps details that building the JSON
  // from values would lose, such as the number 0.50 or a key given twice. The on_error key is
  // written even when the argument is empty.
  std::string node = R"({"type": ")" + std::string(type) + R"(", "config": )" +
                     std::string(config) + R"(, "on_error": ")" + std::string(on_error) + R"("})";
  dir.Write(std::string(kNodeDir) + "/node.json", node);
  // Files is a sorted map, so a folder entry such as "sub" is made before "sub/ignored.txt" is
  // written into it.
  for (const auto& [name, content] : files) {
    const std::string rel = std::string(kNodeDir) + "/" + name;
    if (content == "/") {
      dir.MakeDir(rel);
    } else {
      dir.Write(rel, content);
    }
  }
  Result<Bundle> b = Load(dir.Path());
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function must
  // return a Bundle. After a failed load the caller gets an empty one, which is why callers check
  // the node they look up before they use it.
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *std::move(b) : Bundle();
}

// A config that does not parse: the executor's message, exactly.
struct BadCase {
  // JSON text of the whole config object, pasted into node.json unchanged; it also labels the case
  // in failure output.
  std::string config;
  std::string error;  // "{node}" stands for the node folder
  // The default lets a case that needs no extra files leave out its third initializer.
  Files files = {};
};

// Each case has its own folder and bundle, so a prompt file of one case cannot stand in for a
// setting missing in the next. A failed ASSERT returns from this function only: the remaining
// cases of the table are skipped, but the calling test goes on. A wrong message is reported by
// EXPECT and the loop continues.
void ExpectErrors(std::string_view type, const std::vector<BadCase>& cases) {
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    Bundle b = LoadNode(dir, type, c.config, c.files);
    const Node* node = b.FindNode("n@1");
    ASSERT_NE(node, nullptr);
    ASSERT_FALSE(node->settings) << "parsed";
    // The expected text is expanded here and not in the table because the folder's path is known
    // only once the case's TempDir exists.
    EXPECT_EQ(node->settings.error().Message(), Expand(c.error, dir.Path(kNodeDir)));
  }
}

// A config that parses, and what it must parse to.
template <class T>
struct GoodCase {
  std::string config;
  // Runs on the settings after the type check. It returns void, so it may use ASSERT; a failed
  // ASSERT leaves just this check and the next case still runs.
  std::function<void(const T&)> check;
  Files files = {};
};

// T has to be named at the call, since it cannot be deduced from a braced list of cases. It ties
// the node type string to the struct that type must produce.
template <class T>
void ExpectSettings(std::string_view type, const std::vector<GoodCase<T>>& cases) {
  for (const GoodCase<T>& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    Bundle b = LoadNode(dir, type, c.config, c.files);
    const Node* node = b.FindNode("n@1");
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->settings) << node->settings.error().Message();
    // get_if gives null when the variant holds another alternative, so the next check fails if,
    // say, a "map" config were parsed into LoopSettings.
    const T* settings = std::get_if<T>(&*node->settings);
    ASSERT_NE(settings, nullptr);
    c.check(*settings);
  }
}

// Walks from a minimal config to full ones. The main distinction is between an absent key, which
// leaves an optional empty or a default in place, and a key that is present with null, which is
// read as a value.
TEST(PromptSettingsTest, ParsesEverySetting) {
  ExpectSettings<PromptSettings>(
      "prompt",
      {
          {R"({"model": "anthropic/c", "user": "hi {{.x}}"})",
           [](const PromptSettings& s) {
             EXPECT_EQ(s.model, "anthropic/c");
             EXPECT_EQ(s.user, "hi {{.x}}");
             // A missing system template is no error and ends up as "". A missing user template is
             // one, as the bad cases below show.
             EXPECT_EQ(s.system, "");
             EXPECT_EQ(s.max_tokens, kDefaultPromptMaxTokens);
             EXPECT_FALSE(s.messages);
             EXPECT_FALSE(s.temperature);
             EXPECT_FALSE(s.thinking_budget);
             EXPECT_FALSE(s.reasoning_effort);
             EXPECT_TRUE(s.tools.empty());
             // Zero and not kDefaultMaxToolIterations: the default of 10 applies only once the
             // config has a "tools" key.
             EXPECT_EQ(s.max_tool_iterations, 0);
           }},
          {R"({"model": "m", "max_tokens": 5, "temperature": 0.5, "thinking_budget": 0,
               "reasoning_effort": "high", "system": "s", "user": "u"})",
           [](const PromptSettings& s) {
             EXPECT_EQ(s.max_tokens, 5);
             EXPECT_EQ(s.temperature, 0.5);
             // An empty optional never equals a number, so this also proves that the budget is
             // present. An explicit 0 must stay distinct from the absent budget of the first case.
             EXPECT_EQ(s.thinking_budget, 0);
             EXPECT_EQ(s.reasoning_effort, "high");
             EXPECT_EQ(s.system, "s");
           }},
          // JSON null reads as the zero value.
          {R"({"model": "m", "user": "u", "temperature": null, "thinking_budget": null})",
           [](const PromptSettings& s) {
             // The null key counts as present, so the optional holds 0.0. Had the key been left
             // out, it would be empty, as in the first case.
             EXPECT_EQ(s.temperature, 0.0);
             EXPECT_EQ(s.thinking_budget, 0);
           }},
          // The prompt files stand in for absent settings, loaded with the node.
          {R"({"model": "m"})",
           [](const PromptSettings& s) {
             // The file's text is stored as a template, with {{.a}} still in place; nothing is
             // filled in at load.
             EXPECT_EQ(s.system, "SYS {{.a}}");
             EXPECT_EQ(s.user, "USR");
           },
           {{"system.prompt", "SYS {{.a}}"}, {"user.prompt", "USR"}}},
          {R"({"model": "m", "system": "config wins", "user": null, "messages": null})",
           [](const PromptSettings& s) {
             EXPECT_EQ(s.system, "config wins");
             // A null "messages" still counts as given: the optional is set and holds an empty
             // list. That is also why the null user is accepted here, with no user.prompt in the
             // folder, where a config without messages would fail.
             ASSERT_TRUE(s.messages);
             EXPECT_TRUE(s.messages->empty());
           },
           {{"system.prompt", "file"}}},
          // With messages the user prompt is never read: a folder in its
          // place is no error.
          {R"({"model": "m", "messages": [
                 {"role": "User", "content": "a {{.x}}"},
                 {"role": "assistant", "content": null},
                 {"role": "user", "content": [{"type": "text", "value": "v"},
                   {"type": "image_sequence", "input": "pics", "label": "L", "image_key": "p"}]}]})",
           [](const PromptSettings& s) {
             ASSERT_TRUE(s.messages);
             ASSERT_EQ(s.messages->size(), 3u);
             const PromptTurn& first = (*s.messages)[0];
             // Written as "User" in the config; roles are matched without regard to case and
             // stored in lower case.
             EXPECT_EQ(first.role, "user");
             EXPECT_TRUE(first.is_text);
             EXPECT_EQ(first.text, "a {{.x}}");
             // Null content becomes a text turn with an empty template. Leaving the content key
             // out is an error instead, so the two must not be merged.
             EXPECT_TRUE((*s.messages)[1].is_text);
             EXPECT_EQ((*s.messages)[1].text, "");
             const PromptTurn& third = (*s.messages)[2];
             // An array makes a turn of items, and their order is kept: index 0 is the text and
             // index 1 the image sequence.
             EXPECT_FALSE(third.is_text);
             ASSERT_EQ(third.items.size(), 2u);
             EXPECT_EQ(third.items[0].type, "text");
             EXPECT_EQ(third.items[0].value, "v");
             EXPECT_EQ(third.items[1].input, "pics");
             EXPECT_EQ(third.items[1].label, "L");
             EXPECT_EQ(third.items[1].image_key, "p");
           },
           {{"user.prompt", "/"}}},
          {R"({"model": "anthropic/c", "user": "u",
               "tools": ["search@1", "anthropic:web_search", null]})",
           [](const PromptSettings& s) {
             // A null element is read as "" and keeps its place in the list instead of being
             // dropped. The built-in tool passes because its provider part, anthropic, matches
             // that of the model "anthropic/c". The extra parentheses keep the commas inside the
             // braces from splitting the macro's arguments.
             EXPECT_EQ(s.tools, (std::vector<std::string>{"search@1", "anthropic:web_search", ""}));
             EXPECT_EQ(s.max_tool_iterations, kDefaultMaxToolIterations);
           }},
          {R"({"model": "gemini/g", "user": "u", "tools": ["gemini:url_context"],
               "max_tool_iterations": 3})",
           [](const PromptSettings& s) { EXPECT_EQ(s.max_tool_iterations, 3); }},
          // Without tools the iteration limit is not read at all.
          {R"({"model": "m", "user": "u", "max_tool_iterations": "x"})",
           [](const PromptSettings& s) { EXPECT_EQ(s.max_tool_iterations, 0); }},
      });
}

// Each message is compared in full, prefix included, so changing a word in the parser fails here.
// The table also fixes the order of the checks. The last config has a negative max_tokens, a
// temperature of the wrong type and no user prompt, yet just max_tokens is reported. A reordered
// parser would still reject that config, but with another message.
TEST(PromptSettingsTest, KeepsTheExecutorsErrorForEachBadSetting) {
  // Some rows differ in one detail from a config that parses. An empty user string and an empty
  // user.prompt file both count as no prompt. An empty "tools" array still counts as present, so
  // an iteration limit of 0 is read and rejected. A null reasoning_effort reads as "", which is
  // not one of the three levels, while a null temperature is accepted as 0. "anthropic:nope" with
  // the model "m" is reported as unknown, so the name is checked before its provider is matched
  // with the model's.
  ExpectErrors(
      "prompt",
      {
          {R"({})", R"(prompt node: config missing required field "model")"},
          {R"({"model": 3})",
           R"(prompt node: config field "model" must be a string: cannot decode number 3 as string)"},
          {R"({"model": "m", "user": "u", "max_tokens": "x"})",
           R"(prompt node: max_tokens: config field "max_tokens" must be an integer: cannot decode string as integer)"},
          {R"({"model": "m", "user": "u", "max_tokens": 1.5})",
           R"(prompt node: max_tokens: config field "max_tokens" must be an integer: cannot decode number 1.5 as integer)"},
          {R"({"model": "m", "user": "u", "max_tokens": 0})",
           "prompt node: config.max_tokens must be a positive integer, got 0"},
          {R"({"model": "m", "user": "u", "system": 1})",
           "prompt node: system: config.system must be a string: cannot decode number 1 as string"},
          {R"({"model": "m", "user": "u"})",
           "prompt node: system: reading system.prompt: read {node}/system.prompt: is a directory",
           {{"system.prompt", "/"}}},
          {R"({"model": "m"})", "prompt node: prompt node needs config.user or user.prompt"},
          {R"({"model": "m", "user": ""})",
           "prompt node: prompt node needs config.user or user.prompt"},
          {R"({"model": "m"})",
           "prompt node: prompt node needs config.user or user.prompt",
           {{"user.prompt", ""}}},
          {R"({"model": "m", "user": ["u"]})",
           "prompt node: user: config.user must be a string: cannot decode array as string"},
          {R"({"model": "m"})",
           "prompt node: user: reading user.prompt: read {node}/user.prompt: is a directory",
           {{"user.prompt", "/"}}},
          {R"({"model": "m", "messages": {}})",
           "prompt node: config.messages must be an array of {role, content}: cannot decode "
           "object as array"},
          {R"({"model": "m", "messages": [1]})",
           "prompt node: config.messages must be an array of {role, content}: cannot decode "
           "number 1 as object"},
          {R"({"model": "m", "messages": [{"role": 2}]})",
           "prompt node: config.messages must be an array of {role, content}: field \"role\": "
           "cannot decode number as string"},
          {R"({"model": "m", "messages": [{"role": "user", "content": "a"},
                                          {"role": "System", "content": "b"}]})",
           R"(prompt node: messages[1]: unknown role "System")"},
          {R"({"model": "m", "messages": [{"role": "user"}]})",
           "prompt node: messages[0]: content must be a string or an array of content items: "
           "content is missing"},
          {R"({"model": "m", "messages": [{"role": "user", "content": 7}]})",
           "prompt node: messages[0]: content must be a string or an array of content items: "
           "cannot decode number 7 as array"},
          {R"({"model": "m", "messages": [{"role": "user",
                                           "content": [{"type": "text"}, {"type": "video"}]}]})",
           R"(prompt node: messages[0]: content[1]: unknown type "video" (want "text", "image", or "image_sequence"))"},
          {R"({"model": "m", "user": "u", "temperature": "hot"})",
           "prompt node: config.temperature must be a number: cannot decode string as number"},
          {R"({"model": "m", "user": "u", "thinking_budget": -1})",
           "prompt node: config.thinking_budget must be >= 0, got -1"},
          {R"({"model": "m", "user": "u", "thinking_budget": true})",
           R"(prompt node: thinking_budget: config field "thinking_budget" must be an integer: cannot decode boolean as integer)"},
          {R"({"model": "m", "user": "u", "reasoning_effort": "max"})",
           R"(prompt node: config.reasoning_effort must be "low", "medium", or "high", got "max")"},
          {R"({"model": "m", "user": "u", "reasoning_effort": null})",
           R"(prompt node: config.reasoning_effort must be "low", "medium", or "high", got "")"},
          {R"({"model": "m", "user": "u", "reasoning_effort": 1})",
           "prompt node: config.reasoning_effort must be a string: cannot decode number 1 as "
           "string"},
          {R"({"model": "m", "user": "u", "tools": "x"})",
           "prompt node: config.tools must be an array of strings: cannot decode string as array"},
          {R"({"model": "m", "user": "u", "tools": ["a@1", 1]})",
           "prompt node: config.tools must be an array of strings: cannot decode number 1 as "
           "string"},
          {R"({"model": "m", "user": "u", "tools": [], "max_tool_iterations": 0})",
           "prompt node: config.max_tool_iterations must be a positive integer, got 0"},
          {R"({"model": "m", "user": "u", "tools": [], "max_tool_iterations": "a"})",
           "prompt node: config.max_tool_iterations must be an integer: cannot decode string as "
           "integer"},
          {R"({"model": "openai/o", "user": "u", "tools": ["openai:web_search"]})",
           R"(prompt node: tool "openai:web_search": OpenAI does not support provider-managed built-in tools in the Chat Completions API)"},
          {R"({"model": "m", "user": "u", "tools": ["anthropic:nope"]})",
           R"(prompt node: tool "anthropic:nope": unknown built-in tool (known: anthropic:web_search, anthropic:code_execution, anthropic:bash, anthropic:text_editor, gemini:code_execution, gemini:google_search, gemini:url_context))"},
          {R"({"model": "anthropic/c", "user": "u", "tools": ["gemini:google_search"]})",
           "prompt node: gemini:google_search is a gemini built-in tool but model is anthropic/c"},
          // A bare model name has no provider part to match.
          {R"({"model": "claude", "user": "u", "tools": ["anthropic:bash"]})",
           "prompt node: anthropic:bash is a anthropic built-in tool but model is claude"},
          // The first problem in the executor's order wins.
          {R"({"model": "m", "max_tokens": -1, "temperature": "x"})",
           "prompt node: config.max_tokens must be a positive integer, got -1"},
      });
}

// Covers branches alone, null branches, an inline classification prompt and one read from a file.
// The "branches" key is given in each config, since a router without it is rejected even when it
// has decide_with.
TEST(RouterSettingsTest, ParsesBranchesAndDecideWith) {
  ExpectSettings<RouterSettings>(
      "router",
      {
          {R"({"branches": [{"when": {"field": "s", "op": "gt", "value": 0.50}, "goto": "a"},
                            {"when": {"field": "s", "op": "exists"}, "goto": "b"},
                            {"default": true, "goto": "c"}]})",
           [](const RouterSettings& s) {
             ASSERT_EQ(s.branches.size(), 3u);
             ASSERT_TRUE(s.branches[0].when);
             EXPECT_EQ(s.branches[0].when->field, "s");
             EXPECT_EQ(s.branches[0].when->op, "gt");
             // The operand is kept as JSON text; turned into a number and back, 0.50 would lose
             // its last zero.
             EXPECT_EQ(s.branches[0].when->value, "0.50");  // as written
             EXPECT_EQ(s.branches[0].goto_target, "a");
             // The "exists" test was written without a value, and the empty text records that. A
             // value of null would be stored as the text null, so the two can be told apart.
             EXPECT_EQ(s.branches[1].when->value, "");  // absent
             EXPECT_TRUE(s.branches[2].is_default);
             EXPECT_FALSE(s.branches[2].when);
             EXPECT_FALSE(s.decide_with);
           }},
          {R"({"branches": null})",
           [](const RouterSettings& s) { EXPECT_TRUE(s.branches.empty()); }},
          {R"({"branches": [], "decide_with": {"model": "m", "prompt": "Sort {{.x}}",
               "choices": ["a", "b"], "max_tokens": 9, "thinking_budget": 0,
               "reasoning_effort": "low"}})",
           [](const RouterSettings& s) {
             ASSERT_TRUE(s.decide_with);
             EXPECT_EQ(s.decide_with->model, "m");
             EXPECT_EQ(s.decide_with->prompt_text, "Sort {{.x}}");
             EXPECT_EQ(s.decide_with->choices, (std::vector<std::string>{"a", "b"}));
             // An explicit limit is stored as given. Without one the field stays 0, which stands
             // for kDecisionMaxTokens.
             EXPECT_EQ(s.decide_with->max_tokens, 9);
             EXPECT_EQ(s.decide_with->thinking_budget, 0);
             EXPECT_EQ(s.decide_with->reasoning_effort, "low");
           }},
          {R"({"branches": [], "decide_with": {"model": "m", "prompt": "./p/classify.txt",
               "choices": ["a"]}})",
           [](const RouterSettings& s) {
             ASSERT_TRUE(s.decide_with);
             // Both forms are kept: `prompt` holds the reference as written in the config, and
             // `prompt_text` the content of p/classify.txt in the node folder.
             EXPECT_EQ(s.decide_with->prompt, "./p/classify.txt");
             EXPECT_EQ(s.decide_with->prompt_text, "from the file");
             EXPECT_FALSE(s.decide_with->thinking_budget);
           },
           {{"p/classify.txt", "from the file"}}},
      });
}

TEST(RouterSettingsTest, KeepsTheExecutorsErrorForEachBadSetting) {
  // A complete condition, so that the cases using it fail for the reason they name and not because
  // of the condition itself.
  constexpr std::string_view kWhen = R"("when": {"field": "s", "op": "eq", "value": 1})";
  auto branches = [&](std::string body) { return R"({"branches": [)" + body + "]}"; };
  // The branches are valid but empty here, so parsing gets past them and the error comes from
  // decide_with.
  auto decide = [](std::string body) { return R"({"branches": [], "decide_with": )" + body + "}"; };
  // Within a branch the target is checked before the condition: a null branch reads as an object
  // with no fields and is reported for its empty goto, not for its missing when. The index in the
  // message counts from 0, so branch[1] is the second one. A null decide_with likewise reads as
  // empty and fails on the model. Then come prompt and choices: {"model": "m"} lacks both and is
  // reported for the prompt. "./../up.txt" is turned down for its path, although no such file was
  // written.
  ExpectErrors(
      "router",
      {
          {"{}", "router: config missing 'branches'"},
          {R"({"branches": {}})", "router: invalid 'branches': cannot decode object as array"},
          {branches("3"), "router: invalid 'branches': cannot decode number as object"},
          {branches(R"({"when": 3, "goto": "a"})"),
           R"(router: invalid 'branches': field "when": cannot decode number as object)"},
          {branches(R"({"goto": 3})"),
           R"(router: invalid 'branches': field "goto": cannot decode number as string)"},
          {branches("{" + std::string(kWhen) + "}"), "router: branch[0]: goto must not be empty"},
          {branches("null"), "router: branch[0]: goto must not be empty"},
          {branches(R"({"default": true, "goto": "a"}, {"default": true, )" + std::string(kWhen) +
                    R"(, "goto": "b"})"),
           "router: branch[1]: cannot have both default:true and a when condition"},
          {branches(R"({"goto": "a"})"),
           "router: branch[0]: non-default branch must have a when condition"},
          {branches(R"({"when": {"field": "s", "op": "like"}, "goto": "a"})"),
           R"(router: branch[0]: unknown operator "like")"},
          {decide("3"),
           "router: decide_with: invalid decide_with config: cannot decode number as "
           "object"},
          {decide(R"({"model": 1})"),
           "router: decide_with: invalid decide_with config: field \"model\": cannot decode "
           "number as string"},
          {decide("null"), "router: decide_with: decide_with.model is required"},
          {decide(R"({"model": "m"})"), "router: decide_with: decide_with.prompt is required"},
          {decide(R"({"model": "m", "prompt": "p"})"),
           "router: decide_with: decide_with.choices must not be empty"},
          {decide(R"({"model": "m", "prompt": "p", "choices": ["a"], "reasoning_effort": "x"})"),
           R"(router: decide_with: decide_with.reasoning_effort must be "low", "medium", or "high", got "x")"},
          {decide(R"({"model": "m", "prompt": "p", "choices": ["a"], "thinking_budget": -2})"),
           "router: decide_with: decide_with.thinking_budget must be >= 0, got -2"},
          {decide(R"({"model": "m", "prompt": "./../up.txt", "choices": ["a"]})"),
           R"(router: decide_with: decide_with.prompt "./../up.txt": path must stay inside the node folder)"},
          {decide(R"({"model": "m", "prompt": "./missing.txt", "choices": ["a"]})"),
           R"(router: decide_with: reading prompt file "{node}/missing.txt": open {node}/missing.txt: no such file or directory)"},
      });
}

// Map and loop share "over", "as" and "do", but differ in what an absent limit means: a map leaves
// concurrency unset, while a loop takes a fixed default.
TEST(MapLoopSettingsTest, ParsesTheirSettings) {
  ExpectSettings<MapSettings>(
      "map", {
                 {R"({"over": "$.inputs.xs", "as": "x", "do": "d", "concurrency": 4})",
                  [](const MapSettings& s) {
                    EXPECT_EQ(s.over, "$.inputs.xs");
                    EXPECT_EQ(s.as, "x");
                    EXPECT_EQ(s.do_node, "d");
                    EXPECT_EQ(s.concurrency, 4);
                  }},
                 {R"({"over": null, "as": "x", "do": "d"})",
                  [](const MapSettings& s) {
                    // Null satisfies the required key and is stored as an empty string; leaving
                    // "over" out is an error in the next test.
                    EXPECT_EQ(s.over, "");
                    EXPECT_FALSE(s.concurrency);
                  }},
             });
  ExpectSettings<LoopSettings>("loop",
                               {
                                   {R"({"over": "$.inputs.q", "as": "x", "do": "d"})",
                                    [](const LoopSettings& s) {
                                      EXPECT_EQ(s.do_node, "d");
                                      EXPECT_EQ(s.append_from, "");
                                      // The parser does not fill in the name "items"; an empty
                                      // string stands for it, so code that reads this field has to
                                      // apply the default.
                                      EXPECT_EQ(s.accumulate, "");
                                      EXPECT_EQ(s.max_iterations, kDefaultLoopMaxIterations);
                                    }},
                                   {R"({"over": "o", "as": "x", "do": "d", "append_from": "more",
                       "accumulate": "all", "max_iterations": 7})",
                                    [](const LoopSettings& s) {
                                      EXPECT_EQ(s.append_from, "more");
                                      EXPECT_EQ(s.accumulate, "all");
                                      EXPECT_EQ(s.max_iterations, 7);
                                      EXPECT_FALSE(s.until);
                                    }},
                                   {R"({"over": "o", "as": "x", "do": "d",
                       "until": {"field": "score", "op": "gte", "value": 8}})",
                                    [](const LoopSettings& s) {
                                      ASSERT_TRUE(s.until);
                                      EXPECT_EQ(s.until->field, "score");
                                      EXPECT_EQ(s.until->op, "gte");
                                      // The operand is the text 8 and not a number, the same form
                                      // as a router condition's value.
                                      EXPECT_EQ(s.until->value, "8");
                                    }},
                                   {R"({"over": "o", "as": "x", "do": "d", "until": null})",
                                    [](const LoopSettings& s) { EXPECT_FALSE(s.until); }},
                               });
}

// The empty config lacks three required keys and is reported for "over" alone; "as" and "do" each
// get a case in which the keys before them are present.
TEST(MapLoopSettingsTest, KeepTheExecutorsErrorForEachBadSetting) {
  ExpectErrors(
      "map",
      {
          {"{}", R"(map node: config missing required field "over")"},
          {R"({"over": "o", "do": "d"})", R"(map node: config missing required field "as")"},
          {R"({"over": "o", "as": 1, "do": "d"})",
           R"(map node: config field "as" must be a string: cannot decode number 1 as string)"},
          {R"({"over": "o", "as": "x"})", R"(map node: config missing required field "do")"},
          {R"({"over": "o", "as": "x", "do": "d", "concurrency": "x"})",
           R"(map node: config field "concurrency" must be an integer: cannot decode string as integer)"},
      });
  // A null max_iterations is read as 0 and so rejected, while leaving the key out gives 1000. For
  // "until", a value of the wrong shape is reported as "invalid 'until'", and a well-formed object
  // with a bad operator or no field gets the "until:" prefix.
  ExpectErrors(
      "loop",
      {
          {R"({"as": "x", "do": "d"})", R"(loop node: config missing required field "over")"},
          {R"({"over": "o", "as": "x", "do": "d", "append_from": 3})",
           R"(loop node: config field "append_from" must be a string: cannot decode number 3 as string)"},
          {R"({"over": "o", "as": "x", "do": "d", "accumulate": {}})",
           R"(loop node: config field "accumulate" must be a string: cannot decode object as string)"},
          {R"({"over": "o", "as": "x", "do": "d", "max_iterations": 2.5})",
           R"(loop node: config field "max_iterations" must be an integer: cannot decode number 2.5 as integer)"},
          {R"({"over": "o", "as": "x", "do": "d", "max_iterations": 0})",
           "loop node: config.max_iterations must be a positive integer, got 0"},
          {R"({"over": "o", "as": "x", "do": "d", "max_iterations": null})",
           "loop node: config.max_iterations must be a positive integer, got 0"},
          {R"({"over": "o", "as": "x", "do": "d", "until": "done"})",
           "loop node: invalid 'until': cannot decode string as object"},
          {R"({"over": "o", "as": "x", "do": "d", "until": {"field": "s", "op": "like"}})",
           R"(loop node: until: unknown operator "like")"},
          {R"({"over": "o", "as": "x", "do": "d", "until": {"op": "exists"}})",
           "loop node: until: field must not be empty"},
      });
}

TEST(ParallelSubflowToolCallSettingsTest, ParseTheirSettings) {
  ExpectSettings<ParallelSettings>(
      "parallel", {
                      {R"({"branches": {"b": "x", "a": "y", "b": "z", "c": null}})",
                       [](const ParallelSettings& s) {
                         using Branches = std::vector<std::pair<std::string, std::string>>;
                         // The config lists b, a, b, c. The second "b" replaces the first, so it
                         // goes to z and not x, the names come out sorted, and the null target of
                         // c becomes an empty string without an error.
                         EXPECT_EQ(s.branches, (Branches{{"a", "y"}, {"b", "z"}, {"c", ""}}));
                       }},
                  });
  // Parses because LoadNode writes flow sub at version 2; the reference is kept whole, not split
  // into name and version.
  ExpectSettings<SubflowSettings>(
      "subflow",
      {
          {R"({"flow": "sub@2"})", [](const SubflowSettings& s) { EXPECT_EQ(s.flow, "sub@2"); }},
      });
  ExpectSettings<ToolCallSettings>(
      "tool_call",
      {
          {R"({"tool": "t@1", "args": {"q": "{{.x}}", "n": 2, "z": null, "q": "last"}})",
           [](const ToolCallSettings& s) {
             EXPECT_EQ(s.tool, "t@1");
             // Four members are written but "q" appears twice, and the later one wins. The order
             // is by name, so n comes first although q was written first.
             ASSERT_EQ(s.args.size(), 3u);
             EXPECT_EQ(s.args[0].name, "n");
             EXPECT_FALSE(s.args[0].is_template);
             EXPECT_EQ(s.args[0].value.AsNumber(), 2);
             EXPECT_EQ(s.args[1].name, "q");
             // The surviving "q" is the plain text "last". It is still marked as a template,
             // because the mark follows from the value being a string and not from any braces in
             // it.
             EXPECT_TRUE(s.args[1].is_template);
             EXPECT_EQ(s.args[1].value.AsString(), "last");
             EXPECT_EQ(s.args[2].name, "z");
             // A null argument counts as an empty template, so it is held as the string "" and not
             // as a null value.
             EXPECT_TRUE(s.args[2].is_template);
             EXPECT_EQ(s.args[2].value.AsString(), "");
           }},
          {R"({"tool": "t@1"})", [](const ToolCallSettings& s) { EXPECT_TRUE(s.args.empty()); }},
      });
}

// Parallel, subflow and tool_call each have one required key, and the empty config is reported for
// it under the node type's own prefix. When a branch target has the wrong type, the message names
// the branch.
TEST(ParallelSubflowToolCallSettingsTest, KeepTheExecutorsErrorForEachBadSetting) {
  ExpectErrors(
      "parallel",
      {
          {"{}", R"(parallel node: config missing required field "branches")"},
          {R"({"branches": []})",
           "parallel node: config.branches must be an object: cannot decode array as "
           "object"},
          {R"({"branches": {"a": 1}})",
           R"(parallel node: config.branches must be an object: member "a": cannot decode number as string)"},
      });
  // The reference is checked in steps, each with its own message: the name@version form, then the
  // flow's name, then its version.
  ExpectErrors(
      "subflow",
      {
          {"{}", R"(subflow node: config missing required field "flow")"},
          {R"({"flow": 1})",
           R"(subflow node: config field "flow" must be a string: cannot decode number 1 as string)"},
          {R"({"flow": "sub"})",
           R"(subflow node: config.flow "sub": must use name@version format)"},
          {R"({"flow": "other@1"})", R"(subflow node: flow "other@1" not found in bundle)"},
          {R"({"flow": "sub@1"})", R"(subflow node: flow "sub" version "1" not found in bundle)"},
      });
  // Once the tool reference has been read, later messages carry it: the missing tool is reported
  // as "tool_call node:", bad args as "tool_call node "t@1":".
  ExpectErrors(
      "tool_call",
      {
          {"{}", R"(tool_call node: config missing required field "tool")"},
          {R"({"tool": "t@1", "args": []})",
           R"(tool_call node "t@1": config.args must be an object: cannot decode array as object)"},
          {R"({"tool": "t@1", "args": 5})",
           R"(tool_call node "t@1": config.args must be an object: cannot decode number 5 as object)"},
      });
  // A type that no executor handles does not stop the load either; the bundle loads and the
  // message waits in the node's settings.
  ExpectErrors("promt", {{"{}", R"(unknown node type "promt")"}});
}

// Calls the parser directly, with no bundle. The rows cover the exact spellings, the limits of the
// count and near misses that must not be accepted.
TEST(OnErrorTest, ParsesEachPolicy) {
  struct Case {
    std::string text;
    // Compared only when `error` is empty; the failing rows fill this field and `retries` with
    // zero values that nothing reads.
    OnErrorKind kind;
    int64_t retries;
    std::string error;  // empty when it parses
  };
  // The count may have one leading plus sign and may go up to INT64_MAX. A second sign, a space, a
  // decimal point or an empty count gives the retry count message. "Retry:3" gets the unknown
  // policy message instead, because its prefix differs in case and so is not seen as a retry at
  // all.
  const Case cases[] = {
      {"", OnErrorKind::kFail, 0, ""},
      {"fail", OnErrorKind::kFail, 0, ""},
      {"skip", OnErrorKind::kSkip, 0, ""},
      {"retry:3", OnErrorKind::kRetry, 3, ""},
      {"retry:+2", OnErrorKind::kRetry, 2, ""},
      {"retry:9223372036854775807", OnErrorKind::kRetry, INT64_MAX, ""},
      {"retry:0", {}, 0, R"(on_error "retry:0": retry count must be a positive integer)"},
      {"retry:-1", {}, 0, R"(on_error "retry:-1": retry count must be a positive integer)"},
      {"retry:", {}, 0, R"(on_error "retry:": retry count must be a positive integer)"},
      {"retry:x", {}, 0, R"(on_error "retry:x": retry count must be a positive integer)"},
      {"retry:2.0", {}, 0, R"(on_error "retry:2.0": retry count must be a positive integer)"},
      {"retry:++1", {}, 0, R"(on_error "retry:++1": retry count must be a positive integer)"},
      {"retry: 1", {}, 0, R"(on_error "retry: 1": retry count must be a positive integer)"},
      {"Skip", {}, 0, R"(on_error "Skip": unknown policy (want "fail", "skip", or "retry:N"))"},
      {"Retry:3",
       {},
       0,
       R"(on_error "Retry:3": unknown policy (want "fail", "skip", or "retry:N"))"},
      {"skip ", {}, 0, R"(on_error "skip ": unknown policy (want "fail", "skip", or "retry:N"))"},
      {"ignore", {}, 0, R"(on_error "ignore": unknown policy (want "fail", "skip", or "retry:N"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<OnErrorPolicy> p = ParseOnError(c.text);
    // A row with an error text must fail with exactly that text. The `continue` matters, since a
    // failed result has no policy for the checks below to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->retries, c.retries);
  }
}

// Two settings are bad at once, the branches and the on_error text. LoadNode itself expects the
// load to succeed, and the two errors are then stored separately, so one does not hide the other.
TEST(LoadSettingsTest, BadSettingsDoNotFailTheLoad) {
  TempDir dir;
  Bundle b = LoadNode(dir, "router", R"({"branches": 1})", {}, "sometimes");
  const Node* node = b.FindNode("n@1");
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->settings);
  ASSERT_FALSE(node->on_error_policy);
  EXPECT_EQ(node->on_error_policy.error().Message(),
            R"(on_error "sometimes": unknown policy (want "fail", "skip", or "retry:N"))");
  // The raw records stay as they were.
  EXPECT_EQ(node->config.at("branches"), "1");
  EXPECT_EQ(node->on_error, "sometimes");
}

TEST(LoadSettingsTest, PromptFileErrorsKeepTheirTag) {
  TempDir dir;
  Bundle b = LoadNode(dir, "router",
                      R"({"branches": [], "decide_with": {"model": "m", "prompt": "./gone.txt",
                          "choices": ["a"]}})");
  const Node* node = b.FindNode("n@1");
  ASSERT_NE(node, nullptr);
  ASSERT_FALSE(node->settings);
  // Prefixes such as "router: decide_with:" are added to the message as the error is passed up.
  // Its kind has to survive that, so that callers can still ask for kNotFound instead of searching
  // the text.
  EXPECT_TRUE(node->settings.error().Is(kNotFound));
}

// The digests stored at load are what a fingerprint hashes, so a
// fingerprint composed from them equals one computed from the folder.
TEST(NodeDigestsTest, MatchWhatFingerprintsHash) {
  TempDir dir;
  // The bytes of a.bin are given with an explicit length because the first is a zero byte, at
  // which a string built from a plain literal would end. The folder "sub" and the file inside it
  // are there to show that neither adds to the digests.
  Bundle b = LoadNode(dir, "prompt", R"({"model": "m"})",
                      {{"user.prompt", "Hello {{.name}}"},
                       {"a.bin", std::string("\0\1\2", 3)},
                       {"sub", "/"},
                       {"sub/ignored.txt", "x"}});
  const Node* node = b.FindNode("n@1");
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->digests) << node->digests.error().Message();

  const std::string node_dir = dir.Path(kNodeDir);
  Result<SealedFolder> folder = SealFolder(node_dir);
  ASSERT_TRUE(folder);
  // node.json is hashed on its own and compared with node_def; it does not appear again among the
  // assets.
  Result<std::string> def = runstate::HashFile(*folder, "node.json");
  ASSERT_TRUE(def);
  EXPECT_EQ(node->digests->node_def, *def);
  Result<Object> assets = runstate::HashNodeAssets(node_dir);
  ASSERT_TRUE(assets);
  std::vector<std::pair<std::string, std::string>> want;
  // The assets are copied into a vector of pairs, the form the digests use, so the comparison
  // covers the order of the names as well as the hashes.
  for (const auto& [name, hash] : *assets) want.emplace_back(name, hash.AsString());
  EXPECT_EQ(node->digests->assets, want);
  ASSERT_EQ(want.size(), 2u);  // a.bin and user.prompt; the folder is left out
  EXPECT_EQ(want[0].first, "a.bin");

  // The whole record, composed from the digests, hashes to the fingerprint.
  Object stored_assets;
  // Builds the object of name to hash that the record holds under "assets", so that the two can be
  // compared as values.
  for (const auto& [name, hash] : node->digests->assets)
    stored_assets.Set(name, Value::String(hash));
  // The record is JSON text, so it is parsed back and its fields are looked up by key; the check
  // then does not depend on where they stand in the text.
  Result<std::string> record = runstate::CanonicalRecord("n@1", node_dir, Object(), {}, *node);
  ASSERT_TRUE(record);
  Result<Value> parsed = json::Parse(*record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->AsObject().Find("node_def")->AsString(), node->digests->node_def);
  EXPECT_EQ(*parsed->AsObject().Find("assets"), Value::FromObject(stored_assets));
}

// A link in the node folder that points to a file outside it must make the hashing fail, both at
// load and in the fingerprint, with the same cause. The target exists throughout the test, so the
// failure is not that of a dangling link.
TEST(NodeDigestsTest, KeepTheFingerprintsReadError) {
  TempDir outside;
  outside.Write("secret.txt", "s");
  TempDir dir;
  // This load comes first because it is what writes the node folder; the link can be added only
  // after that, and it takes a second load to see it.
  Bundle b = LoadNode(dir, "prompt", R"({"model": "m", "user": "u"})");
  const std::string node_dir = dir.Path(kNodeDir);
  ASSERT_EQ(::symlink(outside.Path("secret.txt").c_str(), (node_dir + "/link.txt").c_str()), 0);
  Result<Bundle> reloaded = Load(dir.Path());
  // The link does not fail the load. As with bad settings, the error is kept on the node, here in
  // `digests`.
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  const Node* node = reloaded->FindNode("n@1");
  ASSERT_NE(node, nullptr);
  ASSERT_FALSE(node->digests);
  Result<std::string> fp = runstate::Fingerprint("n@1", node_dir, Object(), {}, *node);
  ASSERT_FALSE(fp);
  // The fingerprint adds its own prefix to the stored error and changes nothing else, so a user
  // sees the same cause whether it was met at load or when the fingerprint was computed.
  EXPECT_EQ("fingerprint n@1: " + node->digests.error().Message(), fp.error().Message());
}

}  // namespace
}  // namespace norvale::bundle
