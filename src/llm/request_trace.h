// The trace digest of an LLM request: its messages with files and images
// reduced to their type, media type and size, and its sampling settings.
// For the `inputs` of llm_request events. Pure functions.
#pragma once

#include "base/value.h"
#include "llm/provider.h"

namespace norvale::llm {

// {"messages": [...], "system"?, "temperature"?, "thinking_budget"?,
// "reasoning_effort"?}; model, token limit, schema and tools are left out.
Object RequestToTrace(const CompletionRequest& req);

// One {"role", "content"} entry per message: the text when the message has
// no blocks, else one summary per text, image, document, tool_use and
// tool_result block (other kinds are dropped).
Array MessagesToTrace(const std::vector<Message>& messages);

}  // namespace norvale::llm
