/*
 * Turns text from the command line, the environment and the batch folder into a plan for a batch.
 * A shard comes from ParseShard or ShardFromSlurm, and ParseInputsJsonl uses it to choose which
 * input lines to hand back. Results travel as text: ResultLine writes one, CollectResults and
 * ReadAllResults gather them by line number, and ReadResult reads one back so that RetryTakes can
 * judge it. The functions share no state, and bad input comes back as a failed Result, an empty
 * value or a skipped line.
 */
#include "cli/batch_plan.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "json/json.h"

namespace norvale::cli {

namespace {

// A whole decimal number without sign, or nullopt.
std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // from_chars stops at the first character it can't use, so ptr != end is what refuses "1x" or
  // "2/3". It accepts a minus sign, hence the n < 0 test, but neither a leading blank nor a plus.
  // A number too large for int64_t sets ec.
  if (text.empty() || ec != std::errc() || ptr != end || n < 0) return std::nullopt;
  return n;
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string ResultLine(std::string_view run_id, int64_t line, std::string_view state,
                       std::optional<std::string_view> outputs_json,
                       std::optional<std::string_view> error, const ResultMark* mark) {
  std::string out = "{\"run_id\":";
  json::AppendString(out, run_id);
  // `state` goes in unescaped, so it must be a plain word without quotes or backslashes.
  out += fmt::format(",\"line\":{},\"state\":\"{}\"", line, state);
  if (outputs_json) {
    out += ",\"outputs\":";
    // Copied verbatim: the caller must pass valid JSON without line breaks, or the result would no
    // longer be one line. When both outputs and an error are given, the outputs win.
    out += *outputs_json;
  } else if (error) {
    out += ",\"error\":";
    json::AppendString(out, *error);
  }
  if (mark != nullptr) {
    // Written only when true; ReadResult takes a missing key as not stopped.
    if (mark->budget_stopped) out += ",\"stopped\":\"budget\"";
    out += ",\"inputs_sha256\":";
    json::AppendString(out, mark->inputs_sha256);
    out += ",\"bundle_sha256\":";
    json::AppendString(out, mark->bundle_sha256);
  }
  out += "}\n";
  return out;
}

PastResult ReadResult(std::string_view result_line) {
  PastResult past;
  Result<Object> result = json::ParseObject(result_line);
  // A line that doesn't parse gives an empty state, which RetryTakes never runs again.
  if (!result) return past;
  // A missing key and a value that isn't a string both read as empty, so callers need no separate
  // error path.
  auto text = [&](std::string_view key) {
    const Value* v = result->Find(key);
    return v != nullptr && v->IsString() ? v->AsString() : std::string();
  };
  past.state = text("state");
  past.mark.inputs_sha256 = text("inputs_sha256");
  past.mark.bundle_sha256 = text("bundle_sha256");
  past.mark.budget_stopped = text("stopped") == "budget";
  return past;
}

Result<Retry> ParseRetry(std::string_view text) {
  if (text == "failed") return Retry::kFailed;
  if (text == "stopped") return Retry::kStopped;
  if (text == "all") return Retry::kAll;
  return Fail(fmt::format("--retry {}: expected failed, stopped or all", Quote(text)));
}

bool RetryTakes(Retry retry, const PastResult& past) {
  // Tested before the mode, so even kAll leaves a "done" line alone.
  if (past.state != "failed") return false;
  switch (retry) {
    case Retry::kNone:
      return false;
    case Retry::kFailed:
      return !past.mark.budget_stopped;
    case Retry::kStopped:
      return past.mark.budget_stopped;
    case Retry::kAll:
      return true;
  }
  return false;
}

Result<Shard> ParseShard(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<int64_t> index, count;
  if (slash != std::string_view::npos) {
    // The split is at the first slash, so "1/2/3" leaves "2/3" as the count, which ParseCount
    // refuses.
    index = ParseCount(text.substr(0, slash));
    count = ParseCount(text.substr(slash + 1));
  }
  // The null tests must come first, since the later ones dereference. A shard that passes has a
  // count of at least 1, which Takes relies on when it divides by it.
  if (!index || !count || *count < 1 || *index >= *count) {
    return Fail(fmt::format("--shard {}: expected I/N with 0 <= I < N", Quote(text)));
  }
  return Shard{.index = *index, .count = *count};
}

Result<std::optional<Shard>> ShardFromSlurm(const llm::EnvLookup& env) {
  std::optional<std::string> id = env("SLURM_ARRAY_TASK_ID");
  // This is a success holding an empty optional, distinct from the failures below: an ordinary
  // process simply has no shard.
  if (!id || id->empty()) return std::nullopt;
  // The name of the variable whose value is wrong, for the error.
  auto number = [&](std::string_view name, int64_t fallback) -> Result<int64_t> {
    std::optional<std::string> text = env(name);
    if (!text || text->empty()) {
      // A negative fallback marks the variable as required; ID and COUNT pass -1, MIN and STEP
      // pass their defaults.
      if (fallback >= 0) return fallback;
      return Fail(fmt::format("{} is not set in a Slurm job array (SLURM_ARRAY_TASK_ID is)", name));
    }
    std::optional<int64_t> n = ParseCount(*text);
    if (!n) return Fail(fmt::format("{}={}: expected a whole number", name, Quote(*text)));
    return *n;
  };
  Result<int64_t> task = number("SLURM_ARRAY_TASK_ID", -1);
  if (!task) return Fail(std::move(task.error()));
  Result<int64_t> count = number("SLURM_ARRAY_TASK_COUNT", -1);
  if (!count) return Fail(std::move(count.error()));
  Result<int64_t> min = number("SLURM_ARRAY_TASK_MIN", 0);
  if (!min) return Fail(std::move(min.error()));
  Result<int64_t> step = number("SLURM_ARRAY_TASK_STEP", 1);
  if (!step) return Fail(std::move(step.error()));
  // The step is tested first because the remainder and the division need it to be nonzero. With
  // MIN=10, STEP=3 and COUNT=3, task 16 gives (16 - 10) / 3 = 2 and fits, task 12 leaves a
  // remainder of 2 and is refused, and task 19 gives index 3, which is past the end.
  if (*step < 1 || *task < *min || (*task - *min) % *step != 0 || *count < 1 ||
      (*task - *min) / *step >= *count) {
    return Fail(fmt::format(
        "Slurm job array task {} does not fit SLURM_ARRAY_TASK_MIN={}, SLURM_ARRAY_TASK_STEP={} "
        "and SLURM_ARRAY_TASK_COUNT={}",
        *task, *min, *step, *count));
  }
  return Shard{.index = (*task - *min) / *step, .count = *count};
}

std::string ResultsFileName(const Shard& shard) {
  if (shard.count == 1) return "results.jsonl";
  return fmt::format("results-{}-of-{}.jsonl", shard.index, shard.count);
}

bool IsResultsFileName(std::string_view name) {
  if (name == "results.jsonl") return true;
  constexpr std::string_view kPrefix = "results-", kSuffix = ".jsonl";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The prefix and suffix can't overlap, as "results-" holds no dot, so the subtraction can't wrap
  // below zero.
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t of = middle.find("-of-");
  return of != std::string_view::npos && ParseCount(middle.substr(0, of)) &&
         ParseCount(middle.substr(of + 4));
}

Result<std::vector<BatchLine>> ParseInputsJsonl(std::string_view text, const Shard& shard) {
  std::vector<BatchLine> taken;
  int64_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a line break nl is npos and substr takes the rest, so a last line lacking its break
    // is still read.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before the blank test, so that line numbers match the file as an editor shows it.
    ++number;
    if (IsBlank(line)) continue;
    // Lines of other shards are checked too, so every shard refuses a bad file at the same line
    // instead of some running and others failing.
    if (!shard.Takes(number)) {
      // Checked without building its value: valid JSON whose first
      // character opens an object is an object.
      if (Result<void> ok = json::CheckDocument(line); !ok) {
        return FailWrap(fmt::format("line {}: not JSON", number), std::move(ok.error()));
      }
      // IsBlank has already ruled out a line of blanks, so the search finds a character.
      if (line[line.find_first_not_of(" \t\r")] != '{') {
        return Fail(fmt::format("line {}: not a JSON object", number));
      }
      continue;
    }
    Result<Value> value = json::Parse(line);
    if (!value) return FailWrap(fmt::format("line {}: not JSON", number), std::move(value.error()));
    if (!value->IsObject()) {
      return Fail(fmt::format("line {}: not a JSON object ({})", number, KindName(*value)));
    }
    taken.push_back(BatchLine{.line = number, .inputs = value->AsObject()});
  }
  return taken;
}

void CollectResults(std::string_view text, std::map<int64_t, std::string>& results) {
  // The loop depends on this cut: each remaining line ends in a break. With a torn tail, nl would
  // be npos, nl + 1 would wrap to 0 and the loop would never end.
  text = text.substr(0, WholeLinesLength(text));
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    Result<Value> value = json::Parse(line);
    if (!value || !value->IsObject()) continue;
    const Value* number = value->AsObject().Find("line");
    if (number == nullptr || !number->IsNumber()) continue;
    const double n = number->AsNumber();
    // JSON numbers are read as doubles; 0 and 1.5 can't be line numbers and are skipped.
    if (n < 1 || n != std::floor(n)) continue;
    // Overwrites on purpose: results are appended, so the later entry is the newer one.
    results.insert_or_assign(static_cast<int64_t>(n), std::string(line));
  }
}

size_t WholeLinesLength(std::string_view text) {
  // For "a\nb" the last break is at 1, giving 2, which keeps "a\n".
  const size_t nl = text.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

Result<std::map<int64_t, std::string>> ReadAllResults(const std::string& dir) {
  std::map<int64_t, std::string> results;
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return Fail(std::move(entries.error()));
  for (const DirEntry& entry : *entries) {
    if (entry.is_dir || !IsResultsFileName(entry.name)) continue;
    Result<std::string> text = ReadFile(JoinPath(dir, entry.name));
    // One unreadable file fails the whole call; skipping it would make its finished lines look
    // unfinished.
    if (!text) return Fail(std::move(text.error()));
    CollectResults(*text, results);
  }
  return results;
}

}  // namespace norvale::cli
