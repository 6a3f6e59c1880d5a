// UsageMeter: counts the model calls of a run, their tokens and their cost
// per run, per model and per node, and keeps the run within its budget.
// It sits in front of the provider that serves the run's nodes, so every
// call a node makes passes through it; helper calls made outside that
// provider report through Begin and Finish. Thread-safe: map items and
// parallel branches call it at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "llm/prices.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {

// The tag of the error that refuses a model call because it could pass a
// budget. Nothing retries or skips it: a budget stops the run.
inline constexpr ErrorTag kBudgetExceeded{"budget exceeded"};

// Limits of one run; an absent one does not apply.
struct Budget {
  std::optional<double> max_cost_usd{};
  std::optional<int64_t> max_total_tokens{};  // input and output tokens
  std::optional<int64_t> max_model_calls{};

  bool Empty() const { return !max_cost_usd && !max_total_tokens && !max_model_calls; }
};

// The usage a response reports, with input_tokens counting every prompt
// token (a provider that counts cached tokens apart has them added).
TokenUsage UsageOf(const CompletionResponse& resp);

// The prompt tokens of `req` estimated from its text, one token per four
// bytes (rounded up) of the system prompt, messages and tool definitions.
// Images and documents are not counted.
int64_t EstimateInputTokens(const CompletionRequest& req);

// Totals of some calls.
struct UsageFigures {
  int64_t model_calls = 0;  // calls made, failed ones included
  TokenUsage tokens{};
  double cost_usd = 0;         // of the priced calls
  int64_t unpriced_calls = 0;  // calls of a model without a price
  bool Priced() const { return unpriced_calls == 0; }
  // Adds the figures of other calls, as a batch sums its runs.
  UsageFigures& operator+=(const UsageFigures& other) {
    model_calls += other.model_calls;
    tokens += other.tokens;
    cost_usd += other.cost_usd;
    unpriced_calls += other.unpriced_calls;
    return *this;
  }
};

struct UsageReport {
  UsageFigures total{};
  // Keyed "provider/model".
  std::map<std::string, UsageFigures> by_model{};
  // Keyed by the calling node's name ("" for a call that named none).
  std::map<std::string, UsageFigures> by_node{};

  // The models of `by_model` that have no price, in name order.
  std::vector<std::string> UnpricedModels() const;
  // Adds another report's figures, as a resumed run adds its earlier part's.
  UsageReport& operator+=(const UsageReport& other);
};

// The report as a JSON object: model_calls, input_tokens, output_tokens,
// cache_read_tokens, cache_write_tokens, reasoning_tokens, and cost_usd
// when every call was priced, else unpriced (the models without a price);
// the same figures per model under by_model and per node under by_node.
Object UsageObject(const UsageReport& report);

// The report as a snapshot keeps it, so that a resumed run's usage adds up
// across its processes: {"total":F,"by_model":{...},"by_node":{...}}, each F
// holding every figure (unpriced_calls and cost_usd included).
Object UsageState(const UsageReport& report);
// Reads that form back; a figure that is missing, negative or not finite
// reads as 0.
UsageReport UsageFromState(const Object& state);

// A dollar amount as the usage line and budget messages print it: at least
// four decimals, more for a smaller amount ("$0.0123", "$0.000015").
std::string FormatUsd(double usd);

// The one line that sums up a run: "usage: 3 model calls, 1200 input
// tokens, 300 output tokens, $0.0123" or, when a model has no price,
// "..., cost unknown (unpriced: model-x)". Ends with a line break. `label`
// replaces "usage".
std::string UsageLine(const UsageReport& report, std::string_view label = "usage");

class UsageMeter : public LLMProvider {
 public:
  // Meters `inner` (borrowed; it must outlive the meter). `default_provider`
  // names the provider of a model string without one.
  UsageMeter(const LLMProvider& inner, std::string default_provider, PriceTable prices,
             Budget budget);

  // A call in flight, from Begin to Finish.
  struct Ticket {
    std::string node{};
    std::string model{};  // "provider/model"
    std::string bare_model{};
    int64_t reserved_tokens = 0;
    double reserved_cost_usd = 0;
  };

  // Checks the budget for a call of `model` (as a node writes it) that
  // reads about `input_tokens` and writes at most `max_tokens`, and counts
  // it in flight at that much. Fails, tagged kBudgetExceeded, when the call
  // could pass a limit: what is spent, plus what the calls in flight may
  // still spend, plus this call's most. From the first such failure on the
  // run is stopping: every later call is refused with the same error. A
  // refusal returns once the calls in flight have finished (or `ctx` is
  // done), so that the run stops with their answers in hand.
  Result<Ticket> Begin(const RunContext& ctx, std::string_view node, std::string_view model,
                       int64_t input_tokens, int64_t max_tokens) const;
  // Settles a call: its reservation is released and `usage` counted.
  void Finish(const Ticket& ticket, const TokenUsage& usage) const;

  // Begin, the inner provider's call, Finish. The node is req.caller.
  Result<CompletionResponse> Complete(const RunContext& ctx,
                                      const CompletionRequest& req) const override;

  UsageReport Report() const;
  // Whether a budget has refused a call: from then on every call is refused.
  bool Stopping() const;

  // Counts every call against `parent` too (a batch's meter, borrowed, with
  // the same prices), whose budget then holds as well: a call either limit
  // refuses is not made. REQUIRES: before the meter is shared.
  void SetParent(const UsageMeter* parent) { parent_ = parent; }

  // The provider of a model string without one.
  const std::string& DefaultProvider() const { return default_provider_; }

  // The Anthropic client of the calls a run makes outside the registry (the
  // structured-output fallback), over the run's HTTP client so that a
  // cassette records and replays them too. REQUIRES: before the meter is
  // shared.
  void SetDirectClient(ProviderClient client) { direct_client_ = std::move(client); }
  const std::optional<ProviderClient>& DirectClient() const { return direct_client_; }

 private:
  Result<void> CheckBudget(const Ticket& next, const std::optional<ModelPrice>& price) const
      REQUIRES(mu_);
  // Gives back the reservation of a call that was not made.
  void Release(const Ticket& ticket) const REQUIRES(mu_);

  const LLMProvider& inner_;
  const std::string default_provider_;
  const PriceTable prices_;
  const Budget budget_;
  std::optional<ProviderClient> direct_client_;
  const UsageMeter* parent_ = nullptr;

  mutable Mutex mu_;
  mutable CondVar settled_;                               // a call in flight finished
  mutable std::optional<Error> stopped_ GUARDED_BY(mu_);  // the first refusal
  mutable UsageReport report_ GUARDED_BY(mu_);
  mutable int64_t in_flight_ GUARDED_BY(mu_) = 0;
  mutable int64_t reserved_tokens_ GUARDED_BY(mu_) = 0;
  mutable double reserved_cost_usd_ GUARDED_BY(mu_) = 0;
};

}  // namespace norvale::llm
