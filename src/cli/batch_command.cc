#include "cli/batch_command.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "bundle/bundle.h"
#include "cli/batch_plan.h"
#include "cli/cassette_setup.h"
#include "cli/command_output.h"
#include "cli/interrupt.h"
#include "cli/run_flags.h"
#include "cli/run_once.h"
#include "cluster/bundle_archive.h"
#include "engine/flow.h"
#include "json/json.h"
#include "llm/provider_setup.h"
#include "llm/usage.h"
#include "net/http_client.h"
#include "runstate/prior_outputs.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"

namespace norvale::cli {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kBatchUsage =
    "usage: norvale batch <bundle-path> --inputs-jsonl <file> --out <dir> [--concurrency N] "
    "[--shard I/N] [run flags]\n";
constexpr std::string_view kBatchResultsUsage = "usage: norvale batch-results <dir>\n";

constexpr int64_t kDefaultConcurrency = 32;
constexpr int64_t kMaxConcurrency = 1024;
// A long batch reports its progress at most this often.
constexpr auto kProgressEvery = std::chrono::seconds(5);
// With --checkpoint-sync interval, the results file reaches the disk at
// most this long after a line was written.
constexpr auto kSyncEvery = std::chrono::seconds(1);
constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

struct BatchFlags {
  std::string inputs_jsonl;
  std::string out;
  int64_t concurrency = kDefaultConcurrency;
  std::optional<Shard> shard;
  Retry retry = Retry::kNone;
  std::vector<std::string> run_args;  // the rest, for ParseRunFlags
};

// Takes the batch's own flags out of the arguments after the bundle path;
// every flag takes one value, as run's do.
Result<BatchFlags> ParseBatchFlags(const std::vector<std::string>& args) {
  BatchFlags flags;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& word = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (word == "--inputs-jsonl" || word == "--out" || word == "--concurrency" ||
        word == "--shard" || word == "--retry") {
      if (value == nullptr) return Fail(fmt::format("{} requires an argument", word));
    }
    if (word == "--inputs-jsonl") {
      flags.inputs_jsonl = *value;
    } else if (word == "--out") {
      flags.out = *value;
    } else if (word == "--concurrency") {
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || ptr != value->data() + value->size() || n < 1 ||
          n > kMaxConcurrency) {
        return Fail(fmt::format("--concurrency {}: expected a whole number from 1 to {}",
                                Quote(*value), kMaxConcurrency));
      }
      flags.concurrency = n;
    } else if (word == "--shard") {
      Result<Shard> shard = ParseShard(*value);
      if (!shard) return Fail(std::move(shard.error()));
      flags.shard = *shard;
    } else if (word == "--retry") {
      Result<Retry> retry = ParseRetry(*value);
      if (!retry) return Fail(std::move(retry.error()));
      flags.retry = *retry;
    } else {
      flags.run_args.push_back(word);
      if (value != nullptr) flags.run_args.push_back(*value);
    }
  }
  if (flags.inputs_jsonl.empty()) return Fail("--inputs-jsonl is required");
  if (flags.out.empty()) return Fail("--out is required");
  return flags;
}

std::string ErrnoText(int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

// The results file of one shard, held under an exclusive lock for the
// whole batch, so the same shard never runs twice at once. Each line goes
// out in one write; a last line torn by a killed writer is cut off when
// the file is opened, so the next line starts on a line of its own.
class ResultsLog {
 public:
  static Result<std::unique_ptr<ResultsLog>> Open(const std::string& path,
                                                  runstate::CheckpointSync sync) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    auto log = std::unique_ptr<ResultsLog>(new ResultsLog(fd, path, sync));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(fmt::format(
            "{} is written by another batch process (the same shard started twice?)", path));
      }
      return Fail(fmt::format("lock {}: {}", path, ErrnoText(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
    Result<std::string> text =
        ReadOpenFile(fd, path, static_cast<uint64_t>(st.st_size), kInputsFileLimit);
    if (!text) return Fail(std::move(text.error()));
    const size_t whole = WholeLinesLength(*text);
    if (whole != text->size() && ::ftruncate(fd, static_cast<off_t>(whole)) != 0) {
      return Fail(fmt::format("truncate {}: {}", path, ErrnoText(errno)));
    }
    if (sync != runstate::CheckpointSync::kNone) {
      if (::fsync(fd) != 0) return Fail(fmt::format("sync {}: {}", path, ErrnoText(errno)));
      const size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
      const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
      }
    }
    return log;
  }

  ResultsLog(const ResultsLog&) = delete;
  ResultsLog& operator=(const ResultsLog&) = delete;
  ~ResultsLog() { ::close(fd_); }

  // Appends one whole line (ending in a line break).
  Result<void> Append(std::string_view line) {
    MutexLock lock(mu_);
    if (const int err = WriteAll(fd_, line); err != 0) {
      return Fail(fmt::format("write {}: {}", path_, ErrnoText(err)));
    }
    const bool due = sync_ == runstate::CheckpointSync::kNode ||
                     (sync_ == runstate::CheckpointSync::kInterval &&
                      steady_clock::now() - last_sync_ >= kSyncEvery);
    if (due) return SyncLocked();
    unsynced_ = true;
    return {};
  }

  // Brings every line to the disk unless syncing is off.
  Result<void> Finish() {
    MutexLock lock(mu_);
    if (sync_ == runstate::CheckpointSync::kNone || !unsynced_) return {};
    return SyncLocked();
  }

  const std::string& Path() const { return path_; }

 private:
  ResultsLog(int fd, std::string path, runstate::CheckpointSync sync)
      : fd_(fd), path_(std::move(path)), sync_(sync) {}

  Result<void> SyncLocked() REQUIRES(mu_) {
    last_sync_ = steady_clock::now();
    unsynced_ = false;
    if (::fdatasync(fd_) != 0) return Fail(fmt::format("sync {}: {}", path_, ErrnoText(errno)));
    return {};
  }

  const int fd_;
  const std::string path_;
  const runstate::CheckpointSync sync_;
  Mutex mu_;
  steady_clock::time_point last_sync_ GUARDED_BY(mu_) = steady_clock::now();
  bool unsynced_ GUARDED_BY(mu_) = false;
};

// How a line of the batch ended, by this process or an earlier one.
enum class Outcome { kDone, kFailed, kStopped };

Outcome OutcomeOf(const PastResult& past) {
  if (past.state == "done") return Outcome::kDone;
  return past.mark.budget_stopped ? Outcome::kStopped : Outcome::kFailed;
}

// A line this process runs, with what its result will be marked with.
struct PlannedLine {
  const BatchLine* line = nullptr;
  ResultMark mark;
  bool resume = false;  // from the checkpoint an earlier process left
};

// The file in a line's run folder that says what its checkpoint is the
// run of, so that a checkpoint is never resumed for an edited line.
std::string MarkFile(const std::string& folder) { return JoinPath(folder, "mark.json"); }

std::string MarkJson(const ResultMark& mark) {
  return fmt::format(R"({{"inputs_sha256":"{}","bundle_sha256":"{}"}})", mark.inputs_sha256,
                     mark.bundle_sha256) +
         "\n";
}

// What a batch process shares between its runs and its reports.
class Batch {
 public:
  Batch(const RunContext& root, const std::string& bundle_path, const bundle::Bundle& b,
        const tools::Registry& registry, const RunFlags& base, std::string runs_dir,
        ResultsLog& log, llm::ProviderRegistry& providers,
        std::shared_ptr<const net::HttpClient> http, runstate::PriorOutputs* pool,
        const llm::UsageMeter& budget)
      : root_(root),
        bundle_path_(bundle_path),
        bundle_(b),
        registry_(registry),
        base_(base),
        runs_dir_(std::move(runs_dir)),
        log_(log),
        providers_(providers),
        http_(std::move(http)),
        pool_(pool),
        budget_(budget) {}

  // Runs `lines`, `concurrency` at a time, until all have ended or the
  // batch is interrupted, stopped by its budget or cannot write its results.
  void Run(const std::vector<PlannedLine>& lines, int64_t concurrency) {
    start_ = steady_clock::now();
    total_ = static_cast<int64_t>(lines.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (;;) {
        if (root_.Done() || stop_.load() || budget_.Stopping()) return;
        const size_t k = next.fetch_add(1);
        if (k >= lines.size()) return;
        RunLine(lines[k]);
      }
    };
    const size_t threads = std::min(lines.size(), static_cast<size_t>(concurrency));
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers.emplace_back(work);
    std::thread reporter([this] { ReportProgress(); });
    for (std::thread& t : workers) t.join();
    {
      MutexLock lock(mu_);
      finished_ = true;
    }
    cv_.NotifyAll();
    reporter.join();
  }

  int64_t Done() const { return done_.load(); }
  int64_t Failed() const { return failed_.load(); }
  // The model calls, tokens and cost of this process's runs.
  llm::UsageFigures Spent() const {
    MutexLock lock(mu_);
    return spent_;
  }
  // How the lines this process ended ended.
  std::map<int64_t, Outcome> Outcomes() const {
    MutexLock lock(mu_);
    return outcomes_;
  }
  int64_t Unfinished() const { return total_ - done_.load() - failed_.load(); }
  double Seconds() const {
    return std::chrono::duration<double>(steady_clock::now() - start_).count();
  }
  // The first error writing the results file, if any.
  std::optional<std::string> WriteError() const {
    MutexLock lock(mu_);
    return write_error_;
  }
  // The error of the first run that found no room to write, if any.
  std::optional<std::string> NoSpace() const {
    MutexLock lock(mu_);
    return no_space_;
  }

 private:
  void RunLine(const PlannedLine& planned) {
    const BatchLine& line = *planned.line;
    ++running_;
    const std::string folder = JoinPath(runs_dir_, std::to_string(line.line));
    RunFlags flags = base_;
    flags.checkpoint_file = JoinPath(folder, "checkpoint");
    std::string captured;
    RunOnceOptions setup;
    setup.providers = &providers_;
    setup.http = http_;
    setup.pool = pool_;
    setup.budget_parent = &budget_;
    setup.human_trace = false;
    setup.print_outputs = false;
    // A finished run's result line, flushed by the results log, is what a
    // rerun reads; its checkpoint is resumed only by --retry.
    setup.flush_ended_checkpoint = false;
    setup.report = [&captured](std::string_view text) { captured += text; };
    std::string run_id;
    if (planned.resume) {
      // The snapshot holds its inputs and run id.
      flags.resume_file = flags.checkpoint_file;
      flags.inputs = Object();
      flags.from.clear();
      flags.seed_file.clear();
    } else {
      for (const auto& [name, value] : line.inputs) flags.inputs.Set(name, value);
      run_id = fmt::format("{}-{}", engine::GenerateRunId(), line.line);
      setup.run_id = run_id;
    }
    RunOnceResult result;
    if (Result<void> made = StartFolder(folder, planned); !made) {
      result.error = fmt::format("creating run folder: {}", made.error().Message());
      result.no_space = made.error().Is(kNoSpace);
    } else {
      result = RunOnce(root_, bundle_path_, bundle_, registry_, flags, setup);
    }
    --running_;
    {
      MutexLock lock(mu_);
      spent_ += result.usage;
    }
    if (!result.run_id.empty()) run_id = result.run_id;
    ResultMark mark = planned.mark;
    if (result.outputs) {
      Result<std::string> text = json::Encode(Value::FromObject(*std::move(result.outputs)));
      if (text) {
        Record(line.line, ResultLine(run_id, line.line, "done", *text, std::nullopt, &mark),
               Outcome::kDone);
        return;
      }
      result.error = fmt::format("encoding outputs: {}", text.error().Message());
    }
    // Left for the next batch process: it resumes them. A run that could
    // not write for want of room failed through no fault of its own.
    if (result.no_space) {
      MutexLock lock(mu_);
      if (!no_space_) no_space_ = result.error;
      stop_ = true;
      return;
    }
    if (result.interrupted || result.checkpoint_in_use || (root_.Done() && result.error.empty())) {
      return;
    }
    mark.budget_stopped = result.budget_stopped;
    Record(line.line,
           ResultLine(run_id, line.line, "failed", std::nullopt, RunError(result, captured), &mark),
           result.budget_stopped ? Outcome::kStopped : Outcome::kFailed);
  }

  // Makes the line's run folder; a fresh run drops what an earlier run of
  // the line left there and writes its mark.
  Result<void> StartFolder(const std::string& folder, const PlannedLine& planned) const {
    if (Result<void> made = MakeDirs(folder, kDirMode); !made) return made;
    if (planned.resume) return {};
    for (const std::string& stale :
         {JoinPath(folder, "checkpoint"), JoinPath(folder, "checkpoint.items")}) {
      if (::unlink(stale.c_str()) != 0 && errno != ENOENT) {
        return Fail(PathError("remove", stale, errno));
      }
    }
    return AtomicWriteFile(MarkFile(folder), MarkJson(planned.mark), kFileMode);
  }

  // Appends a result line; a line that cannot be written stops the batch.
  void Record(int64_t line, const std::string& text, Outcome outcome) {
    if (Result<void> written = log_.Append(text); !written) {
      MutexLock lock(mu_);
      if (!write_error_) write_error_ = written.error().Message();
      stop_ = true;
      return;
    }
    ++(outcome == Outcome::kDone ? done_ : failed_);
    MutexLock lock(mu_);
    outcomes_[line] = outcome;
  }

  // One progress line per kProgressEvery while the batch goes on.
  void ReportProgress() {
    MutexLock lock(mu_);
    for (;;) {
      if (cv_.WaitFor(mu_, kProgressEvery, [this]() REQUIRES(mu_) { return finished_; })) return;
      const double secs = Seconds();
      const int64_t ended = done_.load() + failed_.load();
      PrintErr(fmt::format("batch: {} done, {} failed, {} running, {} left, {:.1f} runs/s\n",
                           done_.load(), failed_.load(), running_.load(),
                           total_ - ended - running_.load(),
                           secs > 0 ? static_cast<double>(ended) / secs : 0.0));
    }
  }

  const RunContext& root_;
  const std::string& bundle_path_;
  const bundle::Bundle& bundle_;
  const tools::Registry& registry_;
  const RunFlags& base_;
  const std::string runs_dir_;
  ResultsLog& log_;
  llm::ProviderRegistry& providers_;
  const std::shared_ptr<const net::HttpClient> http_;  // the batch's, its cassette's
  runstate::PriorOutputs* const pool_;
  const llm::UsageMeter& budget_;  // the whole batch's

  steady_clock::time_point start_;
  int64_t total_ = 0;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> running_{0};
  std::atomic<bool> stop_{false};

  mutable Mutex mu_;
  CondVar cv_;
  bool finished_ GUARDED_BY(mu_) = false;
  std::optional<std::string> write_error_ GUARDED_BY(mu_);
  std::optional<std::string> no_space_ GUARDED_BY(mu_);
  llm::UsageFigures spent_ GUARDED_BY(mu_);
  std::map<int64_t, Outcome> outcomes_ GUARDED_BY(mu_);
};

// What this process does with each line of its shard.
struct LinesPlan {
  std::vector<PlannedLine> run;
  std::map<int64_t, Outcome> ended;  // ended by an earlier process, left as they are
  std::vector<std::string> stale;    // lines whose result or checkpoint is of other work
};

// The mark of `mark_file` (empty when the file is absent or unreadable:
// an older batch wrote none).
ResultMark ReadMark(const std::string& mark_file) {
  Result<std::string> text = ReadFile(mark_file);
  return text ? ReadResult(*text).mark : ResultMark{};
}

// What about `was` differs from `now` ("" when nothing does, or `was` was
// written without hashes).
std::string_view MarkDiffers(const ResultMark& was, const ResultMark& now) {
  if (was.inputs_sha256.empty() && was.bundle_sha256.empty()) return "";
  if (was.inputs_sha256 != now.inputs_sha256) return "its inputs";
  if (was.bundle_sha256 != now.bundle_sha256) return "the bundle";
  return "";
}

// Decides, line by line, what an earlier process left and what to run:
// a line without a result runs (resuming its checkpoint), a line with one
// is left unless --retry takes it. A result or checkpoint of other inputs
// or another bundle is stale: its line is named, never taken as done.
LinesPlan PlanLines(const std::vector<BatchLine>& lines,
                    const std::map<int64_t, std::string>& results, const Object& base_inputs,
                    const std::string& bundle_sha256, const std::string& runs_dir, Retry retry) {
  LinesPlan plan;
  for (const BatchLine& line : lines) {
    Object inputs = base_inputs;
    for (const auto& [name, value] : line.inputs) inputs.Set(name, value);
    Result<std::string> encoded = json::Encode(Value::FromObject(std::move(inputs)));
    PlannedLine planned{.line = &line,
                        .mark = {.inputs_sha256 = encoded ? Sha256Hex(*encoded) : std::string(),
                                 .bundle_sha256 = bundle_sha256}};
    const std::string folder = JoinPath(runs_dir, std::to_string(line.line));
    const bool checkpointed = ::access(JoinPath(folder, "checkpoint").c_str(), F_OK) == 0;
    const std::string_view checkpoint_differs =
        checkpointed ? MarkDiffers(ReadMark(MarkFile(folder)), planned.mark) : "";
    auto found = results.find(line.line);
    if (found == results.end()) {
      if (!checkpoint_differs.empty()) {
        plan.stale.push_back(fmt::format("line {}: {} changed since its run started under {}",
                                         line.line, checkpoint_differs, folder));
        continue;
      }
      planned.resume = checkpointed;
      plan.run.push_back(std::move(planned));
      continue;
    }
    const PastResult past = ReadResult(found->second);
    const std::string_view differs = MarkDiffers(past.mark, planned.mark);
    if (RetryTakes(retry, past)) {
      // Run again from where it stopped, or afresh for changed work.
      planned.resume = checkpointed && differs.empty() && checkpoint_differs.empty();
      plan.run.push_back(std::move(planned));
    } else if (!differs.empty()) {
      plan.stale.push_back(
          fmt::format("line {}: {} changed since its result was written", line.line, differs));
    } else {
      plan.ended[line.line] = OutcomeOf(past);
    }
  }
  return plan;
}

// Checks what every run of the batch would otherwise fail on alike.
bool CheckBatchFlags(const RunFlags& flags) {
  for (auto [flag, value] :
       {std::pair<std::string_view, const std::string*>{"--trace", &flags.trace_file},
        {"--data-dir", &flags.data_dir},
        {"--run-id", &flags.run_id},
        {"--checkpoint", &flags.checkpoint_file},
        {"--resume", &flags.resume_file}}) {
    if (!value->empty()) {
      PrintErr(fmt::format(
          "error: batch takes no {}: each run is checkpointed under --out and resumed by "
          "running the batch again\n",
          flag));
      return false;
    }
  }
  const bool with_pool = !flags.prior_outputs_file.empty() || !flags.prior_outputs_out_file.empty();
  if (!with_pool && !flags.advisory.empty()) {
    PrintErr("error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n");
    return false;
  }
  if (!flags.seed_file.empty()) {
    Result<std::string> text = ReadFile(flags.seed_file);
    Result<std::optional<Object>> seeds =
        text ? json::ReadObjectField(*text, "seed_outputs")
             : Result<std::optional<Object>>(Fail(std::move(text.error())));
    if (!seeds) {
      PrintErr(fmt::format("error reading seed file {}: {}\n", Quote(flags.seed_file),
                           seeds.error().Message()));
      return false;
    }
  }
  return true;
}

}  // namespace

int CmdBatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintErr(kBatchUsage);
    return 1;
  }
  // Before any other thread starts: the first SIGINT or SIGTERM stops
  // new runs and cancels the running ones, which keep their checkpoints.
  const RunContext root = RunContext().WithCancel();
  WatchInterrupts(root);

  const std::string& bundle_path = args[0];
  Result<BatchFlags> batch_flags = ParseBatchFlags({args.begin() + 1, args.end()});
  if (!batch_flags) {
    PrintErr(fmt::format("error parsing flags: {}\n", batch_flags.error().Message()));
    return 1;
  }
  auto http = std::make_shared<net::HttpClient>();
  Result<RunFlags> parsed = ParseRunFlags(batch_flags->run_args, http);
  if (!parsed) {
    PrintErr(fmt::format("error parsing flags: {}\n", parsed.error().Message()));
    return 1;
  }
  RunFlags& flags = *parsed;
  if (!CheckBatchFlags(flags)) return 1;
  // Every run of the batch records to, or replays from, the one cassette.
  if (Result<void> taped = UseCassette(*http, flags); !taped) {
    PrintErr(fmt::format("error: {}\n", taped.error().Message()));
    return 1;
  }

  Shard shard;
  if (batch_flags->shard) {
    shard = *batch_flags->shard;
  } else {
    Result<std::optional<Shard>> slurm = ShardFromSlurm(llm::ProcessEnv());
    if (!slurm) {
      PrintErr(fmt::format("error: {}\n", slurm.error().Message()));
      return 1;
    }
    if (*slurm) shard = **slurm;
  }

  Result<std::string> inputs_text = ReadFile(batch_flags->inputs_jsonl, kInputsFileLimit);
  if (!inputs_text) {
    PrintErr(fmt::format("error reading --inputs-jsonl: {}\n", inputs_text.error().Message()));
    return 1;
  }
  Result<std::vector<BatchLine>> lines = ParseInputsJsonl(*inputs_text, shard);
  if (!lines) {
    PrintErr(fmt::format("error: --inputs-jsonl {}: {}\n", Quote(batch_flags->inputs_jsonl),
                         lines.error().Message()));
    return 1;
  }
  inputs_text->clear();

  const std::optional<bundle::Bundle> loaded = LoadValidBundle(bundle_path);
  if (!loaded || !PassesLint(*loaded)) return 1;
  const bundle::Bundle& b = *loaded;
  // Every line's inputs meet the flow's declaration before any line runs.
  bool inputs_ok = true;
  for (const BatchLine& line : *lines) {
    Object inputs = flags.inputs;
    for (const auto& [name, value] : line.inputs) inputs.Set(name, value);
    inputs_ok =
        CheckInputs(b, inputs, fmt::format("--inputs-jsonl line {}: ", line.line), PrintErr) &&
        inputs_ok;
  }
  if (!inputs_ok) return 1;
  tools::Registry registry;
  if (!PrepareRun(b, flags, registry)) return 1;

  const std::string& out = batch_flags->out;
  const std::string runs_dir = JoinPath(out, "runs");
  if (Result<void> made = MakeDirs(runs_dir, kDirMode); !made) {
    PrintErr(fmt::format("error creating batch folder: {}\n", made.error().Message()));
    return 1;
  }
  Result<std::unique_ptr<ResultsLog>> log =
      ResultsLog::Open(JoinPath(out, ResultsFileName(shard)), flags.checkpoint_sync);
  if (!log) {
    PrintErr(fmt::format("error: {}\n", log.error().Message()));
    return 1;
  }
  // Read once this shard's file is held: no other process adds to it now.
  Result<std::map<int64_t, std::string>> finished = ReadAllResults(out);
  if (!finished) {
    PrintErr(fmt::format("error reading results: {}\n", finished.error().Message()));
    return 1;
  }
  Result<cluster::BundleArchive> packed = cluster::PackBundle(bundle_path);
  if (!packed) {
    PrintErr(fmt::format("error reading bundle: {}\n", packed.error().Message()));
    return 1;
  }
  const LinesPlan plan =
      PlanLines(*lines, *finished, flags.inputs, packed->hash, runs_dir, batch_flags->retry);
  packed->text.clear();
  if (!plan.stale.empty()) {
    for (const std::string& stale : plan.stale) {
      PrintErr(fmt::format("error: {}: {} holds the work of other inputs or another bundle\n",
                           stale, out));
    }
    PrintErr(
        fmt::format("batch: nothing ran; give the changed lines a new --out (or keep the "
                    "lines and bundle {} was run with)\n",
                    out));
    return 1;
  }

  llm::ProviderRegistry providers = llm::BuildProviderRegistry(
      ProviderEnv(flags), {}, flags.max_requests, http, !flags.replay_dir.empty());
  std::unique_ptr<runstate::PriorOutputs> pool;
  if (!flags.prior_outputs_file.empty() || !flags.prior_outputs_out_file.empty()) {
    pool = runstate::LoadPriorOutputs(flags.prior_outputs_file);
  }
  // The budget flags hold the whole batch: every run's calls are reserved
  // and counted in one meter, and a run has no budget of its own.
  llm::PriceTable prices = llm::PriceTable::BuiltIn();
  prices.Merge(flags.prices);
  const llm::UsageMeter budget(providers, providers.DefaultProvider(), std::move(prices),
                               flags.budget);
  // Each run writes no pool file of its own: the batch saves the shared
  // pool once at the end.
  RunFlags base = flags;
  base.prior_outputs_out_file.clear();
  base.budget = {};

  Batch batch(root, bundle_path, b, registry, base, runs_dir, **log, providers, http, pool.get(),
              budget);
  batch.Run(plan.run, batch_flags->concurrency);

  bool ok = true;
  if (std::optional<std::string> err = batch.WriteError()) {
    PrintErr(fmt::format("error writing results: {}\n", *err));
    ok = false;
  }
  if (std::optional<std::string> err = batch.NoSpace()) {
    PrintErr(
        fmt::format("error: {}\nbatch: stopped: no room to write; its line is left "
                    "unfinished, not failed\n",
                    *err));
    ok = false;
  }
  if (Result<void> synced = (*log)->Finish(); !synced) {
    PrintErr(fmt::format("error writing results: {}\n", synced.error().Message()));
    ok = false;
  }
  if (pool != nullptr && !flags.prior_outputs_out_file.empty()) {
    const bool in_place = flags.prior_outputs_file == flags.prior_outputs_out_file;
    if (Result<void> saved = pool->Save(flags.prior_outputs_out_file, in_place); !saved) {
      PrintErr(
          fmt::format("warning: could not write prior outputs: {}\n", saved.error().Message()));
      ok = false;
    } else {
      PrintErr(fmt::format("prior-outputs: banked {} node output(s)\n", pool->Added()));
    }
  }
  const double secs = batch.Seconds();
  const int64_t ended = batch.Done() + batch.Failed();
  std::string summary = fmt::format(
      "batch: {} done, {} failed, {} left unfinished, {} finished before; {:.2f} s, "
      "{:.1f} runs/s; results in {}\n",
      batch.Done(), batch.Failed(), batch.Unfinished(), plan.ended.size(), secs,
      secs > 0 ? static_cast<double>(ended) / secs : 0.0, (*log)->Path());
  PrintErr(summary);
  if (budget.Stopping()) {
    PrintErr(
        "batch: stopped by budget: run it again with a larger budget to run the lines not "
        "started, and with --retry stopped to resume the lines it stopped\n");
  } else if (batch.Unfinished() > 0) {
    PrintErr("batch: run the same command again to resume the unfinished runs\n");
  }
  // The account of every line of this shard, those ended before included:
  // a batch with failed, stopped or unfinished lines has not done its work.
  std::map<int64_t, Outcome> outcomes = plan.ended;
  for (const auto& [line, outcome] : batch.Outcomes()) outcomes[line] = outcome;
  std::map<Outcome, int64_t> count;
  for (const auto& [line, outcome] : outcomes) ++count[outcome];
  const llm::UsageFigures spent = batch.Spent();
  PrintErr(fmt::format("{} lines: {} done, {} failed, {} stopped by budget, {}\n", lines->size(),
                       count[Outcome::kDone], count[Outcome::kFailed], count[Outcome::kStopped],
                       spent.Priced() ? llm::FormatUsd(spent.cost_usd) : "cost unknown"));
  return ok && count[Outcome::kDone] == static_cast<int64_t>(lines->size()) ? 0 : 1;
}

int CmdBatchResults(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    PrintErr(kBatchResultsUsage);
    return 1;
  }
  Result<std::map<int64_t, std::string>> results = ReadAllResults(args[0]);
  if (!results) {
    PrintErr(fmt::format("error reading results: {}\n", results.error().Message()));
    return 1;
  }
  std::string text;
  for (const auto& [line, result] : *results) {
    text += result;
    text += '\n';
  }
  return PrintResult(text);
}

}  // namespace norvale::cli
