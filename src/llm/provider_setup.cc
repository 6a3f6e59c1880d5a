/*
 * Builds one client per model provider from environment variables and puts each adapter behind a
 * lane that limits its calls in flight. BuildProviderRegistry reads the call limits and caps
 * first, then wraps and registers an adapter for each provider that has a key, or for all three in
 * a keyless run. A call through a lane runs Enter, then the wrapped provider, then Leave. The
 * calls of one lane share a count of places taken and a back-off end time, both guarded by its
 * mutex, so one call's retry-after delays the others too.
 */
#include "llm/provider_setup.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <utility>

#include "base/mutex.h"
#include "base/quote.h"
#include "json/json.h"
#include "trace/trace.h"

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
  // from_chars stops at the first character it cannot use, so the check on `end` rejects "1.5",
  // where it stops at the dot. A number too large for int64_t sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || secs < 1 || secs > 86400) {
    return std::nullopt;
  }
  return std::chrono::seconds(secs);
}

bool IsKnownProvider(std::string_view name) {
  for (const ProviderEnvVar& p : kProviderEnvVars) {
    if (p.provider == name) return true;
  }
  return false;
}

void Warn(const std::function<void(std::string_view)>& warn, const Error& err) {
  std::string line = "warning: " + err.Message() + "\n";
  if (warn) {
    warn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// Rounds toward zero: a wait of 1.9 ms is traced as 1.
int64_t WholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class ProviderLane : public AdvisingProvider {
 public:
  using Clock = std::chrono::steady_clock;

  ProviderLane(std::string name, size_t max_in_flight, std::unique_ptr<LLMProvider> provider)
      : name_(std::move(name)), cap_(max_in_flight), provider_(std::move(provider)) {}

  Result<CompletionResponse> CompleteAdvised(const RunContext& ctx, const CompletionRequest& req,
                                             RetryAdvice& advice) const override {
    // A failed Enter took no place, so it must return without Leave; otherwise in_flight_ would be
    // decremented for a call that was never counted.
    if (Result<void> entered = Enter(ctx, req.model); !entered) return Fail(entered.error());
    // Runs without mu_ held, so other calls can enter and leave meanwhile. `advice` has to be
    // filled in here before Leave reads the retry-after from it.
    Result<CompletionResponse> resp = provider_->CompleteAdvised(ctx, req, advice);
    Leave(ctx, req.model, resp, advice);
    return resp;
  }

 private:
  // Waits for a place in the lane and for its back-off to pass, then takes
  // the place.
  Result<void> Enter(const RunContext& ctx, const std::string& model) const {
    const Clock::time_point start = Clock::now();
    bool waited = false;
    {
      const std::stop_token token = ctx.Token();
      // Taking mu_ first, the wake cannot fall between a waiter's last look
      // and its sleep.
      std::stop_callback wake(token, [this] {
        MutexLock lock(mu_);
        free_.NotifyAll();
      });
      // Locked only after `wake` is registered: if stop was already requested, the callback runs
      // inside its constructor on this thread and takes mu_ itself. On the way out the lock is
      // released before `wake` is destroyed, because that destructor waits for a callback still
      // running on another thread.
      MutexLock lock(mu_);
      // A stop request counts as ready so that the wait returns; the loop then finds the context
      // done and fails instead of taking a place.
      auto ready = [&]() REQUIRES(mu_) {
        return token.stop_requested() ||
               (Clock::now() >= backoff_until_ && (cap_ == 0 || in_flight_ < cap_));
      };
      for (;;) {
        // Checked before ready(), so a call whose context has ended fails even when a place is
        // free.
        if (ctx.Done()) {
          // A place freed for this waiter goes to the next one.
          free_.NotifyOne();
          return Fail(ctx.DoneError());
        }
        if (ready()) break;
        // Set only when the first look fails, so a call that goes straight in emits no wait event.
        waited = true;
        std::optional<Clock::time_point> until = ctx.Deadline();
        if (Clock::now() < backoff_until_ && (!until || backoff_until_ < *until)) {
          until = backoff_until_;
        }
        if (until) {
          free_.WaitFor(mu_, *until - Clock::now(), ready);
        } else {
          free_.Wait(mu_, ready);
        }
      }
      // Still under the lock that ready() was checked with, so two waiters cannot both take the
      // last place.
      ++in_flight_;
    }
    // Traced after mu_ is released, so writing the event does not hold up other calls of the lane.
    if (waited) {
      trace::Emit(ctx, {.event = kProviderLaneWait,
                        .model = name_ + "/" + model,
                        .duration_ms = WholeMillis(Clock::now() - start)});
    }
    return {};
  }

  // Gives the place back; a transient failure with the server's retry-after
  // holds the lane back for that long.
  void Leave(const RunContext& ctx, const std::string& model,
             const Result<CompletionResponse>& resp, const RetryAdvice& advice) const {
    std::optional<std::chrono::milliseconds> pause;
    // A success, a lasting error, or a missing or zero retry-after leaves the current back-off as
    // it is.
    if (!resp && IsTransient(resp.error()) && advice.retry_after &&
        advice.retry_after->count() > 0) {
      pause = advice.retry_after;
    }
    {
      MutexLock lock(mu_);
      --in_flight_;
      // The later end wins: with the lane held until second 10, a pause of 2 s reported at second
      // 5 would end at 7 and changes nothing. Set in the same locked section as the decrement, so
      // no waiter sees the free place without the back-off.
      if (pause) backoff_until_ = std::max(backoff_until_, Clock::now() + *pause);
    }
    free_.NotifyOne();
    if (pause) {
      trace::Emit(ctx, {.event = kProviderBackoff,
                        .model = name_ + "/" + model,
                        .error = resp.error().Message(),
                        .duration_ms = pause->count()});
    }
  }

  const std::string name_;
  // 0 means no cap.
  const size_t cap_;
  const std::unique_ptr<LLMProvider> provider_;
  mutable Mutex mu_;
  mutable CondVar free_;  // a place came free, or a waiter's context is done
  // Calls that passed Enter and have not yet reached Leave. Mutable because CompleteAdvised is
  // const.
  mutable size_t in_flight_ GUARDED_BY(mu_) = 0;
  mutable Clock::time_point backoff_until_ GUARDED_BY(mu_){};
};

}  // namespace

Result<void> AddRequestCap(RequestCaps& caps, std::string_view spec) {
  size_t eq = spec.find('=');
  std::string_view provider = spec.substr(0, eq);
  // Without the test for npos, eq + 1 would wrap to 0 and the whole spec would be taken as the
  // count.
  std::string_view count = eq == std::string_view::npos ? std::string_view() : spec.substr(eq + 1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  // The form is checked before the name, so "mistral=x" is reported as malformed, not as an
  // unknown provider. `caps` is untouched on either failure.
  if (eq == std::string_view::npos || ec != std::errc() || end != count.data() + count.size() ||
      n < 1 || n > kMaxRequestCap) {
    return Fail(Quote(spec) + ": want provider=N with N a whole number from 1 to 100000");
  }
  if (!IsKnownProvider(provider)) {
    return Fail(Quote(spec) + ": unknown provider " + Quote(provider) +
                " (want anthropic, openai or gemini)");
  }
  caps.insert_or_assign(std::string(provider), n);
  return {};
}

Result<RequestCaps> ParseRequestCaps(std::string_view list) {
  RequestCaps caps;
  // Needed because the loop would pass "" to AddRequestCap, which rejects it.
  if (list.empty()) return caps;
  for (;;) {
    // At the last item `comma` is npos and substr takes the rest. A trailing comma leaves an empty
    // last item, which fails.
    size_t comma = list.find(',');
    if (Result<void> r = AddRequestCap(caps, list.substr(0, comma)); !r) {
      return Fail(std::move(r.error()));
    }
    if (comma == std::string_view::npos) return caps;
    list.remove_prefix(comma + 1);
  }
}

std::unique_ptr<LLMProvider> NewProviderLane(std::string name, size_t max_in_flight,
                                             std::unique_ptr<LLMProvider> provider) {
  return std::make_unique<ProviderLane>(std::move(name), max_in_flight, std::move(provider));
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating null, which a string_view does not promise, hence the copy.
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
  // Pairs each variable with the field of `limits` it sets. The first malformed value ends the
  // loop, and no partly filled limits are returned.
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

// Drops the error of a malformed limit without a word; BuildProviderRegistry is the one that
// warns.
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
                                       const std::function<void(std::string_view)>& warn,
                                       const RequestCaps& caps,
                                       std::shared_ptr<const net::HttpClient> http, bool keyless) {
  ProviderRegistry registry("anthropic");
  if (http == nullptr) http = std::make_shared<const net::HttpClient>();
  // Read once here so that a malformed limit gives one warning, however many providers are
  // registered.
  Result<CallLimits> limits = CallLimitsFromEnv(env);
  if (!limits) Warn(warn, limits.error());
  RequestCaps env_caps;
  // A malformed list leaves env_caps empty, even if some of its items were valid.
  if (std::string text = Get(env, kMaxRequestsVar); !text.empty()) {
    Result<RequestCaps> parsed = ParseRequestCaps(text);
    if (parsed) {
      env_caps = std::move(*parsed);
    } else {
      Warn(warn, Error::Wrap(std::string(kMaxRequestsVar) + "=" + Quote(text),
                             std::move(parsed.error())));
    }
  }
  // The caller's cap wins over the environment's: with anthropic=3 in `caps` and anthropic=2 in
  // the variable, the lane gets 3. A provider in neither gets 0, no cap, but still has a lane and
  // so its back-off.
  auto register_lane = [&](std::string_view name, std::unique_ptr<LLMProvider> adapter) {
    size_t cap = 0;
    if (auto it = caps.find(name); it != caps.end()) {
      cap = it->second;
    } else if (auto env_it = env_caps.find(name); env_it != env_caps.end()) {
      cap = env_it->second;
    }
    registry.Register(std::string(name),
                      NewProviderLane(std::string(name), cap, std::move(adapter)));
  };
  auto with_limits = [&](ProviderClient client) {
    client.limits = limits.value_or(CallLimits());
    return client;
  };
  if (keyless || !Get(env, "ANTHROPIC_API_KEY").empty()) {
    register_lane("anthropic",
                  NewAnthropicProvider(with_limits(AnthropicClientFromEnv(env, http))));
  }
  if (keyless || !Get(env, "OPENAI_API_KEY").empty()) {
    register_lane("openai", NewOpenAIProvider(with_limits(OpenAIClientFromEnv(env, http))));
  }
  if (keyless || !Get(env, "GEMINI_API_KEY").empty()) {
    register_lane("gemini", NewGeminiProvider(with_limits(GeminiClientFromEnv(env, http))));
  }
  return registry;
}

}  // namespace norvale::llm
