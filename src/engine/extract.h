// Structured output extraction: turns a prompt node's final answer into its
// output object. Without an output schema the answer is used as JSON when
// it is exactly an object, else as {"text": answer}. With a schema the text
// is searched leniently for an object (code fences, surrounding prose), an
// echo of the schema's shape is unwrapped, and when no object is found a
// small Anthropic model is asked, in one direct call, to extract the data.
// Thread-safe: no state is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/node_settings.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "llm/provider_setup.h"
#include "llm/usage.h"

namespace norvale::engine {

// The model and token limit of the extraction call.
inline constexpr std::string_view kExtractionModel = "claude-haiku-4-5-20251001";
inline constexpr int64_t kExtractionMaxTokens = 8192;

// The system text of the extraction call.
inline constexpr std::string_view kExtractionPrompt =
    "You are a JSON extraction assistant. You are given a raw text response and a JSON schema "
    "that describes the desired output. Return ONLY a single JSON object that is an INSTANCE "
    "conforming to the schema \u2014 the concrete data values. Do NOT return the schema itself, "
    "do NOT wrap the result in a \"properties\" key, and do NOT include "
    "\"type\"/\"required\"/\"properties\" meta keys. No explanation, no markdown, no code fences.";

// The output object of a final answer. `schema` is the node's output_schema
// (its json empty when it has none). The extraction call reaches the Anthropic API
// named by `env` (ANTHROPIC_BASE_URL, ANTHROPIC_API_KEY); `meter`, when
// given, checks it against the run's budget and counts it for `node`.
Result<Object> ExtractOrHaiku(const RunContext& ctx, const bundle::OutputSchema& schema,
                              const llm::CompletionResponse& resp,
                              const llm::EnvLookup& env = llm::ProcessEnv(),
                              const llm::UsageMeter* meter = nullptr, std::string_view node = "");

// The path without a schema: the whole answer as a JSON object, else
// {"text": answer}.
Result<Object> ExtractOutput(const llm::CompletionResponse& resp);

// The first JSON object found in `text`: the whole text after a leading
// code fence is removed, else the span from its first "{" to its last "}".
std::optional<Object> ParseJsonFlexible(std::string_view text);

// data["properties"] when `data` only wraps the real fields beside schema
// words ("type", "required", ...) and the schema unwraps echoes
// (schema.unwrap_echo); otherwise `data` unchanged.
std::optional<Object> UnwrapSchemaEcho(std::optional<Object> data,
                                       const bundle::OutputSchema& schema);

// Asks kExtractionModel for an object conforming to `schema` found in
// `text`, in one non-streaming Messages API call to `client` (no retries).
// Errors read "haiku extraction: ...". `meter` and `node` as for
// ExtractOrHaiku.
Result<Object> ExtractWithHaiku(const RunContext& ctx, std::string_view text,
                                const bundle::OutputSchema& schema,
                                const llm::ProviderClient& client,
                                const llm::UsageMeter* meter = nullptr, std::string_view node = "");

}  // namespace norvale::engine
