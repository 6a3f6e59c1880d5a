/*
 * Builds the traced form of a completion request from the top down: RequestToTrace fills the outer
 * object, MessagesToTrace adds one entry per message, and BlockToTrace reduces a single block. The
 * functions only read their input, and content that cannot be represented is replaced or dropped
 * rather than reported as an error.
 */
#include "llm/request_trace.h"

#include <optional>
#include <string>
#include <utility>

#include "json/json.h"

namespace norvale::llm {
namespace {

Value Str(std::string_view s) { return Value::String(std::string(s)); }

// Returns nullopt for a block kind not handled here, such as thinking, and the caller then skips
// it.
std::optional<Value> BlockToTrace(const ContentBlock& b) {
  Object o;
  if (b.type == kBlockText) {
    o.Set("type", Str(kBlockText));
    o.Set("text", Str(b.text));
  } else if (b.type == kBlockImage || b.type == kBlockDocument) {
    o.Set("type", Str(b.type));
    o.Set("media_type", Str(b.media_type));
    o.Set("size_bytes", Value::Int(static_cast<int64_t>(b.DataView().size())));
  } else if (b.type == kBlockToolUse) {
    o.Set("type", Str(kBlockToolUse));
    o.Set("id", Str(b.tool_use_id));
    o.Set("tool", Str(b.tool_name));
    Result<Value> input = json::Parse(b.tool_input);
    // Input that does not parse, such as "{cut", is recorded as null, so one broken tool call does
    // not cost the rest of the trace.
    o.Set("input", input ? *std::move(input) : Value());
  } else if (b.type == kBlockToolResult) {
    o.Set("type", Str(kBlockToolResult));
    o.Set("id", Str(b.tool_use_id));
    o.Set("tool", Str(b.tool_name));
    // When there are sub-blocks the placeholder stands for the whole result, and `b.text` is not
    // recorded.
    o.Set("content", b.sub_blocks.empty() ? Str(b.text) : Str("[multimodal]"));
  } else {
    return std::nullopt;
  }
  return Value::FromObject(std::move(o));
}

}  // namespace

Array MessagesToTrace(const std::vector<Message>& messages) {
  Array out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    Object entry;
    entry.Set("role", Str(m.role));
    // Blocks take precedence: once a message has any, its `content` string is ignored. If every
    // block is dropped, the entry stays with an empty array, so entries still match messages one
    // to one.
    if (m.blocks.empty()) {
      entry.Set("content", Str(m.content));
    } else {
      Array blocks;
      for (const ContentBlock& b : m.blocks) {
        if (std::optional<Value> v = BlockToTrace(b)) blocks.push_back(*std::move(v));
      }
      entry.Set("content", Value::FromArray(std::move(blocks)));
    }
    out.push_back(Value::FromObject(std::move(entry)));
  }
  return out;
}

Object RequestToTrace(const CompletionRequest& req) {
  Object o;
  o.Set("messages", Value::FromArray(MessagesToTrace(req.messages)));
  if (!req.system.empty()) o.Set("system", Str(req.system));
  if (req.temperature) o.Set("temperature", Value::Number(*req.temperature));
  // Tests whether a value is present, not whether it is nonzero, so a budget of 0 is recorded.
  if (req.thinking_budget) o.Set("thinking_budget", Value::Int(*req.thinking_budget));
  if (req.reasoning_effort) o.Set("reasoning_effort", Str(*req.reasoning_effort));
  return o;
}

}  // namespace norvale::llm
