#include "llm/request_trace.h"

#include <optional>
#include <string>
#include <utility>

#include "json/json.h"

namespace norvale::llm {
namespace {

Value Str(std::string_view s) { return Value::String(std::string(s)); }

std::optional<Value> blockToTrace(const ContentBlock& b) {
  Object o;
  if (b.Type == kBlockText) {
    o.Set("type", Str(kBlockText));
    o.Set("text", Str(b.Text));
  } else if (b.Type == kBlockImage || b.Type == kBlockDocument) {
    o.Set("type", Str(b.Type));
    o.Set("media_type", Str(b.MediaType));
    o.Set("size_bytes", Value::Int(static_cast<int64_t>(b.DataView().size())));
  } else if (b.Type == kBlockToolUse) {
    o.Set("type", Str(kBlockToolUse));
    o.Set("id", Str(b.ToolUseID));
    o.Set("tool", Str(b.ToolName));
    Result<Value> input = json::Parse(b.ToolInput);
    o.Set("input", input ? *std::move(input) : Value());
  } else if (b.Type == kBlockToolResult) {
    o.Set("type", Str(kBlockToolResult));
    o.Set("id", Str(b.ToolUseID));
    o.Set("tool", Str(b.ToolName));
    o.Set("content", b.SubBlocks.empty() ? Str(b.Text) : Str("[multimodal]"));
  } else {
    return std::nullopt;
  }
  return Value::FromObject(std::move(o));
}

}  // namespace

Array messagesToTrace(const std::vector<Message>& messages) {
  Array out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    Object entry;
    entry.Set("role", Str(m.Role));
    if (m.Blocks.empty()) {
      entry.Set("content", Str(m.Content));
    } else {
      Array blocks;
      for (const ContentBlock& b : m.Blocks) {
        if (std::optional<Value> v = blockToTrace(b)) blocks.push_back(*std::move(v));
      }
      entry.Set("content", Value::FromArray(std::move(blocks)));
    }
    out.push_back(Value::FromObject(std::move(entry)));
  }
  return out;
}

Object requestToTrace(const CompletionRequest& req) {
  Object o;
  o.Set("messages", Value::FromArray(messagesToTrace(req.Messages)));
  if (!req.System.empty()) o.Set("system", Str(req.System));
  if (req.Temperature) o.Set("temperature", Value::Number(*req.Temperature));
  if (req.ThinkingBudget) o.Set("thinking_budget", Value::Int(*req.ThinkingBudget));
  if (req.ReasoningEffort) o.Set("reasoning_effort", Str(*req.ReasoningEffort));
  return o;
}

}  // namespace norvale::llm
