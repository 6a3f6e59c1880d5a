// The cost of a plan at a price table: its calls at the bounds known
// before the run, and an estimate and an upper bound under the plan's
// assumptions about what is not known. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/plan.h"
#include "llm/prices.h"

namespace norvale::engine {

struct PlanCost {
  // Models of the plan without a price, in name order. While any is
  // listed, no figure below is known: a call without a price is never
  // counted as free.
  std::vector<std::string> unpriced{};
  // The counted calls at their bounds from what is known; nullopt also
  // when a token bound is not known.
  std::optional<double> max_usd = 0.0;
  // The counted calls under the plan's assumptions (Plan::assumptions).
  std::optional<double> estimate_usd = 0.0;
  // The same with every schema repair call a run may add; nullopt also
  // when the number of calls is not bounded.
  std::optional<double> at_most_usd = 0.0;
};

// Prices `plan`'s calls per model; a model is looked up without its
// "provider/" prefix.
PlanCost PricePlan(const Plan& plan, const llm::PriceTable& prices);

}  // namespace norvale::engine
