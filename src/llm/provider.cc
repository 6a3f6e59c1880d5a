/*
 * Sends a completion request to the provider named in its model string and retries transient
 * failures after a wait. The registry splits the name, looks up the provider and loops over a
 * fixed list of delays, which a provider's own advice can lengthen. Reporting and waiting go
 * through two stored callables. The free functions here read Retry-After values and print
 * durations for the retry line.
 */
#include "llm/provider.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/quote.h"
#include "llm/internal/provider_http.h"
#include "net/http_client.h"

namespace norvale::llm {

namespace {

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") in seconds
// since the epoch. Kept in seconds: a date centuries off would overflow the
// clock's nanoseconds.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // strptime needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  std::tm tm{};
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match, so anything after GMT makes the date unreadable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// "<whole>[.<frac>]<unit>" with the fraction's trailing zeros dropped.
std::string WithFraction(uint64_t whole, uint64_t frac, int frac_digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the leading zeros that to_string drops. For 1050000 ns the fraction 50000 becomes
    // 050000 and then 05, giving 1.05ms rather than 1.5ms. The fraction must fit in frac_digits
    // digits, or this unsigned subtraction wraps.
    digits.insert(0, static_cast<size_t>(frac_digits) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += unit;
  return out;
}

void WriteToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool IsKnownBuiltinTool(std::string_view name) {
  return std::find(kNownBuiltinTools.begin(), kNownBuiltinTools.end(), name) !=
         kNownBuiltinTools.end();
}

// Splits at the first slash, so "a/b/c" is model "b/c" of provider "a". A leading slash gives an
// empty provider name, not the default one.
ParsedModel ParseModel(std::string_view model, std::string_view default_provider) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos) return {std::string(default_provider), std::string(model)};
  return {std::string(model.substr(0, slash)), std::string(model.substr(slash + 1))};
}

bool IsTransient(const Error& err) { return err.Is(net::kTransient); }

std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Must come before the digit test, which is true for empty text and would read it as 0 seconds.
  if (value.empty()) return std::nullopt;
  const milliseconds cap = kMaxRetryAfter;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any number of digits: compare as text would overflow, so stop at the cap.
    uint64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + static_cast<uint64_t>(c - '0');
      // While the loop goes on, secs is below the cap, so the next multiplication by ten cannot
      // overflow.
      if (secs >= static_cast<uint64_t>(kMaxRetryAfter.count())) return cap;
    }
    return milliseconds(static_cast<int64_t>(secs) * 1000);
  }
  std::optional<int64_t> when = ParseHttpDate(value);
  if (!when) return std::nullopt;
  const int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*when <= now_secs) return milliseconds(0);
  // Compares in whole seconds first, so a far-off date does not reach the finer clock arithmetic
  // below.
  if (*when - now_secs >= kMaxRetryAfter.count()) return cap;
  return std::min(cap,
                  std::chrono::ceil<milliseconds>(
                      std::chrono::system_clock::from_time_t(static_cast<time_t>(*when)) - now));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string sign = d.count() < 0 ? "-" : "";
  // The magnitude is taken as unsigned because the lowest signed value has no positive
  // counterpart.
  uint64_t ns =
      d.count() < 0 ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (ns == 0) return "0s";
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + WithFraction(ns / 1'000, ns % 1'000, 3, "µs");
  if (ns < 1'000'000'000) return sign + WithFraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  uint64_t secs = ns / 1'000'000'000;
  // Builds from the right: 3723.5 seconds gives "3.5s", then "2m3.5s", then "1h2m3.5s". Zero units
  // below a larger one stay, as in "1h0m0s".
  std::string out = WithFraction(secs % 60, ns % 1'000'000'000, 9, "s");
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
      retry_sink_(WriteToStderr) {}

// A second provider under the same name replaces the first. No lock is taken here or in Complete,
// so register before requests run on other threads.
void ProviderRegistry::Register(std::string name, std::unique_ptr<LLMProvider> provider) {
  providers_[std::move(name)] = std::move(provider);
}

Result<CompletionResponse> ProviderRegistry::Complete(const RunContext& ctx,
                                                      const CompletionRequest& req) const {
  ParsedModel parsed = ParseModel(req.model, default_provider_);
  auto it = providers_.find(parsed.provider);
  if (it == providers_.end()) {
    return Fail("provider " + Quote(parsed.provider) +
                " not registered (model: " + Quote(req.model) + ")");
  }
  // The request is const and the provider gets the name without its prefix, so one copy is made
  // and used for all attempts.
  CompletionRequest bare = req;
  bare.model = std::move(parsed.model);
  for (size_t attempt = 0;; ++attempt) {
    // Fresh on each attempt, so advice from an earlier failure does not carry over.
    RetryAdvice advice;
    Result<CompletionResponse> resp = it->second->CompleteAdvised(ctx, bare, advice);
    if (resp) return resp;
    if (!IsTransient(resp.error())) return resp;
    // With n delays there are at most n + 1 attempts. This check also keeps the index into
    // kRetryDelays in range.
    if (attempt >= kRetryDelays.size()) {
      std::string text = resp.error().Message();
      return Fail(Error::WithCause(std::move(text),
                                   Error::New("provider retries exhausted", &kRetriesExhausted)));
    }
    // Advice can lengthen the listed delay up to the cap but not shorten it: against a listed 2 s,
    // advice of 0 s still waits 2 s.
    std::chrono::milliseconds delay = kRetryDelays[attempt];
    if (advice.retry_after)
      delay =
          std::max(delay, std::min<std::chrono::milliseconds>(*advice.retry_after, kMaxRetryAfter));
    retry_sink_("provider " + parsed.provider + ": transient error, retry " +
                std::to_string(attempt + 1) + "/" + std::to_string(kRetryDelays.size()) + " in " +
                FormatDuration(delay) + ": " + resp.error().Message() + "\n");
    // A cancelled wait ends the call with the provider's error, not with
    // the cancellation.
    if (!sleep_(ctx, delay)) return resp;
  }
}

}  // namespace norvale::llm
