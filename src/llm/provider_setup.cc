#include "llm/provider_setup.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/quote.h"
#include "json/json.h"

namespace norvale::llm {

namespace {

// A variable that is unset or empty gives "".
std::string get(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

std::string baseURL(const EnvLookup& env, std::string_view var, std::string_view fallback) {
  std::string url = get(env, var);
  return url.empty() ? std::string(fallback) : url;
}

// A whole number of seconds from 1 to a day, or nullopt.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || secs < 1 || secs > 86400) {
    return std::nullopt;
  }
  return std::chrono::seconds(secs);
}

std::optional<std::string_view> envVarOf(std::string_view provider) {
  for (const ProviderEnvVar& p : providerEnvVars) {
    if (p.provider == provider) return p.env_var;
  }
  return std::nullopt;
}

// The string a raw JSON config value holds, or nullopt when it is not a string.
std::optional<std::string> rawString(const bundle::RawMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  Result<Value> v = json::Parse(it->second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->AsString();
}

struct Detail {
  std::set<std::string> models;
  std::set<std::string> nodes;
};

class KeyCollector {
 public:
  KeyCollector(const bundle::Bundle& b, const EnvLookup& env) : bundle_(b), env_(env) {}

  void visit(const std::string& name, const std::string& version) {
    if (!visited_.insert(name + "@" + version).second) return;
    const bundle::Flow* flow = bundle_.FindFlow(name + "@" + version);
    if (flow == nullptr) return;
    for (const auto& [node_id, ref] : flow->Nodes) {
      const bundle::Node* node = bundle_.FindNode(ref);
      if (node == nullptr) continue;
      if (std::optional<std::string> model = rawString(node->Config, "model")) {
        noteModel(*model, node_id);
      }
      if (node->Type == "subflow") {
        if (std::optional<std::string> sub = rawString(node->Config, "flow")) {
          bundle::Ref r = bundle::ParseRef(*sub);
          if (r.ok) visit(r.name, r.version);
        }
      }
    }
  }

  std::vector<MissingKeyInfo> result() const {
    std::vector<MissingKeyInfo> out;  // the map keeps them sorted by variable
    for (const auto& [var, d] : missing_) {
      out.push_back({var, {d.models.begin(), d.models.end()}, {d.nodes.begin(), d.nodes.end()}});
    }
    return out;
  }

 private:
  void noteModel(const std::string& model, const std::string& node_id) {
    size_t slash = model.find('/');
    if (slash == std::string::npos) return;
    std::optional<std::string_view> var = envVarOf(std::string_view(model).substr(0, slash));
    if (!var || !get(env_, *var).empty()) return;
    Detail& d = missing_[std::string(*var)];
    d.models.insert(model);
    d.nodes.insert(node_id);
  }

  const bundle::Bundle& bundle_;
  const EnvLookup& env_;
  std::set<std::string> visited_;
  std::map<std::string, Detail> missing_;
};

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::vector<MissingKeyInfo> collectMissingKeys(const bundle::Bundle& bundle, const EnvLookup& env) {
  bundle::Ref entry = bundle::ParseRef(bundle.Manifest.Entry);
  if (!entry.ok) return {};
  KeyCollector collector(bundle, env);
  collector.visit(entry.name, entry.version);
  return collector.result();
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
    std::string text = get(env, s.var);
    if (text.empty()) continue;
    std::optional<std::chrono::milliseconds> value = parseSeconds(text);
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
  return {baseURL(env, "ANTHROPIC_BASE_URL", "https://api.anthropic.com"),
          get(env, "ANTHROPIC_API_KEY"), std::move(http),
          CallLimitsFromEnv(env).value_or(CallLimits())};
}

ProviderClient OpenAIClientFromEnv(const EnvLookup& env,
                                   std::shared_ptr<const net::HttpClient> http) {
  return {baseURL(env, "OPENAI_BASE_URL", "https://api.openai.com/v1"), get(env, "OPENAI_API_KEY"),
          std::move(http), CallLimitsFromEnv(env).value_or(CallLimits())};
}

ProviderClient GeminiClientFromEnv(const EnvLookup& env,
                                   std::shared_ptr<const net::HttpClient> http) {
  return {baseURL(env, "GOOGLE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"),
          get(env, "GEMINI_API_KEY"), std::move(http),
          CallLimitsFromEnv(env).value_or(CallLimits())};
}

ProviderRegistry buildProviderRegistry(const EnvLookup& env,
                                       const std::function<void(std::string_view)>& warn) {
  ProviderRegistry registry("anthropic");
  auto http = std::make_shared<const net::HttpClient>();
  Result<CallLimits> limits = CallLimitsFromEnv(env);
  if (!limits) {
    std::string line = "warning: " + limits.error().message() + "\n";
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
  if (!get(env, "ANTHROPIC_API_KEY").empty()) {
    registry.Register("anthropic",
                      NewAnthropicProvider(with_limits(AnthropicClientFromEnv(env, http))));
  }
  if (!get(env, "OPENAI_API_KEY").empty()) {
    registry.Register("openai", NewOpenAIProvider(with_limits(OpenAIClientFromEnv(env, http))));
  }
  if (!get(env, "GEMINI_API_KEY").empty()) {
    registry.Register("gemini", NewGeminiProvider(with_limits(GeminiClientFromEnv(env, http))));
  }
  return registry;
}

}  // namespace norvale::llm
