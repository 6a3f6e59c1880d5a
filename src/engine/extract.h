// Structured output extraction: turns a prompt node's final answer into its
// output object. Without an output schema the answer is used as JSON when
// it is exactly an object, else as {"text": answer}. With a schema the text
// is searched leniently for an object (code fences, surrounding prose), an
// echo of the schema's shape is unwrapped, and when no object is found a
// small model is asked to extract the data: Anthropic's, in one direct
// call, when its key is set, else one of the node's own provider, or the
// model NORVALE_EXTRACTION_MODEL names.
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

// The variable that names the extraction call's model as "provider/model".
inline constexpr std::string_view kExtractionModelVar = "NORVALE_EXTRACTION_MODEL";

// The model the extraction call asks.
struct ExtractionModel {
  std::string provider{};  // anthropic, openai or gemini
  std::string model{};     // without the provider
};

// The model of `env`'s NORVALE_EXTRACTION_MODEL when it is set; else
// kExtractionModel when ANTHROPIC_API_KEY is set or `anthropic_keyless` (a
// replayed run); else the small model of `node_provider`, the provider of
// the node whose answer is extracted. Fails on a variable that names no
// known provider and model.
Result<ExtractionModel> ChooseExtractionModel(const llm::EnvLookup& env,
                                              std::string_view node_provider,
                                              bool anthropic_keyless = false);

// The system text of the extraction call.
inline constexpr std::string_view kExtractionPrompt =
    "You are a JSON extraction assistant. You are given a raw text response and a JSON schema "
    "that describes the desired output. Return ONLY a single JSON object that is an INSTANCE "
    "conforming to the schema \u2014 the concrete data values. Do NOT return the schema itself, "
    "do NOT wrap the result in a \"properties\" key, and do NOT include "
    "\"type\"/\"required\"/\"properties\" meta keys. No explanation, no markdown, no code fences.";

// The output object of a final answer. `schema` is the node's output_schema
// (its json empty when it has none). The extraction call goes to the model
// ChooseExtractionModel picks for `node_provider`: an Anthropic one through
// the API named by `env` (ANTHROPIC_BASE_URL, ANTHROPIC_API_KEY), any other
// through `meter`, the run's provider. `meter`, when given, checks the call
// against the run's budget and counts it for `node`.
Result<Object> ExtractOrHaiku(const RunContext& ctx, const bundle::OutputSchema& schema,
                              const llm::CompletionResponse& resp,
                              const llm::EnvLookup& env = llm::ProcessEnv(),
                              const llm::UsageMeter* meter = nullptr, std::string_view node = "",
                              std::string_view node_provider = "anthropic");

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

// Asks the Anthropic `model` for an object conforming to `schema` found in
// `text`, in one non-streaming Messages API call to `client` (no retries).
// Errors read "haiku extraction: ...". `meter` and `node` as for
// ExtractOrHaiku.
Result<Object> ExtractWithHaiku(const RunContext& ctx, std::string_view text,
                                const bundle::OutputSchema& schema,
                                const llm::ProviderClient& client,
                                const llm::UsageMeter* meter = nullptr, std::string_view node = "",
                                std::string_view model = kExtractionModel);

}  // namespace norvale::engine
