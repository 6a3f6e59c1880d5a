// Prompt request building: turns a prompt node's config, prompt files and
// resolved inputs into the CompletionRequest of its first LLM call (system
// and user texts rendered as templates, multi-turn messages, files and images
// as content blocks, the output-schema instruction).
// Pure functions apart from reading the node's prompt files and image paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "llm/provider.h"

namespace norvale::engine {

// Token limit of a prompt node without "max_tokens".
inline constexpr int64_t kDefaultMaxTokens = 16000;

// Appended to the system text of a node with an output schema, followed
// directly by the schema's JSON.
inline constexpr std::string_view kSchemaInstruction =
    "\n\n---\nYour final answer must be a single JSON object that CONFORMS TO the schema below "
    "\u2014 the concrete data values, not the schema itself. Do NOT output the schema. Do NOT "
    "wrap your answer in a \"properties\" key, and do NOT include \"type\"/\"required\"/"
    "\"properties\" meta keys. Return only the fields the schema describes.\nJSON schema:\n";

// A node's output_schema as compact JSON: the top-level keys in byte order,
// each value the file's raw JSON without its insignificant white space
// (inner members in the order written).
std::string SchemaJson(const bundle::RawMap& schema);

// The first request of a prompt node: model `model`, token limit, system
// text (plus the schema instruction), messages, temperature, thinking budget
// and reasoning effort. Output schema and tools are left empty.
Result<llm::CompletionRequest> BuildCompletionRequest(const bundle::Node& node,
                                                      const std::string& node_dir,
                                                      const Object& inputs, std::string model);

// The conversation: config "messages" when present, else one user message
// from "user" or user.prompt with every file input attached.
Result<std::vector<llm::Message>> BuildMessages(const bundle::RawMap& config,
                                                const std::string& node_dir, const Object& inputs);

// The multi-turn form: `raw` is the JSON text of config "messages".
Result<std::vector<llm::Message>> BuildMultiTurnMessages(std::string_view raw,
                                                         const Object& inputs);

// One element of a multi-turn message's "content" array.
struct ContentItemConfig {
  std::string type;       // "text", "image" or "image_sequence"
  std::string value;      // "text": template
  std::string input;      // "image", "image_sequence": the input holding the file(s)
  std::string label;      // "image_sequence": template placed before each image
  std::string image_key;  // "image_sequence" over objects: the key of the path
};

Result<std::vector<llm::ContentBlock>> BuildContentBlocks(
    const std::vector<ContentItemConfig>& items, const Object& inputs);

// The blocks of one image_sequence item over `value`, a file array or an
// array of objects naming image paths under item.ImageKey.
Result<std::vector<llm::ContentBlock>> BuildImageSequenceBlocks(const Value& value,
                                                                const Object& inputs,
                                                                const ContentItemConfig& item);

// One block per FileValue, per element of a file array and per
// ToolImageOutput among the inputs, visited in name order.
std::vector<llm::ContentBlock> CollectFileBlocks(const Object& inputs);

// An "image" block for an "image/..." media type, else a "document" block.
llm::ContentBlock FileBlock(const Bytes& data, const std::string& media_type);

// config[key] when present (it must be a JSON string; null reads as ""),
// else the content of the file `file_name` in `node_dir` ("" when it does
// not exist). The file must be a regular file of at most kBundleFileLimit
// inside `node_dir` once symbolic links are resolved.
Result<std::string> ResolveText(const bundle::RawMap& config, std::string_view key,
                                const std::string& node_dir, std::string_view file_name);

}  // namespace norvale::engine
