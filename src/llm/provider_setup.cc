#include "llm/provider_setup.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/quote.h"
#include "json/json.h"

namespace norvale::llm {

namespace {

// A variable that is unset or empty gives "".
std::string Get(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

std::string BaseUrl(const EnvLookup& env, std::string_view var, std::string_view fallback) {
  std::string url = Get(env, var);
  return url.empty() ? std::string(fallback) : url;
}

// A whole number of seconds from 1 to a day, or nullopt.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || secs < 1 || secs > 86400) {
    return std::nullopt;
  }
  return std::chrono::seconds(secs);
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<CallLimits> CallLimitsFromEnv(const EnvLookup& env) {
  CallLimits limits;
  struct Setting {
    std::string_view var;
    std::chrono::milliseconds* field;
  };
  const Setting settings[] = {{kStreamIdleTimeoutVar, &limits.idle_timeout},
                              {kCallTimeoutVar, &limits.call_timeout}};
  for (const Setting& s : settings) {
    std::string text = Get(env, s.var);
    if (text.empty()) continue;
    std::optional<std::chrono::milliseconds> value = ParseSeconds(text);
    if (!value) {
      return Fail(std::string(s.var) + "=" + Quote(text) +
                  ": want a whole number of seconds from 1 to 86400");
    }
    *s.field = *value;
  }
  return limits;
}

ProviderClient AnthropicClientFromEnv(const EnvLookup& env,
                                      std::shared_ptr<const net::HttpClient> http) {
  return {BaseUrl(env, "ANTHROPIC_BASE_URL", "https://api.anthropic.com"),
          Get(env, "ANTHROPIC_API_KEY"), std::move(http),
          CallLimitsFromEnv(env).value_or(CallLimits())};
}

ProviderClient OpenAIClientFromEnv(const EnvLookup& env,
                                   std::shared_ptr<const net::HttpClient> http) {
  return {BaseUrl(env, "OPENAI_BASE_URL", "https://api.openai.com/v1"), Get(env, "OPENAI_API_KEY"),
          std::move(http), CallLimitsFromEnv(env).value_or(CallLimits())};
}

ProviderClient GeminiClientFromEnv(const EnvLookup& env,
                                   std::shared_ptr<const net::HttpClient> http) {
  return {BaseUrl(env, "GOOGLE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"),
          Get(env, "GEMINI_API_KEY"), std::move(http),
          CallLimitsFromEnv(env).value_or(CallLimits())};
}

ProviderRegistry BuildProviderRegistry(const EnvLookup& env,
                                       const std::function<void(std::string_view)>& warn) {
  ProviderRegistry registry("anthropic");
  auto http = std::make_shared<const net::HttpClient>();
  Result<CallLimits> limits = CallLimitsFromEnv(env);
  if (!limits) {
    std::string line = "warning: " + limits.error().Message() + "\n";
    if (warn) {
      warn(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  auto with_limits = [&](ProviderClient client) {
    client.limits = limits.value_or(CallLimits());
    return client;
  };
  if (!Get(env, "ANTHROPIC_API_KEY").empty()) {
    registry.Register("anthropic",
                      NewAnthropicProvider(with_limits(AnthropicClientFromEnv(env, http))));
  }
  if (!Get(env, "OPENAI_API_KEY").empty()) {
    registry.Register("openai", NewOpenAIProvider(with_limits(OpenAIClientFromEnv(env, http))));
  }
  if (!Get(env, "GEMINI_API_KEY").empty()) {
    registry.Register("gemini", NewGeminiProvider(with_limits(GeminiClientFromEnv(env, http))));
  }
  return registry;
}

}  // namespace norvale::llm
