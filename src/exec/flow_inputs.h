// The inputs a run starts with, held to what its flow declares before
// anything runs: each input's JSON Schema, the required ones, the defaults,
// and no inputs the flow does not know of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "bundle/bundle.h"

namespace norvale::exec {

// One thing wrong with a run's inputs: "input \"n\": $: want integer, got
// string". An error refuses the run; a warning (an input a flow that
// declares only types does not name) is printed and the run goes on.
struct InputProblem {
  std::string text;
  bool error = true;
};

// Checks `inputs` (as given, before conversion) against `flow`'s
// declaration, converting them as the run will and filling in defaults
// first: every problem, errors first.
std::vector<InputProblem> CheckFlowInputs(const bundle::Flow& flow, const Object& inputs);

// Gives each declared input that `inputs` lacks its declared default.
void ApplyInputDefaults(Object& inputs, const bundle::Flow& flow);

}  // namespace norvale::exec
