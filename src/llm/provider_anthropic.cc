// AnthropicProvider: one streaming Messages API call per completion. The
// request is written field by field; the event stream is folded into the
// final message the way the API documents (blocks by index, tool input as
// the concatenated JSON fragments, usage replaced by message_delta).
#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "json/json.h"
#include "llm/internal/provider_http.h"
#include "llm/message_json.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {

namespace {

using detail::IntField;
using detail::ObjectField;
using detail::StringField;

// Errors made by BuildRequest, WriteBlock and Response put this in front themselves. The messages
// of Fold leave it out; CompleteAdvised hands the prefix to StreamCompletion separately.
constexpr std::string_view kPrefix = "anthropic: ";

struct BuiltinMapping {
  std::string_view name;      // BuiltinTool name
  std::string_view api_type;  // the versioned tool type
  // The name sent beside the type. It can differ from the tool part of our own name:
  // "anthropic:text_editor" goes out as "str_replace_based_edit_tool".
  std::string_view api_name;
};
// BuildRequest looks each requested built-in up here by its full "provider:tool" name. A name
// without a row adds no entry to "tools", so a newly supported tool needs a row here as well as in
// kKnownBuiltinTools.
constexpr BuiltinMapping kBuiltins[] = {
    {"anthropic:web_search", "web_search_20260209", "web_search"},
    {"anthropic:code_execution", "code_execution_20260120", "code_execution"},
    {"anthropic:bash", "bash_20250124", "bash"},
    {"anthropic:text_editor", "text_editor_20250728", "str_replace_based_edit_tool"},
};

// Server-side result blocks and the built-in tool each one reports as used.
struct ResultMapping {
  std::string_view block_type;
  std::string_view used;
};
// Matched by exact block type in MessageAccumulator::Response, the last resort for blocks that are
// neither text, tool calls nor reasoning. The used name need not be one a request can enable:
// "anthropic:web_fetch" has no row in kBuiltins.
constexpr ResultMapping kServerResults[] = {
    {"web_search_tool_result", "anthropic:web_search"},
    {"code_execution_tool_result", "anthropic:code_execution"},
    {"bash_code_execution_tool_result", "anthropic:bash"},
    {"text_editor_code_execution_tool_result", "anthropic:text_editor"},
    {"web_fetch_tool_result", "anthropic:web_fetch"},
};

// The HTTP status the API gives each error type, for errors that arrive
// inside a 200 stream and so carry no status of their own.
int StatusOfErrorType(std::string_view type) {
  struct Entry {
    std::string_view type;
    int status;
  };
  // The numbers feed IsTransientStatus, so a row decides whether an error inside the stream is
  // tagged for another attempt as well as what the message says.
  constexpr Entry kTable[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401},
      {"billing_error", 402},         {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},
      {"timeout_error", 504},         {"overloaded_error", 529},
  };
  for (const Entry& e : kTable) {
    if (e.type == type) return e.status;
  }
  // 0 means an unlisted type; FoldParsed then leaves the "(as HTTP ...)" note out of the message.
  return 0;
}

void WriteTextBlock(json::Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(text);
  w.EndObject();
}

// Writes the "source" key along with its object, so the caller must have an object open and must
// not write the key itself.
void WriteBase64Source(json::Writer& w, std::string_view media_type, std::string_view data) {
  w.Key("source");
  w.BeginObject();
  w.Key("type");
  w.String("base64");
  w.Key("media_type");
  w.String(media_type);
  w.Key("data");
  // Declared as base64 above, so the data goes through Bytes; the plain-text document source in
  // WriteBlock uses String instead.
  w.Bytes(data);
  w.EndObject();
}

void WriteImageBlock(json::Writer& w, const ContentBlock& b) {
  w.BeginObject();
  w.Key("type");
  w.String("image");
  WriteBase64Source(w, b.media_type, b.DataView());
  w.EndObject();
}

// The input of a tool_use must be an object; anything else (an answer cut
// off inside the call, say) goes back as {}.
void WriteToolInput(json::Writer& w, std::string_view input) {
  // The input is parsed and written again from the tree, not pasted in as text, so a fragment such
  // as {"q": "no cannot break the request around it. It becomes {}, and so does valid JSON of
  // another kind, such as [1] or 7.
  Result<json::Node> tree = json::ParseTree(input);
  if (tree && tree->kind == json::Node::Kind::kObject) {
    WriteNode(w, *tree);
  } else {
    w.BeginObject();
    w.EndObject();
  }
}

bool IsReasoningBlock(const ContentBlock& b) {
  return b.type == kBlockThinking || b.type == kBlockRedactedThinking;
}

void WriteReasoningBlock(json::Writer& w, const ContentBlock& b) {
  w.BeginObject();
  w.Key("type");
  w.String(b.type);
  if (b.type == kBlockThinking) {
    w.Key("thinking");
    w.String(b.text);
    w.Key("signature");
    w.String(b.DataView());
  } else {
    w.Key("data");
    w.String(b.DataView());
  }
  w.EndObject();
}

// Writes one block as one complete object. Reasoning blocks are not handled here and would end in
// the failure at the bottom, so AnthropicBlocks must take them out first. On failure the caller
// has to abandon the writer, because its enclosing array and objects are still open.
Result<void> WriteBlock(json::Writer& w, const ContentBlock& b) {
  if (b.type == kBlockText) {
    WriteTextBlock(w, b.text);
  } else if (b.type == kBlockImage) {
    WriteImageBlock(w, b);
  } else if (b.type == kBlockDocument) {
    w.BeginObject();
    w.Key("type");
    w.String("document");
    if (b.media_type == "application/pdf") {
      WriteBase64Source(w, "application/pdf", b.DataView());
    } else {
      // Anything but a PDF is sent as plain text under the fixed media type "text/plain", whatever
      // media_type says: a "text/markdown" document goes out with its bytes as the string and
      // "text/plain" as its type.
      w.Key("source");
      w.BeginObject();
      w.Key("type");
      w.String("text");
      w.Key("media_type");
      w.String("text/plain");
      w.Key("data");
      w.String(b.DataView());
      w.EndObject();
    }
    w.EndObject();
  } else if (b.type == kBlockToolUse) {
    w.BeginObject();
    w.Key("type");
    w.String("tool_use");
    w.Key("id");
    w.String(b.tool_use_id);
    w.Key("name");
    w.String(b.tool_name);
    w.Key("input");
    WriteToolInput(w, b.tool_input);
    w.EndObject();
  } else if (b.type == kBlockToolResult) {
    w.BeginObject();
    w.Key("type");
    w.String("tool_result");
    w.Key("tool_use_id");
    w.String(b.tool_use_id);
    w.Key("is_error");
    w.Bool(b.is_error);
    w.Key("content");
    w.BeginArray();
    // Sub-blocks replace the text, so b.text is written only when there are none. Sub-blocks of
    // other kinds than text and image are skipped without an error.
    if (b.sub_blocks.empty()) {
      WriteTextBlock(w, b.text);
    } else {
      for (const ContentBlock& sub : b.sub_blocks) {
        if (sub.type == kBlockText) WriteTextBlock(w, sub.text);
        if (sub.type == kBlockImage) WriteImageBlock(w, sub);
      }
    }
    w.EndArray();
    w.EndObject();
  } else {
    return Fail(std::string(kPrefix) + "unsupported content block type " + Quote(b.type));
  }
  return {};
}

// Writes the "content" array of one message. Thinking blocks of an
// assistant turn go first, unchanged: the API wants the turn that made tool
// calls to start with the thinking that led to them. Elsewhere they are
// dropped.
Result<void> AnthropicBlocks(json::Writer& w, std::string_view role, const std::string& content,
                             const std::vector<ContentBlock>& blocks) {
  w.BeginArray();
  if (blocks.empty()) {
    WriteTextBlock(w, content);
  } else {
    // Two passes put the reasoning in front while keeping the order within each group: text,
    // thinking, tool_use is written as thinking, text, tool_use. For other roles the first pass is
    // left out and the second still skips reasoning, which is how it gets dropped.
    if (detail::Lower(role) == "assistant") {
      for (const ContentBlock& b : blocks) {
        if (IsReasoningBlock(b)) WriteReasoningBlock(w, b);
      }
    }
    for (const ContentBlock& b : blocks) {
      if (IsReasoningBlock(b)) continue;
      if (Result<void> r = WriteBlock(w, b); !r) return r;
    }
  }
  w.EndArray();
  return {};
}

// Builds the whole body in one writer and checks the request on the way. A failed check returns in
// the middle of the document, and the unfinished text is dropped with the local writer, so no
// partial body reaches the caller. req.model is written as it stands; ProviderRegistry has already
// taken the provider prefix off.
Result<std::string> BuildRequest(const CompletionRequest& req) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(req.model);
  w.Key("max_tokens");
  w.Int(req.max_tokens);
  if (!req.system.empty()) {
    w.Key("system");
    w.BeginArray();
    WriteTextBlock(w, req.system);
    w.EndArray();
  }
  w.Key("messages");
  w.BeginArray();
  for (const Message& m : req.messages) {
    w.BeginObject();
    w.Key("content");
    if (Result<void> r = AnthropicBlocks(w, m.role, m.content, m.blocks); !r) {
      return Fail(std::move(r.error()));
    }
    // The role is lower-cased before it is checked and sent, so "User" is accepted and goes out as
    // "user". The error quotes the caller's own spelling.
    std::string role = detail::Lower(m.role);
    if (role != "user" && role != "assistant") {
      return Fail(std::string(kPrefix) + "unknown role " + Quote(m.role));
    }
    w.Key("role");
    w.String(role);
    w.EndObject();
  }
  w.EndArray();
  if (req.output_schema) {
    w.Key("output_config");
    w.BeginObject();
    w.Key("format");
    w.BeginObject();
    w.Key("type");
    w.String("json_schema");
    w.Key("schema");
    w.Write(Value::FromObject(EnforceAdditionalProperties(*req.output_schema)));
    w.EndObject();
    w.EndObject();
  }
  bool thinking_enabled = false;
  // Absent writes no "thinking" key at all, while 0 writes an explicit "disabled". Other values
  // must be at least 1024 and below max_tokens: with max_tokens 4096, a budget of 2048 passes,
  // 1000 and -1 fail the first check, and 4096 fails the second.
  if (req.thinking_budget) {
    int64_t budget = *req.thinking_budget;
    w.Key("thinking");
    w.BeginObject();
    w.Key("type");
    if (budget == 0) {
      w.String("disabled");
    } else {
      if (budget < 1024) {
        return Fail(std::string(kPrefix) + "thinking_budget must be >= 1024, got " +
                    std::to_string(budget));
      }
      if (budget >= req.max_tokens) {
        return Fail(std::string(kPrefix) + "thinking_budget (" + std::to_string(budget) +
                    ") must be less than max_tokens (" + std::to_string(req.max_tokens) + ")");
      }
      thinking_enabled = true;
      w.String("enabled");
      w.Key("budget_tokens");
      w.Int(budget);
    }
    w.EndObject();
  }
  // While thinking is on the API accepts no temperature but the default.
  if (req.temperature && !thinking_enabled) {
    w.Key("temperature");
    w.Number(*req.temperature);
  }
  if (!req.tools.empty() || !req.builtin_tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const ToolDefinition& t : req.tools) {
      w.BeginObject();
      w.Key("name");
      w.String(t.name);
      w.Key("description");
      w.String(t.description);
      w.Key("input_schema");
      w.Write(Value::FromObject(AnthropicToolInputSchema(t.input_schema)));
      w.EndObject();
    }
    for (const BuiltinTool& bt : req.builtin_tools) {
      for (const BuiltinMapping& m : kBuiltins) {
        if (m.name != bt.name) continue;
        w.BeginObject();
        w.Key("type");
        w.String(m.api_type);
        w.Key("name");
        w.String(m.api_name);
        w.EndObject();
      }
    }
    w.EndArray();
  }
  w.Key("stream");
  w.Bool(true);
  w.EndObject();
  // The writer's own errors are looked at once, here, which is why the steps above do not test for
  // them. This check has to stay ahead of Take.
  if (!w.Ok()) return Fail(std::string(kPrefix) + "encoding request: " + w.Error());
  return w.Take();
}

// One content block of the message being rebuilt from the stream.
struct StreamBlock {
  // The block type as the API names it; Response chooses by it which of the fields below count.
  // Blocks of types it has no use for are stored too, because later events address blocks by
  // position.
  std::string type;
  std::string text;       // "text": the text; "thinking": the thinking
  std::string signature;  // "thinking"
  std::string data;       // "redacted_thinking"
  std::string id;
  std::string name;
  Value start_input;       // tool input given whole in content_block_start
  std::string input_json;  // tool input from input_json_delta fragments
};

// Folds the events of one stream into the final message.
class MessageAccumulator {
 public:
  // Folds one event. A stream error event is kept in stream_error().
  Result<void> Fold(const SseEvent& ev);

  // True once message_stop has been folded. Until then the blocks may still be growing, so
  // Response is meant for after this point.
  bool Complete() const { return stopped_; }
  // Set when the stream carried an "error" event. Fold reports success for such an event, so this
  // has to be looked at separately from Fold's result.
  const std::optional<Error>& StreamError() const { return stream_error_; }
  Result<CompletionResponse> Response() const;

 private:
  // Folds a content_block_delta read in place; false leaves the event to
  // the general path.
  bool FoldDeltaInPlace(const SseEvent& ev);
  Result<void> FoldParsed(std::string_view type, const Object& data);
  Result<StreamBlock*> BlockAt(std::string_view type, const Object& data);
  // Takes the cache counts of a usage object, where present.
  Result<void> FoldCacheCounts(const Object& usage);

  // Set by message_start. Block events, message_delta and message_stop are refused before it;
  // "ping", "error" and unknown types are accepted at any time.
  bool started_ = false;
  bool stopped_ = false;
  // A block's position is its index in the stream. content_block_start keeps this true by
  // accepting only the next free index.
  std::vector<StreamBlock> blocks_;
  // Taken from message_start and replaced by a non-empty reason in message_delta. Response
  // overrides it when the answer has tool calls.
  std::string stop_reason_;
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  int64_t cache_read_tokens_ = 0;
  int64_t cache_write_tokens_ = 0;
  std::optional<Error> stream_error_;
};

// Tries the cheap path first and parses the whole event only when that declines. The "type" inside
// the data wins over the event name of the stream, which is the fallback when the data has no
// type.
Result<void> MessageAccumulator::Fold(const SseEvent& ev) {
  if (FoldDeltaInPlace(ev)) return {};
  Result<Value> parsed = json::Parse(ev.data);
  if (!parsed) return FailWrap("decoding " + Quote(ev.event) + " event", std::move(parsed.error()));
  const Object* data = parsed->IfObject();
  if (data == nullptr) {
    return Fail("decoding " + Quote(ev.event) + " event: cannot decode " +
                std::string(KindName(*parsed)) + " as object");
  }
  std::string type = StringField(*data, "type");
  if (type.empty()) type = ev.event;
  return FoldParsed(type, *data);
}

// Nearly every event of a stream is a content_block_delta, so those are
// read without building the event's Value. Anything this does not take in
// full (another event, a block index out of range, a delta that is not an
// object, a document Pick leaves to Parse) goes the general way, which
// reads and reports it.
bool MessageAccumulator::FoldDeltaInPlace(const SseEvent& ev) {
  // Pick's results are named by position in the structured binding below, so the two lists must
  // stay in the same order and of the same length. The empty path stands for the document itself,
  // used to check that it is an object.
  static constexpr std::string_view kPaths[] = {"",
                                                "type",
                                                "index",
                                                "delta",
                                                "delta.type",
                                                "delta.text",
                                                "delta.partial_json",
                                                "delta.thinking",
                                                "delta.signature"};
  json::Picked p[std::size(kPaths)];
  // A false return must come before anything in the accumulator has changed, because Fold then
  // folds the same event again through FoldParsed and text would be appended twice. Before
  // message_start the event is declined so that FoldParsed reports the wrong order.
  if (!started_ || !json::Pick(ev.data, kPaths, p)) return false;
  const auto& [root, type, index, delta, delta_type, text, partial_json, thinking, signature] = p;
  std::string_view event_type = type.kind == json::Node::Kind::kString ? type.string : ev.event;
  if (root.kind != json::Node::Kind::kObject || event_type != "content_block_delta" ||
      index.kind != json::Node::Kind::kNumber || delta.kind != json::Node::Kind::kObject) {
    return false;
  }
  std::optional<int64_t> at = detail::WholeNumber(index.number);
  // Negative values are excluded before the cast to size_t. An index out of range is declined, not
  // failed, and BlockAt then words the error.
  if (!at || *at < 0 || static_cast<size_t>(*at) >= blocks_.size()) return false;
  StreamBlock& b = blocks_[static_cast<size_t>(*at)];
  // These branches must match the ones for content_block_delta in FoldParsed, or the result would
  // depend on which path read the event. Text, thinking and tool input grow by appending, a
  // signature is replaced whole, and an unknown delta type counts as read and changes nothing.
  std::string_view kind = detail::PickedString(delta_type);
  if (kind == "text_delta") {
    b.text += detail::PickedString(text);
  } else if (kind == "input_json_delta") {
    b.input_json += detail::PickedString(partial_json);
  } else if (kind == "thinking_delta") {
    b.text += detail::PickedString(thinking);
  } else if (kind == "signature_delta") {
    b.signature = detail::PickedString(signature);
  }
  return true;
}

// Finds the started block an event refers to, failing on a missing, negative or not yet started
// index. The pointer goes into blocks_ and is valid only until the next block is added, so use it
// within the same event.
Result<StreamBlock*> MessageAccumulator::BlockAt(std::string_view type, const Object& data) {
  Result<std::optional<int64_t>> read = IntField(data, "index");
  if (!read) return FailWrap(std::string(type) + " event", std::move(read.error()));
  std::optional<int64_t> index = *read;
  if (!index || *index < 0 || static_cast<size_t>(*index) >= blocks_.size()) {
    return Fail(std::string(type) + " event for unknown block index " +
                (index ? std::to_string(*index) : std::string("(none)")));
  }
  return &blocks_[static_cast<size_t>(*index)];
}

// Both counts are read before either is stored, so a malformed one changes neither. An absent
// count keeps the earlier value: 900 cached tokens from message_start survive a message_delta that
// does not mention them.
Result<void> MessageAccumulator::FoldCacheCounts(const Object& usage) {
  Result<std::optional<int64_t>> read = IntField(usage, "cache_read_input_tokens");
  if (!read) return std::unexpected(std::move(read.error()));
  Result<std::optional<int64_t>> written = IntField(usage, "cache_creation_input_tokens");
  if (!written) return std::unexpected(std::move(written.error()));
  if (*read) cache_read_tokens_ = **read;
  if (*written) cache_write_tokens_ = **written;
  return {};
}

// Applies one parsed event. "ping" and "error" are handled first, since they may come before
// message_start; unknown types are dropped next, and only then is the order enforced for the
// events that build the message.
Result<void> MessageAccumulator::FoldParsed(std::string_view type, const Object& data) {
  if (type == "ping") return {};
  if (type == "error") {
    const Object* err = ObjectField(data, "error");
    std::string err_type = err ? StringField(*err, "type") : std::string();
    // An overloaded_error with the message "Overloaded" reads "stream error event:
    // overloaded_error (as HTTP 529): Overloaded", followed by the request id when the event has
    // one.
    std::string text = "stream error event: " + err_type;
    int status = StatusOfErrorType(err_type);
    if (status != 0) text += " (as HTTP " + std::to_string(status) + ")";
    text += ": " + (err ? StringField(*err, "message") : std::string());
    if (std::string id = StringField(data, "request_id"); !id.empty()) {
      text += " (request-id " + id + ")";
    }
    // Kept aside instead of being returned as a failure of Fold, so that the error keeps its own
    // text and transient tag.
    stream_error_ = detail::TaggedError(std::move(text), detail::IsTransientStatus(status));
    return {};
  }
  if (type == "message_start") {
    const Object* message = ObjectField(data, "message");
    if (message == nullptr) return Fail("message_start event without a message");
    started_ = true;
    stop_reason_ = StringField(*message, "stop_reason");
    if (const Object* usage = ObjectField(*message, "usage")) {
      Result<std::optional<int64_t>> in = IntField(*usage, "input_tokens");
      if (!in) return FailWrap("message_start event", std::move(in.error()));
      Result<std::optional<int64_t>> out = IntField(*usage, "output_tokens");
      if (!out) return FailWrap("message_start event", std::move(out.error()));
      input_tokens_ = in->value_or(0);
      output_tokens_ = out->value_or(0);
      if (Result<void> cache = FoldCacheCounts(*usage); !cache) {
        return FailWrap("message_start event", std::move(cache.error()));
      }
    }
    return {};
  }
  bool known = type == "content_block_start" || type == "content_block_delta" ||
               type == "content_block_stop" || type == "message_delta" || type == "message_stop";
  if (!known) return {};  // new event types are ignored
  if (!started_) return Fail(std::string(type) + " event before message_start");
  if (type == "content_block_start") {
    Result<std::optional<int64_t>> read = IntField(data, "index");
    if (!read) return FailWrap("content_block_start event", std::move(read.error()));
    std::optional<int64_t> index = *read;
    // Blocks must start in order without gaps or repeats. With two blocks held the next index has
    // to be 2; 3 fails with "block index 3, expected 2".
    if (!index || *index != static_cast<int64_t>(blocks_.size())) {
      return Fail("content_block_start event for block index " +
                  (index ? std::to_string(*index) : std::string("(none)")) + ", expected " +
                  std::to_string(blocks_.size()));
    }
    const Object* cb = ObjectField(data, "content_block");
    if (cb == nullptr) return Fail("content_block_start event without a content_block");
    StreamBlock b;
    b.type = StringField(*cb, "type");
    // A block may open with some content already in it. The deltas append to this, so it is the
    // start of the final text.
    b.text = b.type == "thinking" ? StringField(*cb, "thinking") : StringField(*cb, "text");
    b.signature = StringField(*cb, "signature");
    b.data = StringField(*cb, "data");
    b.id = StringField(*cb, "id");
    b.name = StringField(*cb, "name");
    // Kept as a Value because it is only encoded if no input_json_delta fragment arrives; see
    // ToolInput.
    if (const Value* input = cb->Find("input")) b.start_input = *input;
    blocks_.push_back(std::move(b));
    return {};
  }
  if (type == "content_block_delta") {
    Result<StreamBlock*> b = BlockAt(type, data);
    if (!b) return Fail(std::move(b.error()));
    const Object* delta = ObjectField(data, "delta");
    if (delta == nullptr) return Fail("content_block_delta event without a delta");
    std::string delta_type = StringField(*delta, "type");
    if (delta_type == "text_delta") {
      (*b)->text += StringField(*delta, "text");
    } else if (delta_type == "input_json_delta") {
      (*b)->input_json += StringField(*delta, "partial_json");
    } else if (delta_type == "thinking_delta") {
      (*b)->text += StringField(*delta, "thinking");
    } else if (delta_type == "signature_delta") {
      (*b)->signature = StringField(*delta, "signature");
    }
    return {};
  }
  if (type == "content_block_stop") {
    // Only the index is checked. Blocks carry no closed state, so there is nothing to record.
    Result<StreamBlock*> b = BlockAt(type, data);
    if (!b) return Fail(std::move(b.error()));
    return {};
  }
  if (type == "message_delta") {
    if (const Object* delta = ObjectField(data, "delta")) {
      // An absent or empty reason does not erase the one already held.
      if (std::string reason = StringField(*delta, "stop_reason"); !reason.empty()) {
        stop_reason_ = std::move(reason);
      }
    }
    // The counts are running totals: replace, never add.
    if (const Object* usage = ObjectField(data, "usage")) {
      Result<std::optional<int64_t>> out = IntField(*usage, "output_tokens");
      if (!out) return FailWrap("message_delta event", std::move(out.error()));
      Result<std::optional<int64_t>> in = IntField(*usage, "input_tokens");
      if (!in) return FailWrap("message_delta event", std::move(in.error()));
      // If message_start gave 1 output token and later events say 40 and then 95, the result is
      // 95. A count the event leaves out keeps its last value.
      if (*out) output_tokens_ = **out;
      if (*in) input_tokens_ = **in;
      if (Result<void> cache = FoldCacheCounts(*usage); !cache) {
        return FailWrap("message_delta event", std::move(cache.error()));
      }
    }
    return {};
  }
  stopped_ = true;  // message_stop
  return {};
}

// The tool input of a block: the fragments exactly as concatenated, else
// the input given whole at the start, else {} (a call without arguments).
std::string ToolInput(const StreamBlock& b) {
  // Fragments win over the start input: {"a": and 1} give {"a":1} even if the block opened with
  // {}. They are not validated here, so a cut-off call is passed on as the model wrote it, and
  // WriteToolInput deals with it if the call is sent back.
  if (!b.input_json.empty()) return b.input_json;
  if (const Object* obj = b.start_input.IfObject(); obj != nullptr && !obj->empty()) {
    if (Result<std::string> text = json::Encode(b.start_input)) return *text;
  }
  return "{}";
}

// Builds the answer from the blocks in stream order. Text blocks are joined, tool calls and
// reasoning are listed, and the rest only matter when kServerResults knows their type.
// input_tokens_include_cache keeps its default of false, because input_tokens_ does not count the
// cached tokens.
Result<CompletionResponse> MessageAccumulator::Response() const {
  CompletionResponse resp;
  for (const StreamBlock& b : blocks_) {
    if (b.type == "text") {
      resp.content += b.text;
    } else if (b.type == "tool_use") {
      resp.tool_calls.push_back(ToolCall{b.id, b.name, ToolInput(b), ""});
    } else if (b.type == kBlockThinking) {
      ContentBlock kept{.type = std::string(kBlockThinking), .text = b.text};
      if (!b.signature.empty()) kept.data = MakeBytes(b.signature);
      resp.reasoning_blocks.push_back(std::move(kept));
    } else if (b.type == kBlockRedactedThinking) {
      ContentBlock kept{.type = std::string(kBlockRedactedThinking)};
      if (!b.data.empty()) kept.data = MakeBytes(b.data);
      resp.reasoning_blocks.push_back(std::move(kept));
    } else {
      for (const ResultMapping& m : kServerResults) {
        if (m.block_type != b.type) continue;
        // A tool used several times leaves several result blocks but is listed once, in order of
        // first use.
        if (std::find(resp.builtin_tools_used.begin(), resp.builtin_tools_used.end(), m.used) ==
            resp.builtin_tools_used.end()) {
          resp.builtin_tools_used.emplace_back(m.used);
        }
      }
    }
  }
  // Tool calls decide the stop reason whatever the stream said, so a call in an answer cut at the
  // token limit still reports "tool_use". With neither calls nor text the answer is an error, even
  // when it holds thinking blocks, and the message names the reason the stream gave.
  if (!resp.tool_calls.empty()) {
    resp.stop_reason = "tool_use";
  } else if (resp.content.empty()) {
    return Fail(std::string(kPrefix) + "no text block in response (stop_reason: " + stop_reason_ +
                ")");
  } else {
    resp.stop_reason = stop_reason_.empty() ? "end_turn" : stop_reason_;
  }
  resp.input_tokens = input_tokens_;
  resp.output_tokens = output_tokens_;
  resp.cache_read_tokens = cache_read_tokens_;
  resp.cache_write_tokens = cache_write_tokens_;
  return resp;
}

// `POST "<url>": 529: overloaded_error: Overloaded (request-id req_...)`.
Error StatusError(std::string_view url, const net::Response& resp) {
  std::string text = detail::StatusText(url, resp.status);
  std::string request_id(resp.Header("request-id"));
  // The body may be something other than the API's JSON. If it does not parse or has no "error"
  // object, an excerpt of the raw text is quoted instead, and the request id from the header
  // remains.
  Result<Value> body = json::Parse(resp.body);
  const Object* obj = body ? body->IfObject() : nullptr;
  const Object* err = obj ? ObjectField(*obj, "error") : nullptr;
  if (err != nullptr) {
    text += ": " + StringField(*err, "type") + ": " + StringField(*err, "message");
    // The id in the body is preferred; the header's is the fallback.
    if (std::string id = StringField(*obj, "request_id"); !id.empty()) request_id = id;
  } else if (!resp.body.empty()) {
    text += ": ";
    text.append(detail::BodyExcerpt(resp.body));
  }
  if (!request_id.empty()) text += " (request-id " + request_id + ")";
  return detail::TaggedError(std::move(text), detail::IsTransientStatus(resp.status));
}

class AnthropicProvider : public AdvisingProvider {
 public:
  // url_ is built from client_, not from the parameter, which has been moved from by then. This
  // relies on client_ being declared before url_, since members are initialized in declaration
  // order.
  explicit AnthropicProvider(ProviderClient client)
      : client_(std::move(client)), url_(detail::JoinURL(client_.base_url, "/v1/messages")) {}

  Result<CompletionResponse> CompleteAdvised(const RunContext& ctx, const CompletionRequest& req,
                                             RetryAdvice& advice) const override {
    // A request that cannot be built fails here, before any connection is made, and leaves
    // `advice` untouched.
    Result<std::string> body = BuildRequest(req);
    if (!body) return Fail(std::move(body.error()));
    net::Request http_req{
        .url = url_,
        .body = std::move(*body),
        .headers = {"x-api-key: " + client_.api_key, "anthropic-version: 2023-06-01",
                    "content-type: application/json", "accept: text/event-stream"},
    };
    detail::ApplyLimits(http_req, client_.limits);
    // A fresh accumulator for each call: it is the only state that changes while a stream is read,
    // so concurrent calls share just the members set in the constructor.
    MessageAccumulator acc;
    // StreamCompletion drives the accumulator and calls the lambda to word a failed HTTP status.
    // The final event named here must be the one that makes Complete() true. `acc` and the lambda
    // refer to locals and members, so they are for use during this call only.
    return detail::StreamCompletion(
        *client_.http, ctx, http_req,
        {.prefix = kPrefix,
         .fold_failure = "accumulating stream",
         .final_event = "message_stop",
         .bare_json = false},
        client_.limits.max_event_bytes, acc,
        [&](const net::Response& r) { return StatusError(url_, r); }, advice);
  }

 private:
  ProviderClient client_;
  std::string url_;
};

// Adds "additionalProperties": false to an object schema and walks its
// "properties" values and "items".
Value EnforceValue(const Value& v) {
  // A schema that is not an object, such as a bare true, has no keys to extend and is returned as
  // it is.
  const Object* obj = v.IfObject();
  return obj ? Value::FromObject(EnforceAdditionalProperties(*obj)) : v;
}

}  // namespace

// Works on a copy and calls itself for nested schemas, through EnforceValue for the values of
// "properties". An existing "additionalProperties" is overwritten, even when it was true.
Object EnforceAdditionalProperties(const Object& schema) {
  Object out = schema;
  const Value* type = schema.Find("type");
  if (type != nullptr && type->IsString() && type->AsString() == "object") {
    out.Set("additionalProperties", Value::Bool(false));
    if (const Object* props = detail::ObjectField(schema, "properties")) {
      Object rewritten;
      for (const auto& [name, prop] : *props) rewritten.Set(name, EnforceValue(prop));
      out.Set("properties", Value::FromObject(std::move(rewritten)));
    }
  }
  // Outside the test for "object", because "items" belongs to array schemas: {"type": "array",
  // "items": {"type": "object"}} gets the key inside "items" and not at the top.
  if (const Object* items = detail::ObjectField(schema, "items")) {
    out.Set("items", Value::FromObject(EnforceAdditionalProperties(*items)));
  }
  return out;
}

Object AnthropicToolInputSchema(const std::optional<Object>& schema) {
  Object out;
  out.Set("type", Value::String("object"));
  if (!schema) return out;
  for (const auto& [key, value] : *schema) {
    // "object" is already set, so the schema's own type must not replace it.
    if (key == "type") continue;
    if (key == "required") {
      const Array* list = value.IfArray();
      // A "required" that is not an array is left out. In one that is, the other elements are
      // dropped: ["a", 1, "b"] becomes ["a", "b"].
      if (list == nullptr) continue;
      Array names;
      for (const Value& e : *list) {
        if (e.IsString()) names.push_back(e);
      }
      out.Set(key, Value::FromArray(std::move(names)));
      continue;
    }
    out.Set(key, value);
  }
  return out;
}

std::unique_ptr<LLMProvider> NewAnthropicProvider(ProviderClient client) {
  return std::make_unique<AnthropicProvider>(std::move(client));
}

}  // namespace norvale::llm
