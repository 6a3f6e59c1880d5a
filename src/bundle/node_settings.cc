// Parsing of node settings. Every check runs in the order the node's
// executor makes it and fails with the executor's message, so a node whose
// settings do not parse fails at run time exactly as it always has.
#include "bundle/node_settings.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <span>
#include <utility>

#include "base/crypto.h"
#include "base/quote.h"
#include "bundle/bundle.h"
#include "json/json.h"
#include "schema/output_schema.h"

namespace norvale::bundle {
namespace {

using JsonNode = json::Node;
using Kind = JsonNode::Kind;

// Turns a node's raw config, a map from key to unparsed JSON text, into one typed settings struct
// per node type, and computes the SHA-256 digests of the node's files. Small readers decode one
// value each, the per-type parsers call them in a fixed order, and SettingsOf picks the parser by
// the node's type. Errors travel up as Result values, each level adding its prefix to the message.
// PrepareNode ties it together by storing settings, error policy and digests in the node. A
// NodeDir carries the folder down to the readers, so a folder already listed is not searched again
// for files it lacks.
constexpr std::string_view kNodeJson = "node.json";
// Large enough for the hashing to dominate the read calls.
constexpr size_t kReadChunk = size_t{1} << 20;

// ---- Readers of one raw config value ----

// "cannot decode <kind> as <wanted>"; numbers also show their text.
Error CannotDecode(const JsonNode& node, std::string_view wanted) {
  std::string msg = "cannot decode ";
  msg += json::KindName(node.kind);
  if (node.kind == Kind::kNumber) msg.append(" ").append(node.raw);
  msg.append(" as ").append(wanted);
  return Error::New(std::move(msg));
}

// "cannot decode <kind> as <wanted>" without the number's text.
Error CannotDecodeKind(Kind kind, std::string_view wanted) {
  return Error::New("cannot decode " + std::string(json::KindName(kind)) + " as " +
                    std::string(wanted));
}

// A JSON integer literal (no fraction, no exponent) that fits in 64 bits.
Result<int64_t> DecodeInt64(const JsonNode& node) {
  if (node.kind != Kind::kNumber) return Fail(CannotDecode(node, "integer"));
  int64_t value = 0;
  const char* end = node.raw.data() + node.raw.size();
  auto [ptr, ec] = std::from_chars(node.raw.data(), end, value);
  if (ec != std::errc() || ptr != end) return Fail(CannotDecode(node, "integer"));
  return value;
}

// The raw values were parsed once by the loader, so parsing them again
// cannot fail; a tree that does not parse still reports its error.
Result<JsonNode> Tree(std::string_view raw) { return json::ParseTree(raw); }

// JSON null reads as the kind's zero value.
Result<int64_t> RawInt(std::string_view raw) {
  // A null becomes 0 before any range check, so a caller that demands a positive number refuses
  // null with "got 0" instead of treating the key as absent.
  Result<JsonNode> node = Tree(raw);
  if (!node) return Fail(std::move(node.error()));
  if (node->kind == Kind::kNull) return int64_t{0};
  return DecodeInt64(*node);
}

// Unlike RawInt this takes fractions and exponents, since it uses the number the JSON parser
// already converted. A null gives 0.0, so "temperature": null is stored exactly as an explicit 0
// would be.
Result<double> RawNumber(std::string_view raw) {
  Result<JsonNode> node = Tree(raw);
  if (!node) return Fail(std::move(node.error()));
  if (node->kind == Kind::kNull) return 0.0;
  if (node->kind != Kind::kNumber) return Fail(CannotDecode(*node, "number"));
  return node->number;
}

Result<std::string> RawString(std::string_view raw) {
  Result<JsonNode> node = Tree(raw);
  if (!node) return Fail(std::move(node.error()));
  if (node->kind == Kind::kNull) return std::string();
  if (node->kind != Kind::kString) return Fail(CannotDecode(*node, "string"));
  // The tree is a local that ends here, so its string can be moved out instead of copied.
  return std::move(node->string);
}

// Elements are decoded in order and the first one that is neither string nor null fails the whole
// array. A null element keeps its place as "", so ["a", null] gives two entries.
Result<std::vector<std::string>> RawStringArray(std::string_view raw) {
  Result<JsonNode> node = Tree(raw);
  if (!node) return Fail(std::move(node.error()));
  if (node->kind == Kind::kNull) return std::vector<std::string>();
  if (node->kind != Kind::kArray) return Fail(CannotDecode(*node, "array"));
  std::vector<std::string> out;
  out.reserve(node->elements.size());
  for (JsonNode& e : node->elements) {
    if (e.kind == Kind::kNull) {
      out.emplace_back();
    } else if (e.kind == Kind::kString) {
      out.push_back(std::move(e.string));
    } else {
      return Fail(CannotDecode(e, "string"));
    }
  }
  return out;
}

// ---- Readers of config[key], with the messages of the config accessors ----

Result<std::string> ConfigValueString(std::string_view raw, std::string_view key) {
  // Shared by the required and the optional reader, so a value of the wrong kind gives the same
  // message in both cases. The two differ only in what an absent key means.
  Result<std::string> text = RawString(raw);
  if (!text) return FailWrap("config field " + Quote(key) + " must be a string", text.error());
  return text;
}

// A required string; JSON null gives "".
Result<std::string> ConfigString(const RawMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return Fail("config missing required field " + Quote(key));
  return ConfigValueString(it->second, key);
}

// nullopt when absent, "" for JSON null.
Result<std::optional<std::string>> ConfigOptionalString(const RawMap& config,
                                                        std::string_view key) {
  auto it = config.find(key);
  // Absence is a success without a value, not an error. Callers use value_or to apply a default
  // here, and since null arrives as a present "", the default does not replace it.
  if (it == config.end()) return std::nullopt;
  Result<std::string> text = ConfigValueString(it->second, key);
  if (!text) return Fail(std::move(text.error()));
  return *std::move(text);
}

// nullopt when absent, 0 for JSON null.
Result<std::optional<int64_t>> ConfigInt(const RawMap& config, std::string_view key) {
  auto it = config.find(key);
  // Keeping absent and null apart matters to the callers: value_or supplies a default for an
  // absent key only, while null arrives as 0 and goes through the range checks like a written 0.
  if (it == config.end()) return std::nullopt;
  Result<int64_t> value = RawInt(it->second);
  if (!value) return FailWrap("config field " + Quote(key) + " must be an integer", value.error());
  return *value;
}

// ---- on_error ----

constexpr std::string_view kRetryPrefix = "retry:";

// A signed 64-bit decimal: an optional "+" or "-", then digits only.
bool ParseInt64(std::string_view text, int64_t& out) {
  // std::from_chars does not accept a leading "+", so it is dropped first. After that, "+3" reads
  // as 3, while "+" alone and "++3" are refused by the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: ec catches text without digits and values beyond 64 bits, and the end
  // test catches trailing text, as in "3x", where from_chars succeeds with 3.
  return ec == std::errc() && end == text.data() + text.size();
}

// ---- prompt ----

constexpr std::string_view kPromptPrefix = "prompt node";

// Where a node's files are read from: its folder's path and, when Load has
// listed the folder, what it found there.
struct NodeDir {
  // A reference, not a copy: the string must outlive the NodeDir. That holds here because a
  // NodeDir is built for one call and passed down by reference, never stored in the settings.
  const std::string& path;
  const ListedNodeFolder* listed = nullptr;
};

// The file at `path` whole; it must lie inside the node's folder once links
// are followed.
Result<std::string> ReadNodeFile(const NodeDir& dir, const std::string& path) {
  // With a listing, the read goes through the folder Load already holds; without one, it starts
  // from the path. The same size limit applies either way.
  if (dir.listed != nullptr) return ReadFileWithin(dir.listed->folder, path, kBundleFileLimit);
  return ReadFileWithin(dir.path, path, kBundleFileLimit);
}

// config[key] when present (a JSON string; null reads as ""), else the
// content of `file_name` in `node_dir` ("" when it does not exist).
Result<std::string> ResolveText(const RawMap& config, std::string_view key, const NodeDir& node_dir,
                                std::string_view file_name) {
  // The key's presence decides, not its content: "system": "" or null gives "" and the file is not
  // consulted. The file is only a fallback for an absent key.
  if (auto it = config.find(key); it != config.end()) {
    Result<std::string> text = RawString(it->second);
    if (!text) return FailWrap("config." + std::string(key) + " must be a string", text.error());
    return text;
  }
  // A file the listing did not show is not opened.
  if (node_dir.listed != nullptr &&
      std::ranges::none_of(node_dir.listed->entries,
                           [&](const DirEntry& e) { return e.name == file_name; })) {
    return std::string();
  }
  // Reached when there is no listing or the listing shows the name. The kNotFound test below is
  // therefore still needed, as without a listing this read is what finds out that the file is
  // missing. Other read errors are reported, so an unreadable prompt file does not pass for an
  // empty one.
  Result<std::string> content = ReadNodeFile(node_dir, JoinPath(node_dir.path, file_name));
  if (!content) {
    if (content.error().Is(kNotFound)) return std::string();
    return FailWrap("reading " + std::string(file_name), std::move(content.error()));
  }
  return content;
}

// Works on the letters A to Z only and does not depend on the locale; other bytes, such as those
// of UTF-8 sequences, stay as they are. It lets a role written "User" match "user".
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds the position shown in messages, counting from zero: Index("messages", 0) gives
// "messages[0]".
std::string Index(std::string_view what, size_t i) {
  return std::string(what) + "[" + std::to_string(i) + "]";
}

// Decodes shape only; whether an item's type is a known one is checked by ParseMessages, which can
// name the turn and the item. A null element is kept as a default item so that the positions in
// those messages still match the input.
Result<std::vector<ContentItem>> DecodeContentItems(const JsonNode& content) {
  if (content.kind != Kind::kArray) return Fail(CannotDecode(content, "array"));
  std::vector<ContentItem> items;
  items.reserve(content.elements.size());
  for (const JsonNode& e : content.elements) {
    ContentItem item;
    if (e.kind == Kind::kNull) {
      items.push_back(std::move(item));
      continue;
    }
    if (e.kind != Kind::kObject) return Fail(CannotDecode(e, "object"));
    // Pairs each JSON key with the field it fills. The order of the table decides which field is
    // reported when several are wrong. The pointers lead into `item`, so it may be moved into the
    // list only after this loop.
    for (auto [key, field] : {std::pair{"type", &item.type}, std::pair{"value", &item.value},
                              std::pair{"input", &item.input}, std::pair{"label", &item.label},
                              std::pair{"image_key", &item.image_key}}) {
      if (Result<void> r = json::DecodeString(e, key, *field); !r) return Fail(r.error());
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Config "messages": every element is decoded first, as one document, then
// each turn is checked in order.
Result<std::vector<PromptTurn>> ParseMessages(std::string_view raw) {
  // Used for every shape error, so the caller passes the result on without a prefix of its own.
  // Errors about one turn start with its index instead.
  constexpr std::string_view kShape = "config.messages must be an array of {role, content}";
  Result<JsonNode> tree = Tree(raw);
  if (!tree) return FailWrap(kShape, std::move(tree.error()));
  if (tree->kind == Kind::kNull) return std::vector<PromptTurn>();
  if (tree->kind != Kind::kArray) return FailWrap(kShape, CannotDecode(*tree, "array"));
  // `content` points into `tree`, which must stay alive and unchanged until the second loop has
  // finished.
  struct Turn {
    std::string role;
    const JsonNode* content = nullptr;
  };
  std::vector<Turn> turns;
  turns.reserve(tree->elements.size());
  // Because this pass covers all elements before any role is checked, a shape error wins over an
  // earlier bad role: [{"role": "bot"}, 5] fails on the 5, not on "bot". Merging the two loops
  // would change which error is reported. A null element passes here as a turn with an empty role,
  // which the second loop refuses.
  for (const JsonNode& e : tree->elements) {
    Turn turn;
    if (e.kind == Kind::kObject) {
      if (Result<void> r = json::DecodeString(e, "role", turn.role); !r) {
        return FailWrap(kShape, std::move(r.error()));
      }
      turn.content = e.Field("content");
    } else if (e.kind != Kind::kNull) {
      return FailWrap(kShape, CannotDecode(e, "object"));
    }
    turns.push_back(std::move(turn));
  }

  std::vector<PromptTurn> out;
  out.reserve(turns.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    const std::string at = Index("messages", i);
    PromptTurn t;
    // The stored role is in lower case, so later code can compare it directly, while the error
    // below quotes the role as it was written.
    t.role = AsciiLower(turn.role);
    if (t.role != "user" && t.role != "assistant") {
      return Fail(at + ": unknown role " + Quote(turn.role));
    }
    const JsonNode* content = turn.content;
    // A null content counts as empty text, but an absent one does not: its pointer is null and it
    // fails below with "content is missing". Only a string or null sets is_text; everything else
    // has to decode as an array of items.
    if (content != nullptr && (content->kind == Kind::kString || content->kind == Kind::kNull)) {
      t.is_text = true;
      t.text = content->string;
    } else {
      Result<std::vector<ContentItem>> items =
          content != nullptr ? DecodeContentItems(*content)
                             : Result<std::vector<ContentItem>>(Fail("content is missing"));
      if (!items) {
        return FailWrap(at + ": content must be a string or an array of content items",
                        std::move(items.error()));
      }
      // All items are decoded before the first type is checked, so a malformed item is reported
      // ahead of an unknown type in an earlier one. An empty array has nothing to check and gives
      // a turn without items.
      for (size_t j = 0; j < items->size(); ++j) {
        const std::string& type = (*items)[j].type;
        if (type != "text" && type != "image" && type != "image_sequence") {
          return Fail(at + ": " + Index("content", j) + ": unknown type " + Quote(type) +
                      " (want \"text\", \"image\", or \"image_sequence\")");
        }
      }
      t.items = *std::move(items);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// "low", "medium" or "high".
bool KnownEffort(std::string_view effort) {
  return effort == "low" || effort == "medium" || effort == "high";
}

// The settings the prompt request is built from, in the order it reads them.
Result<void> ParsePromptRequest(const RawMap& config, const NodeDir& node_dir, PromptSettings& s) {
  // Each setting is read and checked before the next, so with several bad settings the first in
  // this sequence is the one reported. Moving a block changes that message.
  Result<std::optional<int64_t>> max_tokens = ConfigInt(config, "max_tokens");
  if (!max_tokens) return FailWrap("max_tokens", std::move(max_tokens.error()));
  // The default applies to an absent key only. With "max_tokens": null the optional holds 0,
  // value_or keeps it, and the check below fails with "got 0".
  s.max_tokens = max_tokens->value_or(kDefaultPromptMaxTokens);
  if (s.max_tokens <= 0) {
    return Fail("config.max_tokens must be a positive integer, got " +
                std::to_string(s.max_tokens));
  }

  Result<std::string> system = ResolveText(config, "system", node_dir, "system.prompt");
  if (!system) return FailWrap("system", std::move(system.error()));
  s.system = *std::move(system);

  // A "messages" key replaces the single user text entirely: config.user and user.prompt are then
  // not read, so errors in them go unreported. Without the key a non-empty user text is required,
  // and "user": null fails even if user.prompt exists, since ResolveText does not fall back to the
  // file for a key that is present.
  if (auto it = config.find("messages"); it != config.end()) {
    Result<std::vector<PromptTurn>> messages = ParseMessages(it->second);
    if (!messages) return Fail(std::move(messages.error()));
    s.messages = *std::move(messages);
  } else {
    Result<std::string> user = ResolveText(config, "user", node_dir, "user.prompt");
    if (!user) return FailWrap("user", std::move(user.error()));
    if (user->empty()) return Fail("prompt node needs config.user or user.prompt");
    s.user = *std::move(user);
  }

  if (auto it = config.find("temperature"); it != config.end()) {
    Result<double> t = RawNumber(it->second);
    if (!t) return FailWrap("config.temperature must be a number", std::move(t.error()));
    s.temperature = *t;
  }

  Result<std::optional<int64_t>> budget = ConfigInt(config, "thinking_budget");
  if (!budget) return FailWrap("thinking_budget", std::move(budget.error()));
  // The outer Result has been checked; this tests the optional inside it. An absent budget leaves
  // the setting alone, while 0, also when it comes from null, is accepted and stored.
  if (*budget) {
    if (**budget < 0) {
      return Fail("config.thinking_budget must be >= 0, got " + std::to_string(**budget));
    }
    s.thinking_budget = *budget;
  }

  // A null reads as "", which is not a known effort, so it is refused. To leave the effort unset
  // the key has to be absent.
  if (auto it = config.find("reasoning_effort"); it != config.end()) {
    Result<std::string> effort = RawString(it->second);
    if (!effort) {
      return FailWrap("config.reasoning_effort must be a string", std::move(effort.error()));
    }
    if (!KnownEffort(*effort)) {
      return Fail("config.reasoning_effort must be \"low\", \"medium\", or \"high\", got " +
                  Quote(*effort));
    }
    s.reasoning_effort = *std::move(effort);
  }
  return {};
}

// Joins the names in the order of kBuiltinTools, so the error text follows that table and needs no
// edit when a tool is added to it.
std::string KnownBuiltinList() {
  std::string out;
  for (std::string_view tool : kBuiltinTools) {
    if (!out.empty()) out += ", ";
    out += tool;
  }
  return out;
}

// Without a "tools" key nothing else is read, so a bad max_tool_iterations is not reported then.
// With the key, even as [] or null, the limit is set and checked.
Result<void> ParsePromptTools(const RawMap& config, PromptSettings& s) {
  auto tools = config.find("tools");
  if (tools == config.end()) return {};
  Result<std::vector<std::string>> entries = RawStringArray(tools->second);
  if (!entries) return FailWrap("config.tools must be an array of strings", entries.error());

  s.max_tool_iterations = kDefaultMaxToolIterations;
  if (auto it = config.find("max_tool_iterations"); it != config.end()) {
    // Read with RawInt and not ConfigInt, because the message differs. A null becomes 0 and is
    // refused as not positive.
    Result<int64_t> limit = RawInt(it->second);
    if (!limit) return FailWrap("config.max_tool_iterations must be an integer", limit.error());
    if (*limit <= 0) {
      return Fail("config.max_tool_iterations must be a positive integer, got " +
                  std::to_string(*limit));
    }
    s.max_tool_iterations = *limit;
  }

  // A colon marks a provider's built-in tool, whose full text has to match an entry of
  // kBuiltinTools. An entry without a colon is kept without a lookup. The test for "openai" comes
  // first so that such a tool gets its own message and not the one about unknown tools.
  for (const std::string& entry : *entries) {
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      if (std::string_view(entry).substr(0, colon) == "openai") {
        return Fail("tool " + Quote(entry) +
                    ": OpenAI does not support provider-managed built-in tools in the Chat "
                    "Completions API");
      }
      if (std::find(kBuiltinTools.begin(), kBuiltinTools.end(), entry) == kBuiltinTools.end()) {
        return Fail("tool " + Quote(entry) +
                    ": unknown built-in tool (known: " + KnownBuiltinList() + ")");
      }
    }
    s.tools.push_back(entry);
  }
  return {};
}

// Serves the unwrap_echo flag in ParseOutputSchema. Text that does not parse, or is not an object,
// gives false and not an error.
bool IsObjectWithoutProperties(std::string_view raw) {
  Result<Value> v = json::Parse(raw);
  return v && v->IsObject() && !v->AsObject().Contains("properties");
}

// Every config key ParsePrompt and the readers it calls look up.
constexpr std::array<std::string_view, 10> kPromptKeys = {
    "model",       "max_tokens",      "system",           "messages", "user",
    "temperature", "thinking_budget", "reasoning_effort", "tools",    "max_tool_iterations"};

// Reads the model, then the request settings, then the tools, and last compares tools with the
// model, which needs both. The output schema is handled first but cannot end the parse: the
// outcome of its check is kept in the settings.
Result<PromptSettings> ParsePrompt(const Node& node, const NodeDir& node_dir) {
  PromptSettings s;
  s.output_schema = ParseOutputSchema(node.output_schema);
  Result<std::string> model = ConfigString(node.config, "model");
  if (!model) return FailWrap(kPromptPrefix, std::move(model.error()));
  s.model = *std::move(model);
  if (Result<void> r = ParsePromptRequest(node.config, node_dir, s); !r) {
    return FailWrap(kPromptPrefix, std::move(r.error()));
  }
  if (Result<void> r = ParsePromptTools(node.config, s); !r) {
    return FailWrap(kPromptPrefix, std::move(r.error()));
  }
  // A built-in tool runs at its own provider only: the model's provider is
  // the text before its first "/", or the whole model string.
  const std::string_view model_provider = std::string_view(s.model).substr(0, s.model.find('/'));
  // With model "p/m" the provider is "p", so tool "p:x" passes and "q:x" fails; a model written
  // just "p" gives the same result. Tools without a colon are skipped because they belong to no
  // provider.
  for (const std::string& tool : s.tools) {
    const size_t colon = tool.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view tool_provider = std::string_view(tool).substr(0, colon);
    if (tool_provider != model_provider) {
      return Fail(std::string(kPromptPrefix) + ": " + tool + " is a " + std::string(tool_provider) +
                  " built-in tool but model is " + s.model);
    }
  }
  return s;
}

// ---- router ----

Result<RouterCondition> DecodeCondition(const JsonNode& n) {
  if (n.kind != Kind::kObject) return Fail(CannotDecodeKind(n.kind, "object"));
  RouterCondition c;
  if (Result<void> r = json::DecodeString(n, "field", c.field); !r) return Fail(r.error());
  if (Result<void> r = json::DecodeString(n, "op", c.op); !r) return Fail(r.error());
  json::DecodeRaw(n, "value", c.value);
  return c;
}

Result<RouterBranch> DecodeBranch(const JsonNode& n) {
  RouterBranch b;
  // A null element decodes to an empty branch, which then fails the checks.
  if (n.kind == Kind::kNull) return b;
  if (n.kind != Kind::kObject) return Fail(CannotDecodeKind(n.kind, "object"));
  // A null "when" counts as absent, so it can stand next to "default": true, and a branch that is
  // not the default fails for lacking a condition.
  if (const JsonNode* when = n.Field("when"); when && when->kind != Kind::kNull) {
    Result<RouterCondition> c = DecodeCondition(*when);
    if (!c) return FailWrap("field \"when\"", std::move(c.error()));
    b.when = std::move(*c);
  }
  if (Result<void> r = json::DecodeBool(n, "default", b.is_default); !r) return Fail(r.error());
  if (Result<void> r = json::DecodeString(n, "goto", b.goto_target); !r) return Fail(r.error());
  return b;
}

// Decodes the whole list before ParseBranches applies its rules, so a malformed later branch is
// reported ahead of an empty goto in the first. The error does not carry the branch's index.
Result<std::vector<RouterBranch>> DecodeBranches(std::string_view raw) {
  Result<JsonNode> tree = Tree(raw);
  if (!tree) return Fail(std::move(tree.error()));
  std::vector<RouterBranch> branches;
  if (tree->kind == Kind::kNull) return branches;
  if (tree->kind != Kind::kArray) return Fail(CannotDecodeKind(tree->kind, "array"));
  branches.reserve(tree->elements.size());
  for (const JsonNode& element : tree->elements) {
    Result<RouterBranch> b = DecodeBranch(element);
    if (!b) return Fail(std::move(b.error()));
    branches.push_back(std::move(*b));
  }
  return branches;
}

bool KnownOperator(std::string_view op) {
  return std::find(kRouterOperators.begin(), kRouterOperators.end(), op) != kRouterOperators.end();
}

// An absent key is an error, but null and [] both pass with no branches, as the loop then has
// nothing to check.
Result<std::vector<RouterBranch>> ParseBranches(const RawMap& config) {
  auto raw = config.find("branches");
  if (raw == config.end()) return Fail("router: config missing 'branches'");
  Result<std::vector<RouterBranch>> branches = DecodeBranches(raw->second);
  if (!branches) return FailWrap("router: invalid 'branches'", std::move(branches.error()));
  for (size_t i = 0; i < branches->size(); ++i) {
    const RouterBranch& b = (*branches)[i];
    const std::string at = "router: branch[" + std::to_string(i) + "]: ";
    if (b.goto_target.empty()) return Fail(at + "goto must not be empty");
    if (b.is_default && b.when) {
      return Fail(at + "cannot have both default:true and a when condition");
    }
    if (!b.is_default && !b.when) return Fail(at + "non-default branch must have a when condition");
    // The two tests above leave exactly one of is_default and when set. So a default branch has no
    // operator to check, and each remaining branch has one.
    if (b.when && !KnownOperator(b.when->op)) {
      return Fail(at + "unknown operator " + Quote(b.when->op));
    }
  }
  return branches;
}

// Treats a null member like an absent one. DecodeDecideWith relies on this to leave its optional
// settings unset.
bool Present(const JsonNode& obj, std::string_view key) {
  const JsonNode* field = obj.Field(key);
  return field != nullptr && field->kind != Kind::kNull;
}

Result<DecideWithSettings> DecodeDecideWith(std::string_view text) {
  Result<JsonNode> tree = Tree(text);
  if (!tree) return Fail(std::move(tree.error()));
  DecideWithSettings d;
  if (tree->kind == Kind::kNull) return d;
  if (tree->kind != Kind::kObject) return Fail(CannotDecodeKind(tree->kind, "object"));
  const JsonNode& obj = *tree;
  // Each step runs only if the one before succeeded, so `r` holds the first error in this order. A
  // new field belongs in the chain with the same guard, or it would overwrite an earlier error.
  Result<void> r = json::DecodeString(obj, "model", d.model);
  if (r) r = json::DecodeString(obj, "prompt", d.prompt);
  if (r) r = json::DecodeStringArray(obj, "choices", d.choices);
  if (r) r = json::DecodeInt(obj, "max_tokens", d.max_tokens);
  if (r && Present(obj, "thinking_budget")) {
    // The decoder writes into an existing value, so the optional has to be filled first. If
    // decoding fails the half-filled struct is dropped. A null budget stays unset here, unlike in
    // a prompt node's config, where it counts as 0.
    d.thinking_budget.emplace();
    r = json::DecodeInt(obj, "thinking_budget", *d.thinking_budget);
  }
  if (r && Present(obj, "reasoning_effort")) {
    d.reasoning_effort.emplace();
    r = json::DecodeString(obj, "reasoning_effort", *d.reasoning_effort);
  }
  if (!r) return Fail(std::move(r.error()));
  return d;
}

// Runs after the whole object has decoded, so it sees only values of the right kind. The required
// fields come first, then effort, then budget, and the first failure is returned.
Result<void> CheckDecideWith(const DecideWithSettings& d) {
  if (d.model.empty()) return Fail("decide_with.model is required");
  if (d.prompt.empty()) return Fail("decide_with.prompt is required");
  if (d.choices.empty()) return Fail("decide_with.choices must not be empty");
  if (d.reasoning_effort && !KnownEffort(*d.reasoning_effort)) {
    return Fail("decide_with.reasoning_effort must be \"low\", \"medium\", or \"high\", got " +
                Quote(*d.reasoning_effort));
  }
  if (d.thinking_budget && *d.thinking_budget < 0) {
    return Fail("decide_with.thinking_budget must be >= 0, got " +
                std::to_string(*d.thinking_budget));
  }
  return {};
}

Result<DecideWithSettings> DecideWithOf(std::string_view raw, const NodeDir& node_dir) {
  Result<DecideWithSettings> d = DecodeDecideWith(raw);
  if (!d) return FailWrap("invalid decide_with config", std::move(d.error()));
  if (Result<void> ok = CheckDecideWith(*d); !ok) return Fail(std::move(ok.error()));
  d->prompt_text = d->prompt;
  // Only a leading "./" marks a file: "./ask.txt" is read from the node's folder, while "ask.txt"
  // is itself the prompt text. `prompt` keeps what was written and `prompt_text` gets the text to
  // use.
  if (d->prompt.starts_with("./")) {
    // The file must lie in the node's folder, also where links lead.
    const std::string_view rel = std::string_view(d->prompt).substr(2);
    // Tests the written path before anything is opened; ReadNodeFile then covers where links lead.
    // A missing file is an error here, because the config names it, whereas ResolveText takes a
    // missing default file as "".
    if (!StaysInNodeFolder(rel)) return Fail(NodeFolderEscape("decide_with.prompt", d->prompt));
    const std::string path = JoinPath(node_dir.path, rel);
    Result<std::string> content = ReadNodeFile(node_dir, path);
    if (!content) return FailWrap("reading prompt file " + Quote(path), content.error());
    d->prompt_text = *std::move(content);
  }
  return d;
}

// Every config key ParseRouter looks up.
constexpr std::array<std::string_view, 2> kRouterKeys = {"branches", "decide_with"};

// The branches are parsed first, so their errors win over those of decide_with, and no prompt file
// is read for a router whose branches are invalid.
Result<RouterSettings> ParseRouter(const Node& node, const NodeDir& node_dir) {
  RouterSettings s;
  Result<std::vector<RouterBranch>> branches = ParseBranches(node.config);
  if (!branches) return Fail(std::move(branches.error()));
  s.branches = *std::move(branches);
  if (auto decide = node.config.find("decide_with"); decide != node.config.end()) {
    Result<DecideWithSettings> d = DecideWithOf(decide->second, node_dir);
    if (!d) return FailWrap("router: decide_with", std::move(d.error()));
    s.decide_with = *std::move(d);
  }
  return s;
}

// ---- map, loop, parallel, subflow, tool_call ----

// Reads the required string `key` into `out`.
Result<void> RequiredString(const RawMap& config, std::string_view key, std::string& out) {
  Result<std::string> v = ConfigString(config, key);
  if (!v) return Fail(std::move(v.error()));
  out = *std::move(v);
  return {};
}

// Every config key ParseMap looks up.
constexpr std::array<std::string_view, 4> kMapKeys = {"over", "as", "do", "concurrency"};

Result<MapSettings> ParseMap(const Node& node) {
  MapSettings s;
  Result<void> r = RequiredString(node.config, "over", s.over);
  if (r) r = RequiredString(node.config, "as", s.as);
  if (r) r = RequiredString(node.config, "do", s.do_node);
  if (!r) return FailWrap("map node", std::move(r.error()));
  Result<std::optional<int64_t>> concurrency = ConfigInt(node.config, "concurrency");
  if (!concurrency) return FailWrap("map node", std::move(concurrency.error()));
  // Stays an optional, so an absent concurrency can be told from a given one; null is stored as 0.
  s.concurrency = *concurrency;
  return s;
}

// Every config key ParseLoop looks up.
constexpr std::array<std::string_view, 7> kLoopKeys = {
    "over", "as", "do", "append_from", "accumulate", "max_iterations", "until"};

Result<LoopSettings> ParseLoop(const Node& node) {
  LoopSettings s;
  // For these keys absent and null mean the same, so both end as "" in a plain string. A value of
  // another kind is still an error.
  auto optional = [&](std::string_view key, std::string& out) -> Result<void> {
    Result<std::optional<std::string>> v = ConfigOptionalString(node.config, key);
    if (!v) return Fail(std::move(v.error()));
    out = v->value_or("");
    return {};
  };
  Result<void> r = RequiredString(node.config, "over", s.over);
  if (r) r = RequiredString(node.config, "as", s.as);
  if (r) r = RequiredString(node.config, "do", s.do_node);
  if (r) r = optional("append_from", s.append_from);
  if (r) r = optional("accumulate", s.accumulate);
  if (!r) return FailWrap("loop node", std::move(r.error()));
  Result<std::optional<int64_t>> max = ConfigInt(node.config, "max_iterations");
  if (!max) return FailWrap("loop node", std::move(max.error()));
  // The default stands in for an absent key only; null gives 0 and fails the check below.
  s.max_iterations = max->value_or(kDefaultLoopMaxIterations);
  if (s.max_iterations < 1) {
    return Fail("loop node: config.max_iterations must be a positive integer, got " +
                std::to_string(s.max_iterations));
  }
  if (auto until = node.config.find("until"); until != node.config.end()) {
    Result<JsonNode> tree = Tree(until->second);
    if (!tree) return FailWrap("loop node: invalid 'until'", std::move(tree.error()));
    // Returns the finished settings, with `until` unset. This works because "until" is read last:
    // a setting read after this block would be skipped for a null "until".
    if (tree->kind == Kind::kNull) return s;
    Result<RouterCondition> c = DecodeCondition(*tree);
    if (!c) return FailWrap("loop node: invalid 'until'", std::move(c.error()));
    // The operator is tested before the field, so a condition that lacks both is reported for its
    // operator.
    if (!KnownOperator(c->op)) return Fail("loop node: until: unknown operator " + Quote(c->op));
    if (c->field.empty()) return Fail("loop node: until: field must not be empty");
    s.until = *std::move(c);
  }
  return s;
}

// Every config key ParseParallel looks up.
constexpr std::array<std::string_view, 1> kParallelKeys = {"branches"};

// Of two members with the same name the later wins; null counts as an
// object without members, and a null member as an empty node name.
Result<ParallelSettings> ParseParallel(const Node& node) {
  // The accessor helpers are not used because the value is an object, which they do not read. The
  // message for an absent key is therefore spelled out here.
  auto raw = node.config.find("branches");
  if (raw == node.config.end()) {
    return Fail("parallel node: config missing required field \"branches\"");
  }
  constexpr std::string_view kPrefix = "parallel node: config.branches must be an object";
  Result<JsonNode> tree = Tree(raw->second);
  if (!tree) return FailWrap(kPrefix, std::move(tree.error()));
  std::map<std::string, std::string, std::less<>> branches;
  if (tree->kind != Kind::kNull && tree->kind != Kind::kObject) {
    return FailWrap(kPrefix, CannotDecodeKind(tree->kind, "object"));
  }
  // Every member is checked, so a member of the wrong kind fails even if a later one of the same
  // name would have replaced it.
  for (const auto& [name, member] : tree->members) {
    if (member.kind != Kind::kString && member.kind != Kind::kNull) {
      return FailWrap(kPrefix, Error::New("member " + Quote(name) + ": cannot decode " +
                                          std::string(json::KindName(member.kind)) + " as string"));
    }
    branches.insert_or_assign(name, member.string);
  }
  ParallelSettings s;
  // The map hands the branches over sorted by name, so their order does not depend on how the
  // config was written.
  s.branches.assign(branches.begin(), branches.end());
  return s;
}

// Every config key ParseSubflow looks up.
constexpr std::array<std::string_view, 1> kSubflowKeys = {"flow"};

// Needs the bundle's flows to be loaded already, since a reference that is not found is an error.
// Name and version are looked up one after the other, so the message tells a missing flow from a
// missing version.
Result<SubflowSettings> ParseSubflow(const Node& node, const Bundle& b) {
  SubflowSettings s;
  Result<std::string> flow = ConfigString(node.config, "flow");
  if (!flow) return FailWrap("subflow node", std::move(flow.error()));
  s.flow = *std::move(flow);
  const Ref ref = ParseRef(s.flow);
  if (!ref.ok) {
    return Fail("subflow node: config.flow " + Quote(s.flow) + ": must use name@version format");
  }
  auto by_name = b.flows.find(ref.name);
  if (by_name == b.flows.end()) {
    return Fail("subflow node: flow " + Quote(s.flow) + " not found in bundle");
  }
  if (!by_name->second.contains(ref.version)) {
    return Fail("subflow node: flow " + Quote(ref.name) + " version " + Quote(ref.version) +
                " not found in bundle");
  }
  return s;
}

// Every config key ParseToolCall looks up.
constexpr std::array<std::string_view, 2> kToolCallKeys = {"tool", "args"};

Result<ToolCallSettings> ParseToolCall(const Node& node) {
  ToolCallSettings s;
  Result<std::string> tool = ConfigString(node.config, "tool");
  if (!tool) return FailWrap("tool_call node", std::move(tool.error()));
  s.tool = *std::move(tool);

  auto it = node.config.find("args");
  // Arguments are optional: an absent key and a null both give a call with no arguments.
  if (it == node.config.end()) return s;
  const std::string prefix = "tool_call node " + Quote(s.tool) + ": config.args must be an object";
  Result<JsonNode> args = Tree(it->second);
  if (!args) return FailWrap(prefix, std::move(args.error()));
  if (args->kind == Kind::kNull) return s;
  if (args->kind != Kind::kObject) return FailWrap(prefix, CannotDecode(*args, "object"));
  // Of repeated names the last wins; arguments are kept in name order.
  std::map<std::string_view, const JsonNode*> members;
  // The map holds views and pointers into `args` and copies nothing, so that tree must outlive it.
  // The names are copied into the settings further down.
  for (const auto& [name, value] : args->members) members.insert_or_assign(name, &value);
  s.args.reserve(members.size());
  for (const auto& [name, value] : members) {
    ToolArg arg;
    arg.name = std::string(name);
    // The JSON kind alone decides. For {"n": 3, "q": "hi"}, n is the fixed value 3 and q is a
    // template with the text "hi"; a null becomes an empty template. Arrays and objects are
    // converted whole, and strings inside them are not marked as templates.
    arg.is_template = value->kind == Kind::kString || value->kind == Kind::kNull;
    arg.value = arg.is_template ? Value::String(value->string) : json::ToValue(*value);
    s.args.push_back(std::move(arg));
  }
  return s;
}

// Every config key ParseTransform looks up.
constexpr std::array<std::string_view, 1> kTransformKeys = {"output"};

// An absent or null "output" gives settings without fields. Otherwise each member must be an
// object that says in exactly one way where its value comes from.
Result<TransformSettings> ParseTransform(const Node& node) {
  TransformSettings s;
  auto it = node.config.find("output");
  if (it == node.config.end()) return s;
  constexpr std::string_view kPrefix = "transform node: config.output must be an object";
  Result<JsonNode> output = Tree(it->second);
  if (!output) return FailWrap(std::string(kPrefix), std::move(output.error()));
  if (output->kind == Kind::kNull) return s;
  if (output->kind != Kind::kObject) {
    return FailWrap(std::string(kPrefix), CannotDecode(*output, "object"));
  }
  // Of repeated names the last wins; fields are kept in name order.
  std::map<std::string_view, const JsonNode*> members;
  for (const auto& [name, value] : output->members) members.insert_or_assign(name, &value);
  s.output.reserve(members.size());
  for (const auto& [name, binding] : members) {
    const std::string prefix = "transform node: output " + Quote(name);
    if (binding->kind != Kind::kObject) {
      return Fail(prefix + " must be an object with one of from, value or template");
    }
    const JsonNode* from = binding->Field("from");
    const JsonNode* value = binding->Field("value");
    const JsonNode* tmpl = binding->Field("template");
    // Adds up how many of the three keys are present; each comparison counts as 0 or 1. Presence
    // is what counts, not content: {"value": null} is a valid fixed null, while {"from": "a",
    // "value": null} adds up to 2 and is refused.
    if ((from != nullptr) + (value != nullptr) + (tmpl != nullptr) != 1) {
      return Fail(prefix + ": give one of from, value or template");
    }
    TransformField field;
    field.name = std::string(name);
    if (value != nullptr) {
      field.value = json::ToValue(*value);
    } else {
      // Exactly one key is present and it is not "value", so if `from` is null `tmpl` cannot be,
      // and the pointer is valid.
      const JsonNode* text = from != nullptr ? from : tmpl;
      if (text->kind != Kind::kString) {
        return Fail(prefix + ": " + (from != nullptr ? "from" : "template") + " must be a string");
      }
      field.source =
          from != nullptr ? TransformField::Source::kFrom : TransformField::Source::kTemplate;
      field.text = text->string;
    }
    s.output.push_back(std::move(field));
  }
  return s;
}

// Lifts a parser's own result type into the common NodeSettings, passing an error on unchanged. It
// lets each parser return its concrete struct.
template <class T>
Result<NodeSettings> AsSettings(Result<T> parsed) {
  if (!parsed) return Fail(std::move(parsed.error()));
  return NodeSettings(*std::move(parsed));
}

}  // namespace

OutputSchema ParseOutputSchema(const RawMap& schema) {
  OutputSchema out;
  // A node without a schema gets the default OutputSchema, with no JSON text written and no check
  // run.
  if (schema.empty()) return out;
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : schema) {
    w.Key(key);
    // The value is already JSON text and goes in as it is, so the parts of the schema keep the
    // form they were given in.
    w.Raw(raw);
  }
  w.EndObject();
  out.json = w.Take();
  auto properties = schema.find("properties");
  // True when "properties" is an object that has no member called "properties" itself. So
  // {"properties": {"name": {}}} sets the flag and {"properties": {"properties": {}}} does not;
  // nor does a schema without the key.
  out.unwrap_echo = properties != schema.end() && IsObjectWithoutProperties(properties->second);
  // Calls the function in the schema namespace, not this one again. The parameter `schema` does
  // not get in the way, because variables are ignored when a name before "::" is looked up.
  out.check = schema::ParseOutputSchema(schema);
  return out;
}

// Builds a NodeDir without a listing, so a prompt file is read by way of the folder's path.
Result<DecideWithSettings> ParseDecideWith(std::string_view raw, const std::string& node_dir) {
  return DecideWithOf(raw, NodeDir{node_dir});
}

// Empty text means "fail", the same as writing it out. Matching is exact, including case.
// "retry:3" gives a count of 3, while "retry:", "retry:0" and "retry:2x" all fail on the count and
// not as an unknown policy.
Result<OnErrorPolicy> ParseOnError(std::string_view text) {
  if (text.empty() || text == "fail") return OnErrorPolicy{OnErrorKind::kFail, 0};
  if (text == "skip") return OnErrorPolicy{OnErrorKind::kSkip, 0};
  if (text.starts_with(kRetryPrefix)) {
    int64_t n = 0;
    if (!ParseInt64(text.substr(kRetryPrefix.size()), n) || n <= 0) {
      return Fail("on_error " + Quote(text) + ": retry count must be a positive integer");
    }
    return OnErrorPolicy{OnErrorKind::kRetry, n};
  }
  return Fail("on_error " + Quote(text) +
              ": unknown policy (want \"fail\", \"skip\", or \"retry:N\")");
}

namespace {

// Only prompt and router nodes read files, and only subflow looks into the bundle, so the other
// parsers take just the node. A new type also needs its key list and an entry in KnownConfigKeys.
Result<NodeSettings> SettingsOf(const Node& node, const NodeDir& node_dir, const Bundle& b) {
  const std::string& type = node.type;
  if (type == "prompt") return AsSettings(ParsePrompt(node, node_dir));
  if (type == "router") return AsSettings(ParseRouter(node, node_dir));
  if (type == "map") return AsSettings(ParseMap(node));
  if (type == "loop") return AsSettings(ParseLoop(node));
  if (type == "parallel") return AsSettings(ParseParallel(node));
  if (type == "subflow") return AsSettings(ParseSubflow(node, b));
  if (type == "tool_call") return AsSettings(ParseToolCall(node));
  if (type == "transform") return AsSettings(ParseTransform(node));
  return Fail("unknown node type " + Quote(type));
}

constexpr std::string_view kDefPrefix = "hashing node.json";
constexpr std::string_view kAssetsPrefix = "hashing node assets";

// The digests of the files `names` (ascending, node.json among them or not)
// in `folder`, with node.json's own digest `node_def`.
Result<NodeDigests> HashAssets(const SealedFolder& folder, std::string node_def,
                               const std::vector<std::string_view>& names) {
  NodeDigests d;
  d.node_def = std::move(node_def);
  for (std::string_view name : names) {
    // Its digest is already in node_def, so listing it among the assets as well would count the
    // same file twice.
    if (name == kNodeJson) continue;
    // The first file that cannot be hashed ends the work and the digests gathered so far are
    // dropped, so a result covers all the names given. Assets keep the order of `names`.
    Result<std::string> hash = HashNodeFile(folder, name);
    if (!hash) return FailWrap(kAssetsPrefix, std::move(hash.error()));
    d.assets.emplace_back(name, *std::move(hash));
  }
  return d;
}

// The names of the entries that are not folders, in their order.
std::vector<std::string_view> FileNames(const std::vector<DirEntry>& entries) {
  std::vector<std::string_view> names;
  for (const DirEntry& e : entries) {
    if (!e.is_dir) names.push_back(e.name);
  }
  return names;
}

// HashNodeFolder for a folder Load has listed and whose node.json it has
// read: neither is done again.
Result<NodeDigests> HashListedFolder(const ListedNodeFolder& listed) {
  Sha256 sha;
  sha.Update(listed.node_json);
  return HashAssets(listed.folder, sha.HexDigest(), FileNames(listed.entries));
}

}  // namespace

// The spans refer to constant arrays that live as long as the program, so callers may keep them.
// An unknown type gives nullopt, which is not the same as a type without keys. The lists are kept
// by hand: a parser that starts reading a new key needs it added to its array.
std::optional<std::span<const std::string_view>> KnownConfigKeys(std::string_view type) {
  if (type == "prompt") return kPromptKeys;
  if (type == "router") return kRouterKeys;
  if (type == "map") return kMapKeys;
  if (type == "loop") return kLoopKeys;
  if (type == "parallel") return kParallelKeys;
  if (type == "subflow") return kSubflowKeys;
  if (type == "tool_call") return kToolCallKeys;
  if (type == "transform") return kTransformKeys;
  return std::nullopt;
}

Result<NodeSettings> ParseNodeSettings(const Node& node, const std::string& node_dir,
                                       const Bundle& b) {
  return SettingsOf(node, NodeDir{node_dir}, b);
}

Result<std::string> HashNodeFile(const SealedFolder& folder, std::string_view name) {
  Sha256 sha;
  // The file is fed to the hash chunk by chunk, so it is not held in memory whole. If the read
  // fails part way, for instance at the size limit, the partial hash is thrown away and the error
  // returned.
  Result<void> read =
      ReadFileChunks(folder, JoinPath(folder.path, name), kReadChunk, kNodeAssetLimit,
                     [&](std::string_view chunk) { sha.Update(chunk); });
  if (!read) return Fail(std::move(read.error()));
  return sha.HexDigest();
}

Result<NodeDigests> HashNodeFolder(const std::string& node_dir) {
  Result<SealedFolder> folder = SealFolder(node_dir);
  if (!folder) return FailWrap(kDefPrefix, std::move(folder.error()));
  // node.json comes before the listing, so a folder without a readable one fails with the prefix
  // for node.json and not the one for assets.
  Result<std::string> def = HashNodeFile(*folder, kNodeJson);
  if (!def) return FailWrap(kDefPrefix, std::move(def.error()));
  // ListDir hands the names over in ascending byte order.
  Result<std::vector<DirEntry>> entries = ListDir(node_dir);
  if (!entries) return FailWrap(kAssetsPrefix, std::move(entries.error()));
  return HashAssets(*folder, *std::move(def), FileNames(*entries));
}

// Stores each outcome, error or value, in the node and returns nothing. The three steps are
// independent, so settings that do not parse still leave the error policy and the digests filled
// in.
void PrepareNode(Node& node, const std::string& node_dir, const Bundle& b) {
  node.settings = ParseNodeSettings(node, node_dir, b);
  node.on_error_policy = ParseOnError(node.on_error);
  node.digests = HashNodeFolder(node_dir);
}

// The same three steps for a folder Load has listed. The listing is used for prompt files and for
// the digests, and it has to stay alive only for the length of this call's own reads.
void PrepareNode(Node& node, const ListedNodeFolder& listed, const Bundle& b) {
  node.settings = SettingsOf(node, NodeDir{listed.folder.path, &listed}, b);
  node.on_error_policy = ParseOnError(node.on_error);
  node.digests = HashListedFolder(listed);
}

}  // namespace norvale::bundle
