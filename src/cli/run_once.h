// One run of a loaded, validated bundle: the tool registry, the checks that
// need the bundle, then the run itself with its checkpoint, resume, pool,
// trace and outputs. `norvale run` makes one; `norvale batch` makes many at
// a time in one process, sharing the HTTP client, providers and pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/run_context.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "cli/run_flags.h"
#include "llm/provider.h"
#include "llm/usage.h"
#include "net/http_client.h"
#include "runstate/prior_outputs.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"
#include "trace/trace.h"

namespace norvale::cli {

// Writes `text` (whole lines) to standard error.
void PrintErr(std::string_view text);

// Registers the command-line tools in `registry` and checks what a run of
// `b` needs before anything runs: every required tool, the --from and --to
// nodes, the providers' API keys. Returns false after reporting a problem
// on standard error.
bool PrepareRun(const bundle::Bundle& b, const RunFlags& flags, tools::Registry& registry);

// The part of PrepareRun that needs no API key: registers the tools and
// checks that every tool `b` requires is there.
bool PrepareTools(const bundle::Bundle& b, const RunFlags& flags, tools::Registry& registry);

// Holds `inputs` to what `b`'s entry flow declares, before anything runs:
// reports each problem as "error: <where>input ..." or "warning: ..." and
// returns false when any is an error. `where` names the inputs' source
// ("--inputs-jsonl line 3: "), or is empty.
bool CheckInputs(const bundle::Bundle& b, const Object& inputs, std::string_view where,
                 const std::function<void(std::string_view)>& report);

// How one run fits into its process. The defaults are those of `norvale run`.
struct RunOnceOptions {
  // Shared with the other runs of the process; null: built from the
  // environment for this run.
  llm::ProviderRegistry* providers = nullptr;
  // The run's HTTP client, carrying the cassette of --record or --replay:
  // the providers built for this run and the structured-output fallback's
  // calls go through it; null: their own.
  std::shared_ptr<const net::HttpClient> http;
  // Shared with the other runs of the process, which saves it; null: the
  // run loads --prior-outputs and saves --prior-outputs-out itself.
  runstate::PriorOutputs* pool = nullptr;
  // The run's id for its events and snapshots; empty: --run-id in SDK
  // mode, the snapshot's on resume, else a fresh one.
  std::string run_id;
  // Takes every snapshot in place of a --checkpoint file (a queue's store);
  // the events emitted before a snapshot have reached `json_sink` when it
  // is called. Its error ends the run.
  std::function<Result<void>(const runstate::Snapshot&)> checkpoint;
  // Continued in place of a --resume file, with the run id it holds.
  const runstate::Snapshot* resume = nullptr;
  // A meter every model call of the run is also counted against (a batch's,
  // holding the batch to its budget); null: the run's own budget alone.
  const llm::UsageMeter* budget_parent = nullptr;
  // Gets the run's JSON trace lines when the run writes no trace file.
  trace::Sink* json_sink = nullptr;
  // False: a run that ended by itself (done, or failed but not
  // interrupted) leaves its last checkpoint to the system instead of
  // flushing it, for a caller that records the run's end, which
  // supersedes the checkpoint, on a flush schedule of its own.
  bool flush_ended_checkpoint = true;
  bool human_trace = true;    // human trace lines on standard error
  bool print_outputs = true;  // the outputs on standard output (outside SDK mode)
  // Where the run's error lines go.
  std::function<void(std::string_view)> report = PrintErr;
};

struct RunOnceResult {
  int status = 1;                  // the exit status of `norvale run`
  std::string run_id;              // empty when the flow generated its own
  std::optional<Object> outputs;   // set when the flow ended well
  std::string error;               // the flow's error, when it ran and failed
  bool interrupted = false;        // the flow failed after SIGINT or SIGTERM
  bool checkpoint_in_use = false;  // refused: another run holds the checkpoint
  bool budget_stopped = false;     // the flow stopped at a budget (--max-cost, ...)
  bool no_space = false;           // the flow failed because a write found no room
  llm::UsageFigures usage{};       // the run's model calls, tokens and cost
};

// What a run that ended without outputs failed on, in one line: the
// flow's error, else what it reported (`captured`) without "error: ".
std::string RunError(const RunOnceResult& result, std::string_view captured);

// Runs `b` once, set up by `flags` (whose inputs the run converts in
// place), under `root`. `registry` was filled by PrepareRun. Every failure
// has been reported through setup.report.
RunOnceResult RunOnce(const RunContext& root, const std::string& bundle_path,
                      const bundle::Bundle& b, const tools::Registry& registry, RunFlags& flags,
                      const RunOnceOptions& setup);

}  // namespace norvale::cli
