// The router's LLM classification (config "decide_with"): a model sorts the
// router's inputs into one of a fixed set of choices before the branches
// are tested, and the choice becomes the input named "decision".
// Stateless: routers classify concurrently inside parallel branches and map
// items, sharing the provider.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/node_settings.h"
#include "llm/provider.h"

namespace norvale::engine {

// The system text of every classification call.
inline constexpr std::string_view kClassifySystem =
    "You are a classification assistant. Respond ONLY with valid JSON matching the requested "
    "schema. Do not include any explanation, preamble, or markdown formatting.";

struct LLMDecision {
  std::string decision;  // one of the configured choices
  std::string model;     // the configured model string
};

// Classifies `inputs` with the router's `decide_with` settings: renders its
// prompt template (a "./" prompt file's content, loaded with the bundle),
// asks `provider` for {"decision": <choice>} under a JSON schema, and checks
// the answer against the choices. Emits llm_request and
// llm_response for `node_name` to the tracer of `ctx`.
Result<LLMDecision> ExecuteLlmDecision(const RunContext& ctx, const std::string& node_name,
                                       const bundle::DecideWithSettings& decide_with,
                                       const Object& inputs, const llm::LLMProvider* provider);

// The JSON of a model's reply: the trimmed text when it starts with "{",
// else the inside of its first ```json (or ```) fence, else the trimmed text.
std::string ExtractJson(std::string_view text);

}  // namespace norvale::engine
