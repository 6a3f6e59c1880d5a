// The serialised form of Message and ContentBlock, as checkpoints store the
// conversation of an agentic loop in progress: every field under its own
// name, in declared order, every key present. Data is Base64 (null when
// empty), ToolInput the embedded JSON (null when empty), empty lists null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "llm/provider.h"

namespace norvale::llm {

// {"Type":...,"Text":...,"Data":...,"MediaType":...,"ToolUseID":...,
//  "ToolName":...,"ToolInput":...,"IsError":...,"SubBlocks":...}
// A ToolInput that is not valid JSON (an answer cut off inside a tool call)
// is written as a JSON string, so the document stays valid.
void WriteContentBlock(json::Writer& w, const ContentBlock& block);
// {"Role":...,"Content":...,"Blocks":...}
void WriteMessage(json::Writer& w, const Message& message);
// An array of messages (`[]` when empty).
void WriteMessages(json::Writer& w, const std::vector<Message>& messages);
std::string EncodeMessages(const std::vector<Message>& messages);

// Reading accepts the same form, with the usual record rules: unknown keys
// are ignored, keys match regardless of letter case when no exact match
// exists, null leaves a field empty. ToolInput keeps the exact JSON text.
Result<ContentBlock> DecodeContentBlock(const json::Node& node);
Result<Message> DecodeMessage(const json::Node& node);
// An array of messages; null gives none.
Result<std::vector<Message>> DecodeMessages(const json::Node& node);
Result<std::vector<Message>> DecodeMessagesJSON(std::string_view text);

// Writes the JSON text `raw` compactly, keeping member order and number
// text but applying the writer's string escapes. Returns false, writing
// nothing, when `raw` is not valid JSON.
bool WriteRawJSON(json::Writer& w, std::string_view raw);
// The same for a tree already parsed.
void WriteNode(json::Writer& w, const json::Node& node);

}  // namespace norvale::llm
