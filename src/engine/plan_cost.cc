/*
 * Turns the token counts a plan keeps per model into three dollar sums. Each model's price is
 * looked up once and applied to pairs of input and output counts; a sum that meets one unknown
 * part stays nullopt from then on. Missing prices and a cut plan are applied after the loop, so
 * the list of unpriced models is complete.
 */
#include "engine/plan_cost.h"

#include <string_view>

namespace norvale::engine {
namespace {

// The model name a price table knows: without its "provider/" prefix.
std::string_view BareModel(std::string_view model) {
  // Only the first slash counts: "a/b/c" is looked up as "b/c".
  const size_t slash = model.find('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

void Add(std::optional<double>& sum, std::optional<double> part) {
  sum = sum && part ? std::optional<double>(*sum + *part) : std::nullopt;
}

}  // namespace

PlanCost PricePlan(const Plan& plan, const llm::PriceTable& prices) {
  PlanCost cost;
  for (const auto& [model, usage] : plan.by_model) {
    const std::optional<llm::ModelPrice> price = prices.Find(BareModel(model));
    if (!price) {
      cost.unpriced.push_back(model);
      continue;
    }
    auto at = [&](std::optional<int64_t> input, std::optional<int64_t> output) {
      return input && output ? std::optional<double>(llm::EstimateCostUsd(*price, *input, *output))
                             : std::nullopt;
    };
    Add(cost.max_usd, at(usage.input_tokens, usage.output_tokens));
    Add(cost.estimate_usd, at(usage.estimate.input_tokens, usage.estimate.output_tokens));
    Add(cost.at_most_usd, at(usage.assumed_input_tokens, usage.output_tokens));
    Add(cost.at_most_usd,
        usage.repair ? at(usage.repair->input_tokens, usage.repair->output_tokens) : std::nullopt);
  }
  if (!cost.unpriced.empty()) cost.max_usd = cost.estimate_usd = cost.at_most_usd = std::nullopt;
  // A cut plan lists only some of the calls, so its sums bound nothing.
  if (plan.cut) cost.max_usd = cost.at_most_usd = std::nullopt;
  return cost;
}

}  // namespace norvale::engine
