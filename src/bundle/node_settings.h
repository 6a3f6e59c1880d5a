// Node settings: the typed form of a node's `config` for each node type, its
// parsed `on_error` policy, the prompt files it renders, and the digests of
// its folder that node fingerprints hash. Load builds them once per node; a
// setting that does not parse leaves the error an executor reports when the
// node runs, so loading never fails on one. Read-only after Load.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/value.h"
#include "schema/schema.h"

namespace norvale::bundle {

struct Node;
struct Bundle;

// ---- on_error ----

enum class OnErrorKind { kFail, kSkip, kRetry };

struct OnErrorPolicy {
  OnErrorKind kind = OnErrorKind::kFail;
  int64_t retries = 0;  // N of "retry:N"
};

// "" and "fail" fail, "skip" skips, "retry:N" (N a positive decimal, optional
// sign) retries. Matching is exact: no trimming, no case folding.
Result<OnErrorPolicy> ParseOnError(std::string_view text);

// ---- prompt ----

// Token limit of a prompt node without "max_tokens".
inline constexpr int64_t kDefaultPromptMaxTokens = 16000;
// Iteration limit of a tool loop without "max_tool_iterations".
inline constexpr int64_t kDefaultMaxToolIterations = 10;

// One element of a multi-turn message's "content" array.
struct ContentItem {
  std::string type;       // "text", "image" or "image_sequence"
  std::string value;      // "text": template
  std::string input;      // "image", "image_sequence": the input holding the file(s)
  std::string label;      // "image_sequence": template placed before each image
  std::string image_key;  // "image_sequence" over objects: the key of the path
};

// One message of config "messages".
struct PromptTurn {
  std::string role;  // "user" or "assistant", lower-cased as the request sends it
  // A string (or null) content is one template; otherwise `items`.
  bool is_text = false;
  std::string text;
  std::vector<ContentItem> items;
};

// A node's output_schema as the prompt node uses it.
struct OutputSchema {
  // Compact JSON: the top-level keys in byte order, each value the file's
  // raw JSON without its insignificant white space (inner members in the
  // order written); "" when the node has no schema.
  std::string json;
  // Whether the schema's "properties" is an object without a member named
  // "properties" of its own: an answer that echoes the schema's shape by
  // wrapping its fields in "properties" is then unwrapped.
  bool unwrap_echo = false;
  // The JSON Schema the output object is checked against, parsed once here,
  // or why it cannot be; absent when the node has no schema.
  std::optional<Result<schema::Schema>> check;
};

// The OutputSchema of a node's raw output_schema members (a RawMap).
OutputSchema ParseOutputSchema(const std::map<std::string, std::string, std::less<>>& schema);

struct PromptSettings {
  std::string model;
  int64_t max_tokens = kDefaultPromptMaxTokens;
  // The system template: config "system", else the node's system.prompt,
  // else "".
  std::string system;
  // Config "messages" when present (null gives no messages); the
  // conversation is then these turns and `user` is unused.
  std::optional<std::vector<PromptTurn>> messages;
  // The user template: config "user", else the node's user.prompt; never
  // empty when `messages` is absent.
  std::string user;
  std::optional<double> temperature;
  std::optional<int64_t> thinking_budget;
  std::optional<std::string> reasoning_effort;  // "low", "medium" or "high"
  // Config "tools" in order: tool references (name@version) and built-in
  // tools ("provider:name", each one of kBuiltinTools and of the model's
  // provider).
  std::vector<std::string> tools;
  // 0 when the config has no "tools"; else "max_tool_iterations" or
  // kDefaultMaxToolIterations.
  int64_t max_tool_iterations = 0;
  OutputSchema output_schema;
};

// ---- router ----

// A test on one key of the router's resolved inputs.
struct RouterCondition {
  std::string field;  // a plain input name, not a path
  std::string op;     // one of kRouterOperators
  // The operand's JSON text exactly as written in the node file; empty when
  // the key is absent, which differs from the text null.
  std::string value;
};

struct RouterBranch {
  std::optional<RouterCondition> when;  // absent for a default branch
  bool is_default = false;
  std::string goto_target;  // a node of the same flow, never empty
};

// Token limit of a classification without "max_tokens".
inline constexpr int64_t kDecisionMaxTokens = 8192;

// The router's "decide_with" classification.
struct DecideWithSettings {
  std::string model;
  std::string prompt;  // as written; "./file" names a file of the node folder
  // The prompt template: the file's content for a "./" prompt, else `prompt`.
  std::string prompt_text;
  std::vector<std::string> choices;  // never empty
  int64_t max_tokens = 0;            // 0: kDecisionMaxTokens
  std::optional<int64_t> thinking_budget;
  std::optional<std::string> reasoning_effort;
};

struct RouterSettings {
  std::vector<RouterBranch> branches;
  std::optional<DecideWithSettings> decide_with;
};

// The router's operators.
inline constexpr std::array<std::string_view, 15> kRouterOperators = {
    "eq",     "ne",        "gt",        "gte",       "lt",         "lte",       "contains",  "in",
    "exists", "length_eq", "length_ne", "length_gt", "length_gte", "length_lt", "length_lte"};

// Parses the router's "decide_with" config, whose JSON text is `raw`, and
// loads its "./" prompt file from `node_dir`. Fails with the classification's
// own messages ("invalid decide_with config: ...", "decide_with.model is
// required", "reading prompt file ...").
Result<DecideWithSettings> ParseDecideWith(std::string_view raw, const std::string& node_dir);

// ---- map, loop, parallel, subflow, tool_call ----

struct MapSettings {
  std::string over;     // a path expression
  std::string as;       // the iteration variable
  std::string do_node;  // a node of the same flow
  std::optional<int64_t> concurrency;
};

// Items a loop runs without "max_iterations".
inline constexpr int64_t kDefaultLoopMaxIterations = 1000;

struct LoopSettings {
  std::string over;
  std::string as;
  std::string do_node;
  std::string append_from;                             // empty: the queue never grows
  std::string accumulate;                              // empty: "items"
  int64_t max_iterations = kDefaultLoopMaxIterations;  // at least 1
  // Tested on the do node's output after each item: the loop ends as soon
  // as it holds, and until it does, the do node's latest output is the next
  // item once the queue is empty.
  std::optional<RouterCondition> until;
};

struct ParallelSettings {
  // branch name -> node of the same flow, in ascending branch name order.
  std::vector<std::pair<std::string, std::string>> branches;
};

struct SubflowSettings {
  std::string flow;  // name@version of a flow of the bundle
};

// One entry of a tool_call node's "args", in ascending name order.
struct ToolArg {
  std::string name;
  // A string (or null) argument is a template rendered against the inputs,
  // held in `value` as a string; any other value is passed as it is.
  bool is_template = false;
  Value value;
};

struct ToolCallSettings {
  std::string tool;  // name@version
  std::vector<ToolArg> args;
};

// ---- transform ----

// One entry of a transform node's "output", in ascending name order: what
// a path names, a fixed value, or a template filled from the node's inputs.
struct TransformField {
  enum class Source { kFrom, kValue, kTemplate };
  std::string name;
  Source source = Source::kValue;
  std::string text;  // the path (kFrom) or the template (kTemplate)
  Value value;       // kValue
};

struct TransformSettings {
  std::vector<TransformField> output;  // empty: the output is {}
};

using NodeSettings =
    std::variant<PromptSettings, RouterSettings, MapSettings, LoopSettings, ParallelSettings,
                 SubflowSettings, ToolCallSettings, TransformSettings>;

// The settings a node's executor runs with: `settings`' T, or the stored
// parse error. A T of another type fails too (never for a node whose
// settings were parsed for its own type).
template <class T>
Result<const T*> SettingsAs(const Result<NodeSettings>& settings) {
  if (!settings) return std::unexpected(settings.error());
  const T* typed = std::get_if<T>(&*settings);
  if (typed == nullptr) return std::unexpected(Error::New("node settings of another node type"));
  return typed;
}

// ---- fingerprint digests ----

// What a node fingerprint hashes of the node folder: SHA-256 (lower-case
// hex) of node.json and of every other entry directly in the folder that is
// not a folder, by name in ascending byte order.
struct NodeDigests {
  std::string node_def;
  std::vector<std::pair<std::string, std::string>> assets;
};

// ---- model providers and built-in tools a bundle may name ----

// The provider part of a model string "provider/model"; a bare model name
// goes to kDefaultModelProvider.
inline constexpr std::string_view kDefaultModelProvider = "anthropic";
inline constexpr std::array<std::string_view, 3> kModelProviders = {"anthropic", "openai",
                                                                    "gemini"};
// The provider-managed tools prompt nodes may enable.
inline constexpr std::array<std::string_view, 7> kBuiltinTools = {
    "anthropic:web_search",  "anthropic:code_execution", "anthropic:bash",
    "anthropic:text_editor", "gemini:code_execution",    "gemini:google_search",
    "gemini:url_context",
};

// ---- building them ----

// The settings of `node` by its Type, reading its prompt files from
// `node_dir` (<bundle>/nodes/<name>/<version>) and looking subflows up in
// `b`. Fails with the error the node's executor reports for the first
// problem, in the order it meets them ("unknown node type \"x\"" for a type
// without an executor). An executor reports it where it reads its first
// setting: after resolving the inputs for prompt and tool_call nodes, after
// the depth check for subflows, before anything else for the others.
Result<NodeSettings> ParseNodeSettings(const Node& node, const std::string& node_dir,
                                       const Bundle& b);

// Every config key the settings of node type `type` read, in no set order;
// nullopt for a type without an executor. A key beyond these is ignored.
std::optional<std::span<const std::string_view>> KnownConfigKeys(std::string_view type);

// Fills the settings, on_error policy and digests of `node` as Load does.
// For nodes built in memory; `b` must already hold the flows.
void PrepareNode(Node& node, const std::string& node_dir, const Bundle& b);

// A node's folder as Load found it: the folder, its entries (as ListDir
// gives them) and the bytes of its node.json, so that preparing the node
// neither lists the folder nor reads node.json a second time.
struct ListedNodeFolder {
  SealedFolder folder;
  std::vector<DirEntry> entries;
  std::string node_json;
};
// PrepareNode for a listed folder, with the same results: a prompt file
// missing from the listing counts as absent without being opened.
void PrepareNode(Node& node, const ListedNodeFolder& listed, const Bundle& b);

// The digests of the node folder `node_dir`. Fails with "hashing node.json:
// <cause>" or "hashing node assets: <cause>".
Result<NodeDigests> HashNodeFolder(const std::string& node_dir);

// SHA-256 (lower-case hex) of the file `name` in `folder`, read in pieces; it
// must be a regular file of at most kNodeAssetLimit inside `folder`.
Result<std::string> HashNodeFile(const SealedFolder& folder, std::string_view name);

}  // namespace norvale::bundle
