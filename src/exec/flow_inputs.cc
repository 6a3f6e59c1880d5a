/*
 * Checks a run's inputs on a private copy: texts are converted to their declared types, defaults
 * are filled in, and the result is held against the flow's declarations. Problems are gathered
 * instead of stopping at the first, then sorted with errors ahead of warnings.
 */
#include "exec/flow_inputs.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "exec/node_inputs.h"
#include "schema/schema.h"

namespace norvale::exec {

void ApplyInputDefaults(Object& inputs, const bundle::Flow& flow) {
  for (const auto& [name, field] : flow.inputs) {
    // Presence is what counts, so an input given as null keeps its null.
    if (field.default_value && !inputs.Contains(name)) inputs.Set(name, *field.default_value);
  }
}

std::vector<InputProblem> CheckFlowInputs(const bundle::Flow& flow, const Object& given) {
  std::vector<InputProblem> problems;
  Object inputs = given;
  // Conversion comes before the defaults, so a default is checked exactly as declared, even if it
  // is a string.
  CoerceDeclaredInputs(inputs, flow.inputs);
  ApplyInputDefaults(inputs, flow);
  // A single input that Declares() is enough to turn undeclared names from warnings into errors.
  const bool declares_all = std::any_of(flow.inputs.begin(), flow.inputs.end(),
                                        [](const auto& entry) { return entry.second.Declares(); });
  std::vector<std::string> names;
  for (const auto& [name, field] : flow.inputs) names.push_back(name);
  for (const auto& [name, value] : inputs) {
    // A flow without declared inputs accepts any name.
    if (flow.inputs.contains(name) || flow.inputs.empty()) continue;
    std::string text = fmt::format("input {}: not declared by the flow", Quote(name));
    if (std::optional<std::string> near = Closest(name, names)) {
      text += fmt::format(" (did you mean {}?)", Quote(*near));
    }
    problems.push_back({.text = std::move(text), .error = declares_all});
  }
  for (const auto& [name, field] : flow.inputs) {
    const Value* value = inputs.Find(name);
    if (value == nullptr) {
      if (field.required) {
        problems.push_back({.text = fmt::format("input {}: required, not given", Quote(name))});
      }
      continue;
    }
    if (!field.schema) continue;
    Result<schema::Schema> parsed = schema::Schema::Parse(*field.schema);
    if (!parsed) {
      problems.push_back({.text = fmt::format("input {}: its schema does not parse: {}",
                                              Quote(name), parsed.error().Message())});
      continue;
    }
    for (const std::string& problem : parsed->Check(*value)) {
      problems.push_back({.text = fmt::format("input {}: {}", Quote(name), problem)});
    }
  }
  // Stable, so problems of equal weight stay in the order found: undeclared names first, then the
  // declared inputs.
  std::stable_partition(problems.begin(), problems.end(),
                        [](const InputProblem& p) { return p.error; });
  return problems;
}

}  // namespace norvale::exec
