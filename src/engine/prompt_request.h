// Prompt request building: turns a prompt node's settings (prompt files
// included, as the bundle loaded them) and resolved inputs into the
// CompletionRequest of its first LLM call (system and user texts rendered as
// templates, multi-turn messages, files and images as content blocks, the
// output-schema instruction).
// Pure functions apart from reading the image paths an image_sequence names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "bundle/node_settings.h"
#include "llm/provider.h"

namespace norvale::engine {

// Appended to the system text of a node with an output schema, followed
// directly by the schema's JSON.
inline constexpr std::string_view kSchemaInstruction =
    "\n\n---\nYour final answer must be a single JSON object that CONFORMS TO the schema below "
    "\u2014 the concrete data values, not the schema itself. Do NOT output the schema. Do NOT "
    "wrap your answer in a \"properties\" key, and do NOT include \"type\"/\"required\"/"
    "\"properties\" meta keys. Return only the fields the schema describes.\nJSON schema:\n";

// The first request of a prompt node with settings `s`: model, token limit,
// system text (plus the schema instruction), messages, temperature, thinking
// budget and reasoning effort. Output schema and tools are left empty.
Result<llm::CompletionRequest> BuildCompletionRequest(const bundle::PromptSettings& s,
                                                      const Object& inputs);

// The conversation: the settings' "messages" when present, else one user
// message from the user template with every file input attached.
Result<std::vector<llm::Message>> BuildMessages(const bundle::PromptSettings& s,
                                                const Object& inputs);

// The multi-turn form of config "messages".
Result<std::vector<llm::Message>> BuildMultiTurnMessages(
    const std::vector<bundle::PromptTurn>& turns, const Object& inputs);

Result<std::vector<llm::ContentBlock>> BuildContentBlocks(
    const std::vector<bundle::ContentItem>& items, const Object& inputs);

// The blocks of one image_sequence item over `value`, a file array or an
// array of objects naming image paths under item.image_key.
Result<std::vector<llm::ContentBlock>> BuildImageSequenceBlocks(const Value& value,
                                                                const Object& inputs,
                                                                const bundle::ContentItem& item);

// One block per FileValue, per element of a file array and per
// ToolImageOutput among the inputs, visited in name order.
std::vector<llm::ContentBlock> CollectFileBlocks(const Object& inputs);

// An "image" block for an "image/..." media type, else a "document" block.
llm::ContentBlock FileBlock(const Bytes& data, const std::string& media_type);

}  // namespace norvale::engine
