#include "llm/provider.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "base/quote.h"
#include "llm/provider_http.h"

namespace norvale::llm {

namespace {

// Phrases of failures worth another attempt. Status numbers carry a leading
// blank so that they match a status that follows a blank in the message.
constexpr std::array<std::string_view, 16> kTransientPhrases = {
    " 408",
    " 429",
    " 500",
    " 502",
    " 503",
    " 504",
    " 529",
    "overloaded",
    "rate limit",
    "rate_limit",
    "resource_exhausted",
    "unavailable",
    "internal server error",
    "connection reset",
    "unexpected eof",
    "i/o timeout",
};

bool hasTransientPhrase(std::string_view text) {
  std::string l = detail::Lower(text);
  return std::any_of(kTransientPhrases.begin(), kTransientPhrases.end(),
                     [&](std::string_view p) { return l.find(p) != std::string::npos; });
}

// "<whole>[.<frac>]<unit>" with the fraction's trailing zeros dropped.
std::string withFraction(uint64_t whole, uint64_t frac, int frac_digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<size_t>(frac_digits) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += unit;
  return out;
}

void writeToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool IsKnownBuiltinTool(std::string_view name) {
  return std::find(knownBuiltinTools.begin(), knownBuiltinTools.end(), name) !=
         knownBuiltinTools.end();
}

ParsedModel parseModel(std::string_view model, std::string_view default_provider) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos) return {std::string(default_provider), std::string(model)};
  return {std::string(model.substr(0, slash)), std::string(model.substr(slash + 1))};
}

bool isTransient(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (hasTransientPhrase(e->message())) return true;
  }
  return false;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string sign = d.count() < 0 ? "-" : "";
  uint64_t ns =
      d.count() < 0 ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (ns == 0) return "0s";
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + withFraction(ns / 1'000, ns % 1'000, 3, "µs");
  if (ns < 1'000'000'000) return sign + withFraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  uint64_t secs = ns / 1'000'000'000;
  std::string out = withFraction(secs % 60, ns % 1'000'000'000, 9, "s");
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

ProviderRegistry::ProviderRegistry(std::string default_provider)
    : default_provider_(std::move(default_provider)),
      sleep_([](const RunContext& ctx, std::chrono::steady_clock::duration d) {
        return ctx.SleepFor(d);
      }),
      retry_sink_(writeToStderr) {}

void ProviderRegistry::Register(std::string name, std::unique_ptr<LLMProvider> provider) {
  providers_[std::move(name)] = std::move(provider);
}

Result<CompletionResponse> ProviderRegistry::Complete(const RunContext& ctx,
                                                      const CompletionRequest& req) const {
  ParsedModel parsed = parseModel(req.Model, default_provider_);
  auto it = providers_.find(parsed.provider);
  if (it == providers_.end()) {
    return Fail("provider " + Quote(parsed.provider) +
                " not registered (model: " + Quote(req.Model) + ")");
  }
  CompletionRequest bare = req;
  bare.Model = std::move(parsed.model);
  for (size_t attempt = 0;; ++attempt) {
    Result<CompletionResponse> resp = it->second->Complete(ctx, bare);
    if (resp) return resp;
    if (attempt >= retryDelays.size() || !isTransient(resp.error())) return resp;
    std::chrono::seconds delay = retryDelays[attempt];
    retry_sink_("provider " + parsed.provider + ": transient error, retry " +
                std::to_string(attempt + 1) + "/" + std::to_string(retryDelays.size()) + " in " +
                FormatDuration(delay) + ": " + resp.error().message() + "\n");
    // A cancelled wait ends the call with the provider's error, not with
    // the cancellation.
    if (!sleep_(ctx, delay)) return resp;
  }
}

}  // namespace norvale::llm
