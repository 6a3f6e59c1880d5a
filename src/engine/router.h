// The router node: tests an ordered list of branches against the node's
// resolved inputs and names the node that runs next under "_goto" in its
// output (the runner takes the key out before storing the output).
// Stateless: routers run concurrently inside parallel branches and map items.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"

namespace norvale::llm {
class LLMProvider;
}

namespace norvale::engine {

// "score gt 0.5", "name eq \"x\"", "ready exists": a condition as the
// router_branch event shows it; an absent operand leaves a trailing blank
// ("score gt ").
std::string ConditionText(const bundle::RouterCondition& c);

// Applies `condition` (null fails) to `inputs`. Errors read
// "evalCondition: ...", "contains: ...", "in: ..." or "length_*: ...".
Result<bool> EvalCondition(const bundle::RouterCondition* condition, const Object& inputs);

// Two numbers compare as doubles; anything else by deep equality. A string
// is never a number, whatever its text.
bool NumericAwareEq(const norvale::Value& a, const norvale::Value& b);

// The value as a double, for numbers only (strings and booleans are not).
std::optional<double> ToFloat64(const norvale::Value& v);

// Runs a router node over its resolved `inputs` (an error there is the
// node's error, reported after a settings error): lets `provider` classify
// them first when the node has "decide_with", walks the branches (a default
// branch wins the moment it is reached; an evaluation error ends the node)
// and returns {"_goto": target} plus the input named "decision" when there
// is one. Emits router_llm_decision and router_branch to the tracer of
// `ctx`.
Result<norvale::Value> ExecuteRouter(const RunContext& ctx, const std::string& node_name,
                                     const llm::LLMProvider* provider, const bundle::Node& node,
                                     const Result<Object>& inputs);

}  // namespace norvale::engine
