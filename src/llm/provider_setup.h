// Provider set-up for a run: which API keys a bundle's flows need and lack
// (reported all at once before the run starts), and the ProviderRegistry
// with one adapter per provider whose key is set. Both read the same
// environment variables, through an EnvLookup so that tests need not touch
// the process environment.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {

// The value of an environment variable, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Reads the process environment.
EnvLookup ProcessEnv();

struct ProviderEnvVar {
  std::string_view provider;
  std::string_view env_var;
};
// The variable holding each provider's API key.
inline constexpr std::array<ProviderEnvVar, 3> kProviderEnvVars = {{
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
}};

// A registry with default provider "anthropic" holding an adapter for each
// provider whose API key is set and non-empty. The adapters share one HTTP
// client; base URLs come from ANTHROPIC_BASE_URL, OPENAI_BASE_URL and
// GOOGLE_GEMINI_BASE_URL (unset or empty: the public endpoints), call
// limits from the variables below. A malformed limit is reported on
// `warn` ("warning: " and the error of CallLimitsFromEnv) and keeps its
// default.
ProviderRegistry BuildProviderRegistry(const EnvLookup& env = ProcessEnv(),
                                       const std::function<void(std::string_view)>& warn = {});

// Environment variables that change the limits of every model call, each a
// whole number of seconds (1 to 86400): the longest silence of a stream
// (default 300) and the longest call (default 1800).
inline constexpr std::string_view kStreamIdleTimeoutVar = "NORVALE_STREAM_IDLE_TIMEOUT";
inline constexpr std::string_view kCallTimeoutVar = "NORVALE_LLM_CALL_TIMEOUT";

// The call limits with those variables applied; an unset or empty variable
// keeps the default. A malformed value fails with
// "<VAR>=%q: want a whole number of seconds from 1 to 86400".
Result<CallLimits> CallLimitsFromEnv(const EnvLookup& env = ProcessEnv());

// The connection settings of one provider from the environment (key, base
// URL and call limits; a malformed limit keeps its default), over `http`. Used by
// buildProviderRegistry and by callers that talk to a provider API directly.
ProviderClient AnthropicClientFromEnv(const EnvLookup& env,
                                      std::shared_ptr<const net::HttpClient> http);
ProviderClient OpenAIClientFromEnv(const EnvLookup& env,
                                   std::shared_ptr<const net::HttpClient> http);
ProviderClient GeminiClientFromEnv(const EnvLookup& env,
                                   std::shared_ptr<const net::HttpClient> http);

}  // namespace norvale::llm
