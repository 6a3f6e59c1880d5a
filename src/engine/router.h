// The router node: tests an ordered list of branches against the node's
// resolved inputs and names the node that runs next under "_goto" in its
// output (the runner takes the key out before storing the output).
// Stateless: routers run concurrently inside parallel branches and map items.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "exec/state.h"

namespace norvale::llm {
class LLMProvider;
}

namespace norvale::engine {

// A test on one key of the router's resolved inputs.
struct Condition {
  std::string field;  // a plain input name, not a path
  std::string op;     // one of the 15 operators
  // The operand's JSON text exactly as written in the node file; empty when
  // the key is absent, which differs from the text null.
  std::string value;

  // "score gt 0.5", "name eq \"x\"", "ready exists"; an absent operand leaves
  // a trailing blank ("score gt ").
  std::string String() const;
};

struct Branch {
  std::optional<Condition> when;  // absent for a default branch
  bool Default = false;
  std::string Goto;  // a node of the same flow
};

// Reads config "branches": decodes every branch, then checks them in order
// (goto set, default xor when, known operator). An empty list passes.
Result<std::vector<Branch>> ParseBranches(const bundle::RawMap& config);

// Applies `condition` (null fails) to `inputs`. Errors read
// "evalCondition: ...", "contains: ...", "in: ..." or "length_*: ...".
Result<bool> EvalCondition(const Condition* condition, const Object& inputs);

// Two numbers compare as doubles; anything else by deep equality. A string
// is never a number, whatever its text.
bool NumericAwareEq(const norvale::Value& a, const norvale::Value& b);

// The value as a double, for numbers only (strings and booleans are not).
std::optional<double> ToFloat64(const norvale::Value& v);

// Runs a router node: resolves its inputs from `exec_ctx`, lets `provider`
// classify them first when the config has "decide_with" (its prompt file, if
// any, lives in `node_dir`), walks the branches (a default branch wins the
// moment it is reached; an evaluation error ends the node) and returns
// {"_goto": target} plus the input named "decision" when there is one.
// Emits router_llm_decision and router_branch to the tracer of `ctx`.
Result<norvale::Value> ExecuteRouter(const RunContext& ctx, const std::string& node_name,
                                     const std::string& node_dir,
                                     const exec::ExecutionContext& exec_ctx,
                                     const llm::LLMProvider* provider, const bundle::Node& node);

}  // namespace norvale::engine
