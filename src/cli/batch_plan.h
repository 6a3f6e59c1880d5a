// What `norvale batch` decides before it runs anything: the shard this
// process takes, the lines of the inputs file, and which lines earlier
// processes finished, read back from the results files of the batch folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "llm/provider_setup.h"

namespace norvale::cli {

// The lines this process takes: every `count`-th, from the `index`-th
// (from 0).
struct Shard {
  int64_t index = 0;
  int64_t count = 1;

  bool Takes(int64_t line) const { return (line - 1) % count == index; }
};

// "I/N" with 0 <= I < N.
Result<Shard> ParseShard(std::string_view text);

// The shard of a Slurm job array task: SLURM_ARRAY_TASK_ID less
// SLURM_ARRAY_TASK_MIN (0 when unset), divided by SLURM_ARRAY_TASK_STEP
// (1 when unset), of SLURM_ARRAY_TASK_COUNT. nullopt outside a job array.
Result<std::optional<Shard>> ShardFromSlurm(const llm::EnvLookup& env);

// The results file a shard appends to: results.jsonl for the whole batch,
// results-<I>-of-<N>.jsonl for one shard of several.
std::string ResultsFileName(const Shard& shard);

// Whether `name` is a results file of some shard.
bool IsResultsFileName(std::string_view name);

// What a batch result holds beside its outcome: what the run was the run
// of, so that a later process can tell a stale result from a valid one,
// and whether a budget stopped a failed run.
struct ResultMark {
  std::string inputs_sha256{};  // of the run's inputs, encoded as JSON
  std::string bundle_sha256{};  // the bundle's identity (its packed archive's hash)
  bool budget_stopped = false;
};

// {"run_id":…,"line":N,"state":"…","outputs":{…}} or with "error" instead
// (neither for a run that has not ended), then `mark`'s keys when given
// ("stopped":"budget","inputs_sha256":…,"bundle_sha256":…), ending in a
// line break.
std::string ResultLine(std::string_view run_id, int64_t line, std::string_view state,
                       std::optional<std::string_view> outputs_json,
                       std::optional<std::string_view> error, const ResultMark* mark = nullptr);

// An earlier result, read back: its state ("done", "failed", ...) and mark
// (empty hashes for a result written without them).
struct PastResult {
  std::string state{};
  ResultMark mark{};
};
PastResult ReadResult(std::string_view result_line);

// Which earlier results `batch --retry` runs again.
enum class Retry { kNone, kFailed, kStopped, kAll };

// "failed", "stopped" or "all".
Result<Retry> ParseRetry(std::string_view text);

// Whether `retry` runs a line again whose earlier result is `past`.
bool RetryTakes(Retry retry, const PastResult& past);

// One line of the inputs file: its number (from 1) and flow inputs.
struct BatchLine {
  int64_t line = 0;
  Object inputs;
};

// Checks every line of a JSON-lines inputs file and returns those `shard`
// takes. Blank lines are skipped (their numbers still count). Fails on the
// first line that is not JSON or not an object, naming it.
Result<std::vector<BatchLine>> ParseInputsJsonl(std::string_view text, const Shard& shard);

// The whole lines of a results file, by line number; a last line without
// its line break (cut short when its writer was killed) and lines that are
// not result objects are left out. A later entry for a line (a retried
// run's) wins.
void CollectResults(std::string_view text, std::map<int64_t, std::string>& results);

// The length of `text` up to and including its last line break: what is
// left of a results file once a torn last line is cut off.
size_t WholeLinesLength(std::string_view text);

// The result lines of every results file in `dir`, by line number.
Result<std::map<int64_t, std::string>> ReadAllResults(const std::string& dir);

}  // namespace norvale::cli
