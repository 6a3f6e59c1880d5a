// Provider set-up for a run: which API keys a bundle's flows need and lack
// (reported all at once before the run starts), and the ProviderRegistry
// with one adapter per provider whose key is set. Both read the same
// environment variables, through an EnvLookup so that tests need not touch
// the process environment.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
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

// The most calls in flight at once, by provider name; a provider not named
// has no cap.
using RequestCaps = std::map<std::string, size_t, std::less<>>;

// A registry with default provider "anthropic" holding an adapter for each
// provider whose API key is set and non-empty. The adapters share one HTTP
// client; base URLs come from ANTHROPIC_BASE_URL, OPENAI_BASE_URL and
// GOOGLE_GEMINI_BASE_URL (unset or empty: the public endpoints), call
// limits from the variables below. A malformed limit is reported on
// `warn` ("warning: " and the error of CallLimitsFromEnv) and keeps its
// default.
// Every adapter sits behind its provider's lane (see NewProviderLane),
// capped by `caps` or, for a provider `caps` does not name, by
// NORVALE_MAX_REQUESTS; a malformed NORVALE_MAX_REQUESTS is reported on
// `warn` and caps nothing.
// The adapters talk through `http` (null: a client of their own). With
// `keyless`, every provider is registered, with no key unless the
// environment holds one: for runs answered from a cassette, which need none.
ProviderRegistry BuildProviderRegistry(const EnvLookup& env = ProcessEnv(),
                                       const std::function<void(std::string_view)>& warn = {},
                                       const RequestCaps& caps = {},
                                       std::shared_ptr<const net::HttpClient> http = nullptr,
                                       bool keyless = false);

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

// ---- Lanes: the calls of one provider in flight at once ----

// The default caps, as a comma-separated list of provider=N
// ("anthropic=8,openai=4"); `norvale run --max-requests provider=N`
// overrides it provider by provider.
inline constexpr std::string_view kMaxRequestsVar = "NORVALE_MAX_REQUESTS";
inline constexpr size_t kMaxRequestCap = 100'000;

// Adds one "provider=N" to `caps`, replacing an earlier cap of that
// provider. Fails with `%q: want provider=N with N a whole number from 1 to
// 100000` or `%q: unknown provider %q (want anthropic, openai or gemini)`.
Result<void> AddRequestCap(RequestCaps& caps, std::string_view spec);
// The caps of a comma-separated list of provider=N; "" gives none.
Result<RequestCaps> ParseRequestCaps(std::string_view list);

// Trace events of the lanes, JSON lines only. provider_lane_wait: a call
// waited `duration_ms` for a place in its provider's lane or for the lane's
// back-off to pass. provider_backoff: a failed call's server asked for a
// pause of `duration_ms`, which every call of the lane now takes before it
// starts; `error` is that call's error. Both name the call's `model` as
// "provider/model".
inline constexpr std::string_view kProviderLaneWait = "provider_lane_wait";
inline constexpr std::string_view kProviderBackoff = "provider_backoff";

// `provider` (named `name`) behind a lane: at most `max_in_flight` of its
// calls run at once (0: no cap), the rest wait their turn; and a transient
// failure whose server said when to retry (a 429 or 529 with retry-after)
// holds back every call of the lane for that long, so that hundreds of
// calls do not each hammer a provider that asked for a pause. A wait ends
// at once with the context's error when the context is done. Waiting
// threads sleep; they cost no CPU.
std::unique_ptr<LLMProvider> NewProviderLane(std::string name, size_t max_in_flight,
                                             std::unique_ptr<LLMProvider> provider);

}  // namespace norvale::llm
