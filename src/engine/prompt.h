// The prompt node: builds its completion request, makes one LLM call or runs
// the agentic tool loop (the model calls the node's custom tools, their
// results go back to it, until it answers without tool calls or the
// iteration limit is reached), and turns the final answer into the node's
// output. Every step is reported as a trace event.
// One execution runs on one task; tool calls of a response run in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "engine/output_check.h"
#include "exec/state.h"
#include "llm/provider.h"
#include "tools/tools.h"

namespace norvale::engine {

// What a resumed prompt node continues from: the conversation of its tool
// loop so far and the number of iterations already completed.
struct LoopState {
  std::vector<llm::Message> messages;
  int64_t iteration = 0;
};

// Called after every completed loop iteration (an answer with tool calls
// plus the tool results) with the node's name, its type ("prompt"), the
// conversation so far and the iterations completed. A failure ends the node
// with that error.
using LoopCheckpoint =
    std::function<Result<void>(const std::string& node_name, const std::string& node_type,
                               const std::vector<llm::Message>& messages, int64_t iteration)>;

// The tools a node's settings name.
struct ToolConfig {
  std::vector<llm::ToolDefinition> tools;  // custom tools, in config order
  std::vector<llm::BuiltinTool> builtins;  // provider-managed tools, in config order
  // model-facing name -> tool reference name@version
  std::map<std::string, std::string, std::less<>> names;
  int64_t max_iterations = 0;  // 0 when the config has no "tools"
};

// The tools of settings `s`: built-in tools as named, custom tools looked
// up in `registry` (which may be null when the node names none) for their
// descriptions and input schemas.
Result<ToolConfig> ParseToolConfig(const bundle::PromptSettings& s,
                                   const tools::Registry* registry);

// The model-facing name of a tool reference: "@" becomes "__", then every
// character other than an ASCII letter, digit, "_" or "-" becomes one "_"
// (web.search@1.0.0 -> web_search__1_0_0).
std::string SanitizeToolName(std::string_view ref);

// What a tool result becomes in a tool_result block: the result as compact
// JSON in Text, or, when it holds images, Blocks: a text block with the
// other entries' JSON (when there are any) followed by one image block per
// image, in key order.
struct ToolResultContent {
  std::string text;
  std::vector<llm::ContentBlock> blocks;
};
Result<ToolResultContent> BuildToolResultContent(const Value& result);

// Runs prompt node `node` over its resolved `inputs` (an error there is the
// node's error). `saved` (may be null) resumes its tool loop; `checkpoint`
// (may be empty) is called after each loop iteration. `registry` may be
// null for a node without custom tools. The output object is held to the
// node's output_schema as `check` says; a repair call goes to the node's
// own model, with its events, like the node's other calls.
Result<Value> ExecutePrompt(const RunContext& ctx, const Result<Object>& inputs,
                            const exec::ExecutionContext& exec_ctx,
                            const llm::LLMProvider* provider, const tools::Registry* registry,
                            const LoopState* saved, const bundle::Node& node,
                            const LoopCheckpoint& checkpoint, const OutputCheck& check = {});

}  // namespace norvale::engine
