// The plan of a run: which nodes a run of the entry flow would reach, in the
// order the runner reaches them, which prompt and router executions the
// prior-outputs pool would serve, where routers may branch, upper bounds of
// the model calls and tokens, and estimates of the tokens that are not
// known before the run under stated assumptions. Runs no node and calls
// nothing: only values already known (inputs, seeds, a snapshot, pooled
// outputs and what routers and transforms make of them) are followed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "runstate/snapshot.h"

namespace norvale::runstate {
class PriorOutputs;
}

namespace norvale::engine {

// Input tokens are estimated from the characters a request sends.
inline constexpr int64_t kCharsPerToken = 4;
// An input not known before the run (a model's answer, a tool's result, an
// item of unknown items) is estimated at this many tokens.
inline constexpr int64_t kAssumedInputTokens = 200;
// A tool result is estimated at this many tokens unless the plan is told
// otherwise.
inline constexpr int64_t kDefaultToolResultTokens = 1000;
// A plan stops listing executions past this many (a subflow that calls
// itself through several branches); its bounds are then unknown.
inline constexpr size_t kMaxPlanSteps = 10000;

struct PlanOptions {
  std::string from{};  // start here instead of the flow's entry
  std::string to{};    // stop after this node
  Object inputs{};     // as given; converted to the flow's declared types
  Object seed_outputs{};
  const runstate::Snapshot* resume = nullptr;    // start from its state instead
  const runstate::PriorOutputs* pool = nullptr;  // null: nothing is reused
  std::vector<std::string> advisory{};
  int64_t tool_result_tokens = kDefaultToolResultTokens;  // the size assumed per tool result
};

// Model calls and tokens where every figure is a number. Sums saturate at
// the largest int64_t.
struct TokenCount {
  int64_t model_calls = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  TokenCount& operator+=(const TokenCount& other);
  bool operator==(const TokenCount&) const = default;
};

struct PlanUsage {
  // Upper bounds from what is known; nullopt where no bound is known.
  std::optional<int64_t> model_calls = 0;
  std::optional<int64_t> input_tokens = 0;
  std::optional<int64_t> output_tokens = 0;
  // The input tokens of the same calls with what is not known before the
  // run at its assumed size (Plan::assumptions); nullopt where the number
  // of calls is not bounded.
  std::optional<int64_t> assumed_input_tokens = 0;
  // The same calls under the assumptions, counting one run where the
  // number of runs is not known.
  TokenCount estimate{};
  // The schema repair calls a run may add on top: one per run of a prompt
  // node with an output schema, sending the conversation, its answer and
  // the object read from it, and answering with up to max_tokens; nullopt
  // where the runs are not bounded.
  std::optional<TokenCount> repair = TokenCount{};

  PlanUsage& operator+=(const PlanUsage& other);
};

// One node execution (or, where the items of a map or loop are not known,
// all of them).
struct PlanStep {
  std::string id{};     // the node's id in its flow
  std::string type{};   // as the node record names it; "" when the ref is not in the bundle
  std::string model{};  // prompt nodes; a router's classification model
  // The nodes it runs inside, outermost first, joined by " > ":
  // "each.doc[0]", "fan-out.left", "sub", "each.doc[*]" for unknown items.
  std::string within{};
  // How many times it runs at most; nullopt: unbounded (items not known).
  std::optional<int64_t> runs = 1;
  // Served from the pool: true or false when decidable, nullopt when it
  // depends on values not known before the run.
  std::optional<bool> reused = false;
  // Runs only on some choices of a router whose choice is not known.
  bool conditional = false;
  // Routers: the targets it may go to, and the one it goes to when known.
  std::vector<std::string> may_go_to{};
  std::string goes_to{};
  PlanUsage usage{};  // over all its runs
  // Tokens by model (a prompt node's model and the extraction fallback's).
  std::map<std::string, PlanUsage> by_model{};
  std::string note{};  // why a bound is missing, or what stops the run here
};

struct Plan {
  std::vector<PlanStep> steps{};
  PlanUsage total{};
  std::map<std::string, PlanUsage> by_model{};
  bool cut = false;  // stopped at kMaxPlanSteps
  // What the estimates assume, each in a few words, those that apply to
  // this plan only, in a fixed order.
  std::vector<std::string> assumptions{};
};

// Plans a run of `b`'s entry flow. Fails as RunFlow does when the entry
// flow is not in the bundle, and when opts.resume's bundle version or flow
// differs from the bundle's.
Result<Plan> MakePlan(const bundle::Bundle& b, const PlanOptions& opts);

}  // namespace norvale::engine
