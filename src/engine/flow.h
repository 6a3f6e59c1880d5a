// The flow runner: runs the bundle's entry flow node by node from its entry
// (or a start node), stores every output in the execution context, emits the
// run's trace events and resolves the flow's declared outputs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "engine/output_check.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"

namespace norvale::llm {
class LLMProvider;
}
namespace norvale::runstate {
class PriorOutputs;
}

namespace norvale::engine {

// Optional settings of a run; every field may be empty.
struct RunOptions {
  std::string from;     // start here instead of the flow's entry (RunFlow only)
  std::string to;       // stop after this node; the result is then every node output
  Object seed_outputs;  // node outputs stored before the first node runs (RunFlow only)
  std::string run_id;   // run identifier; empty: generated, or the snapshot's on resume
  // Called with a snapshot after every node, when the run stops at To, and
  // from inside a prompt node's tool loop; its error ends the run.
  std::function<Result<void>(const runstate::Snapshot&)> checkpoint;
  runstate::PriorOutputs* prior_outputs = nullptr;  // reuse and bank outputs; borrowed
  std::vector<std::string> advisory;                // flow inputs left out of fingerprints
  // Records the items map and loop nodes finish and hands a resumed run
  // the ones already done; emptied after every checkpoint. Borrowed.
  runstate::ItemJournal* item_journal = nullptr;
  // How prompt nodes hold their output to its output_schema.
  OutputCheck output_check;
};

// Runs the bundle's entry flow with `inputs` (converted in place to the
// flow's declared input types). Returns the flow's outputs, or every node
// output when the run stopped at opts->To. `ctx` carries cancellation and the
// tracer. `provider` serves prompt and router nodes and may be null when the
// flow has none. `opts` may be null.
Result<Object> RunFlow(const RunContext& ctx, const bundle::Bundle& b, Object& inputs,
                       const tools::Registry& registry, llm::LLMProvider* provider,
                       const RunOptions* opts);

// Continues a run from `snapshot`: restores its inputs and node outputs,
// hands an interrupted prompt node its saved conversation, and walks the
// snapshot's frontier. Of `opts` only To, Checkpoint, PriorOutputs, Advisory,
// RunID and OutputCheck take effect. Returns what RunFlow returns.
Result<Object> RunFlowResume(const RunContext& ctx, const bundle::Bundle& b,
                             const tools::Registry& registry, llm::LLMProvider* provider,
                             const RunOptions* opts, const runstate::Snapshot& snapshot);

// The current time in nanoseconds since 1970, in lower-case hexadecimal.
std::string GenerateRunId();

}  // namespace norvale::engine
