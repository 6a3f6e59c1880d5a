// `norvale worker`: claims queued runs from the database and runs them, N at
// a time in one process (one HTTP client, provider set and pool shared), each
// checkpointed to the database after every node, until it is told to stop.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/run_context.h"
#include "cli/cassette_setup.h"
#include "cli/cluster_command.h"
#include "cli/command_output.h"
#include "cli/interrupt.h"
#include "cli/run_flags.h"
#include "cli/run_once.h"
#include "cluster/bundle_archive.h"
#include "cluster/store.h"
#include "json/json.h"
#include "llm/provider_setup.h"
#include "net/http_client.h"
#include "runstate/prior_outputs.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"
#include "trace/trace.h"

namespace norvale::cli {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kWorkerUsage =
    "usage: norvale worker [--db <url>] [--concurrency N] [--lease <seconds>]\n";
constexpr int64_t kDefaultConcurrency = 8;
// The upper limits here are what ParseCount enforces for each flag; 86400 seconds is one day.
constexpr int64_t kMaxConcurrency = 1024;
constexpr int64_t kDefaultLeaseSeconds = 30;
constexpr int64_t kMaxLeaseSeconds = 86400;
// How long an idle worker waits before it asks for runs again.
constexpr auto kIdlePoll = std::chrono::milliseconds(200);

// Marks the error the checkpoint callback returns when the run has passed to another worker.
// RunClaimed itself goes by the run's taken_over flag.
constexpr ErrorTag kTakenOver{"taken over"};

struct WorkerFlags {
  // Stays empty without --db, and is handed to DatabaseUrl as it is.
  std::string db;
  int64_t concurrency = kDefaultConcurrency;
  int64_t lease_seconds = kDefaultLeaseSeconds;
};

// from_chars stops at the first character that does not fit, so the end pointer is checked too:
// "8x" yields 8 but is refused. So are an empty value, "+8", "0" and a number too large for the
// type.
Result<int64_t> ParseCount(std::string_view flag, const std::string& value, int64_t max) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || ptr != value.data() + value.size() || n < 1 || n > max) {
    return Fail(
        fmt::format("{} {}: expected a whole number from 1 to {}", flag, Quote(value), max));
  }
  return n;
}

Result<WorkerFlags> ParseWorkerFlags(const std::vector<std::string>& args) {
  WorkerFlags flags;
  // Flags come as pairs of word and value, so the index moves by two and a last word without a
  // value is an error. When a flag is repeated, its last value holds.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& word = args[i];
    if (i + 1 >= args.size()) return Fail(fmt::format("{} requires an argument", word));
    const std::string& value = args[i + 1];
    if (word == "--db") {
      flags.db = value;
    } else if (word == "--concurrency") {
      Result<int64_t> n = ParseCount(word, value, kMaxConcurrency);
      if (!n) return Fail(std::move(n.error()));
      flags.concurrency = *n;
    } else if (word == "--lease") {
      Result<int64_t> n = ParseCount(word, value, kMaxLeaseSeconds);
      if (!n) return Fail(std::move(n.error()));
      flags.lease_seconds = *n;
    } else {
      return Fail(fmt::format("unknown flag {}", Quote(word)));
    }
  }
  return flags;
}

// The JSON trace lines of one run, held until its next checkpoint or its
// end takes them to the database in the same statement.
class EventBuffer : public trace::Sink {
 public:
  void Write(std::string_view data) override {
    MutexLock lock(mu_);
    pending_.append(data);
  }

  // Swaps the text out under the lock and splits it afterwards, so a writer waits only for the
  // swap. Empty lines are dropped, and a last line without a newline still counts. The buffer
  // keeps no copy: the caller is the one to store what it took.
  std::vector<std::string> Take() {
    std::string text;
    {
      MutexLock lock(mu_);
      text.swap(pending_);
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) lines.emplace_back(text, start, end - start);
      start = end + 1;
    }
    return lines;
  }

 private:
  Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
};

// The database's pool table behind the worker's pool: a statement that
// fails costs only the reuse.
class SharedPoolTable : public runstate::SharedPool {
 public:
  explicit SharedPoolTable(cluster::Store& store) : store_(store) {}

  // The caller cannot tell a failed lookup from a miss.
  std::optional<std::string> Fetch(std::string_view fingerprint) override {
    Result<std::optional<std::string>> found = store_.PoolFetch(fingerprint);
    return found ? *std::move(found) : std::nullopt;
  }
  void Store(std::string_view fingerprint, std::string_view output) override {
    if (Result<void> stored = store_.PoolStore(fingerprint, output); !stored) {
      PrintErr(fmt::format("worker: prior-outputs: not banked: {}\n", stored.error().Message()));
    }
  }

 private:
  // Borrowed: the store has to outlive this object, which CmdWorker ensures by opening it first.
  cluster::Store& store_;
};

// What every run of one batch shares on this worker.
struct BatchRuntime {
  std::string dir;  // the bundle, laid out from the database
  bundle::Bundle bundle;
  // Filled by PrepareRun during setup; the runs, which may use it at the same time, get it as
  // const.
  tools::Registry registry;
  // A template: each run copies it and puts its inputs in the copy.
  RunFlags flags;
};

// A claimed run while this worker holds it.
struct ActiveRun {
  explicit ActiveRun(cluster::ClaimedRun c, RunContext context)
      : claim(std::move(c)), ctx(std::move(context)) {}

  const cluster::ClaimedRun claim;
  const RunContext ctx;  // canceled when another worker took the run over
  // Set by the heartbeat, or by a checkpoint that finds the run no longer owned. RunClaimed then
  // records no end for it.
  std::atomic<bool> taken_over{false};
  // Takes effect at the next checkpoint, whose error ends the run.
  std::atomic<bool> cancel_requested{false};
  // Tells RunClaimed that the error ending the run came from a stopping worker, so the run is
  // released and not recorded as failed.
  std::atomic<bool> handed_back{false};
};

// Works with one claiming thread, the caller of Run, and concurrency_ runner threads around a
// queue. The claiming thread fills the queue and extends the leases; the runners take runs off it,
// execute them and record their ends. mu_ guards the queue, the runs held and the counts, and is
// not held during a database call. The store, providers and pool are borrowed and must outlive the
// worker.
class Worker {
 public:
  Worker(cluster::Store& store, const WorkerFlags& flags, std::string id, std::string cache_dir,
         llm::ProviderRegistry& providers, std::shared_ptr<const net::HttpClient> http,
         runstate::PriorOutputs& pool)
      : store_(store),
        concurrency_(flags.concurrency),
        lease_(std::chrono::seconds(flags.lease_seconds)),
        id_(std::move(id)),
        cache_dir_(std::move(cache_dir)),
        providers_(providers),
        http_(std::move(http)),
        pool_(pool) {}

  // Claims and runs until Stop(); then lets the running runs reach their
  // next checkpoint, hands them back and returns.
  void Run() {
    std::vector<std::thread> runners;
    runners.reserve(static_cast<size_t>(concurrency_));
    for (int64_t i = 0; i < concurrency_; ++i) runners.emplace_back([this] { RunQueued(); });
    // A lease of 30 seconds is extended about every 10, which leaves room for a failed attempt.
    // The division is in whole seconds: a lease of 1 or 2 gives 0, a heartbeat on each pass of the
    // loop.
    auto next_heartbeat = steady_clock::now() + lease_ / 3;
    for (;;) {
      int64_t free = 0;  // runs to claim now
      int64_t ended = 0;
      {
        MutexLock lock(mu_);
        if (stopping_) break;
        // A few runs are claimed ahead of the free slots, and claims wait
        // until several can be made at once, unless a slot would idle.
        const int64_t wanted =
            concurrency_ + concurrency_ / 4 - static_cast<int64_t>(queue_.size()) - busy_;
        const bool idle_slot = queue_.empty() && busy_ < concurrency_;
        // With a concurrency of 32 the target is 40 runs queued or busy, claimed at least 4 at a
        // time: with 36 in hand it asks for 4, with 37 for none.
        if (wanted >= std::max<int64_t>(1, concurrency_ / 8) || (idle_slot && wanted > 0)) {
          free = wanted;
        }
        // Read under the same lock as the counts, so a run that ends from here on is noticed by
        // the wait below even if it ends before the wait begins.
        ended = ended_;
      }
      if (steady_clock::now() >= next_heartbeat) {
        Heartbeat();
        next_heartbeat = steady_clock::now() + lease_ / 3;
      }
      size_t got = 0;
      if (free > 0) {
        Result<std::vector<cluster::ClaimedRun>> claimed = store_.Claim(free, id_, lease_);
        if (!claimed) {
          PrintErr(fmt::format("worker: claiming runs: {}\n", claimed.error().Message()));
        } else {
          got = claimed->size();
          for (cluster::ClaimedRun& run : *claimed) Dispatch(std::move(run));
        }
      }
      // A full answer suggests that more runs are queued, so it asks again at once. A short or
      // failed one goes on to the wait, which keeps an idle worker from flooding the database.
      if (free > 0 && got == static_cast<size_t>(free)) continue;
      // Nothing queued, or enough claimed: wait for a run to end, or look
      // again.
      MutexLock lock(mu_);
      cv_.WaitFor(mu_, kIdlePoll, [&]() REQUIRES(mu_) { return stopping_ || ended_ != ended; });
    }
    // Runs claimed but not started go straight back.
    std::deque<std::shared_ptr<ActiveRun>> unstarted;
    {
      // The queue is emptied and closed under one lock, so no run is left between: a runner either
      // took its run before this or finds nothing and returns.
      MutexLock lock(mu_);
      unstarted.swap(queue_);
      closed_ = true;
    }
    cv_.NotifyAll();
    for (const std::shared_ptr<ActiveRun>& run : unstarted) HandBack(*run);
    // A runner finishes the run it has, which ends at its next checkpoint now that stopping_ is
    // set. The totals are read after the joins, when nothing changes them any more.
    for (std::thread& t : runners) t.join();
    PrintErr(fmt::format(
        "worker {}: stopped; {} run(s) done, {} failed, {} canceled, {} handed back; {} "
        "database round trip(s)\n",
        id_, done_.load(), failed_.load(), canceled_.load(), handed_back_.load(),
        store_.RoundTrips()));
  }

  // Only sets the flag and wakes the waiters; the winding down happens in Run. A call that comes
  // before Run makes its loop end on the first pass.
  void Stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  // For callers that do not hold mu_. Run reads the flag directly because it has the lock at that
  // point.
  bool Stopping() const {
    MutexLock lock(mu_);
    return stopping_;
  }

  // Ends at once the runs that must not run again; queues the others.
  void Dispatch(cluster::ClaimedRun claim) {
    // Gives each run a cancelable context of its own, so that Heartbeat can stop one run without
    // touching the others.
    auto run = std::make_shared<ActiveRun>(std::move(claim), root_.WithCancel());
    if (run->claim.cancel_requested) {
      End(*run, "canceled", std::nullopt, "canceled by norvale cancel", {});
      return;
    }
    // Keeps a run that may itself bring its workers down from being claimed for ever.
    if (run->claim.lost >= cluster::kMaxLostClaims) {
      End(*run, "failed", std::nullopt,
          fmt::format("the workers running it were lost {} times; it is not run again",
                      run->claim.lost),
          {});
      return;
    }
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(run));
    }
    cv_.NotifyAll();
  }

  void RunQueued() {
    for (;;) {
      std::shared_ptr<ActiveRun> run;
      {
        MutexLock lock(mu_);
        cv_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
        // The wait ends with an empty queue only once it is closed. Runs still queued at that
        // moment would be taken first, but Run has already removed them.
        if (queue_.empty()) return;
        run = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        // Moved from queue_ to held_ within one locked section, so a heartbeat finds the run in
        // one or the other and its lease is not skipped.
        held_.emplace(run->claim.id, run);
      }
      RunClaimed(*run);
      {
        MutexLock lock(mu_);
        --busy_;
        ++ended_;
        held_.erase(run->claim.id);
      }
      cv_.NotifyAll();
    }
  }

  // Extends the leases of the runs held; those another worker took over
  // stop at once, those asked to stop at their next node.
  void Heartbeat() {
    std::map<std::string, int64_t> generations;
    std::vector<std::shared_ptr<ActiveRun>> runs;
    {
      MutexLock lock(mu_);
      for (const auto& [id, run] : held_) {
        generations.emplace(id, run->claim.generation);
        // The shared pointer keeps the run alive when its runner finishes and drops it from held_
        // during the statement below.
        runs.push_back(run);
      }
      // Waiting runs need their leases extended too, but nothing of theirs is executing, so they
      // are left out of the follow-up below.
      for (const std::shared_ptr<ActiveRun>& run : queue_) {
        generations.emplace(run->claim.id, run->claim.generation);
      }
    }
    Result<std::map<std::string, bool>> still = store_.Heartbeat(generations, lease_);
    // The runs go on after a failed statement: each checkpoint and each end checks ownership again
    // by itself.
    if (!still) {
      PrintErr(fmt::format("worker: extending leases: {}\n", still.error().Message()));
      return;
    }
    for (const std::shared_ptr<ActiveRun>& run : runs) {
      // The answer holds the runs still owned, each with whether a cancel was requested. An id
      // missing from it means the run was lost.
      const auto it = still->find(run->claim.id);
      if (it == still->end()) {
        run->taken_over = true;
        run->ctx.Cancel();
      } else if (it->second) {
        run->cancel_requested = true;
      }
    }
  }

  // Sets a batch up once and gives later runs the same runtime. The lock is held throughout, so
  // runs of a new batch that start together wait for one setup and do not unpack into the same
  // folder at once. A failure is not remembered: the next run of the batch tries again.
  Result<std::shared_ptr<BatchRuntime>> LoadBatch(const std::string& batch_id) {
    MutexLock lock(batches_mu_);
    if (const auto it = batches_.find(batch_id); it != batches_.end()) return it->second;
    Result<cluster::BatchSetup> setup = store_.LoadBatch(batch_id);
    if (!setup) return Fail(std::move(setup.error()));
    auto runtime = std::make_shared<BatchRuntime>();
    // Named by the bundle's hash, so batches with the same bundle share one folder.
    runtime->dir = JoinPath(cache_dir_, setup->bundle_hash);
    std::error_code ec;
    if (!std::filesystem::exists(runtime->dir, ec)) {
      // Unpacked under a temporary name and then renamed, so a folder with the final name is
      // complete. Anything a failed attempt left is removed first.
      const std::string tmp = runtime->dir + ".tmp";
      std::filesystem::remove_all(tmp, ec);
      if (Result<void> laid = cluster::UnpackBundle(setup->bundle, tmp); !laid) {
        return Fail(std::move(laid.error()));
      }
      std::filesystem::rename(tmp, runtime->dir, ec);
      if (ec) return Fail(fmt::format("laying out the bundle: {}", ec.message()));
    }
    Result<Value> args = json::Parse(setup->run_args);
    std::vector<std::string> run_args;
    if (args && args->IsArray()) {
      for (const Value& v : args->AsArray()) {
        if (!v.IsString()) return Fail("the batch's run flags are not a list of words");
        run_args.push_back(v.AsString());
      }
    }
    Result<RunFlags> flags = ParseRunFlags(run_args, http_);
    if (!flags) return FailWrap("the batch's run flags", std::move(flags.error()));
    runtime->flags = *std::move(flags);
    std::optional<bundle::Bundle> b = LoadValidBundle(runtime->dir);
    if (!b) return Fail("the batch's bundle does not load on this worker (see its log)");
    runtime->bundle = *std::move(b);
    if (!PrepareRun(runtime->bundle, runtime->flags, runtime->registry)) {
      return Fail("this worker cannot run the batch's bundle (see its log)");
    }
    // Entered only after every step has succeeded, so a runtime found in the map is ready to use.
    batches_.emplace(batch_id, runtime);
    return runtime;
  }

  // Takes one claimed run to its conclusion. It is recorded through End or released through
  // HandBack; when another worker has taken it over, it is dropped without either.
  void RunClaimed(ActiveRun& run) {
    const cluster::ClaimedRun& claim = run.claim;
    EventBuffer events;
    // The number of the next event to store, carried on from earlier claims of the run. With
    // event_count at 10, a checkpoint that stores 3 lines moves it to 13.
    int64_t seq = claim.event_count;
    Result<std::shared_ptr<BatchRuntime>> batch = LoadBatch(claim.batch_id);
    if (!batch) {
      End(run, "failed", std::nullopt, batch.error().Message(), {});
      return;
    }
    // A copy, because RunOnce converts the inputs in place and other runs of the batch may be
    // reading the shared flags.
    RunFlags flags = (*batch)->flags;
    std::optional<runstate::Snapshot> resume;
    // With a checkpoint the run continues from it, and the claim's inputs are not read.
    if (claim.checkpoint) {
      Result<runstate::Snapshot> decoded = runstate::DecodeSnapshot(*claim.checkpoint);
      if (!decoded) {
        End(run, "failed", std::nullopt,
            fmt::format("reading its checkpoint: {}", decoded.error().Message()), {});
        return;
      }
      resume = *std::move(decoded);
    } else {
      Result<Object> inputs = json::ParseObject(claim.inputs);
      if (!inputs) {
        End(run, "failed", std::nullopt,
            fmt::format("reading its inputs: {}", inputs.error().Message()), {});
        return;
      }
      for (const auto& [name, value] : runstate::UnmarshalAnyMap(*inputs)) {
        flags.inputs.Set(name, value);
      }
    }

    runstate::SnapshotEncoder encoder;
    std::string captured;
    RunOnceOptions setup;
    setup.providers = &providers_;
    setup.http = http_;
    setup.pool = &pool_;
    setup.run_id = claim.id;
    setup.resume = resume ? &*resume : nullptr;
    setup.json_sink = &events;
    setup.human_trace = false;
    setup.print_outputs = false;
    // Collected for RunError, which falls back on this text when the flow left no error of its
    // own.
    setup.report = [&captured](std::string_view text) { captured += text; };
    setup.checkpoint = [&](const runstate::Snapshot& s) -> Result<void> {
      // Encoded before the events are taken, so a failure here leaves the lines in the buffer for
      // End to store.
      Result<std::string> text = encoder.Encode(s);
      if (!text) return FailWrap("encoding checkpoint", std::move(text.error()));
      std::vector<std::string> lines = events.Take();
      Result<cluster::WriteOutcome> wrote =
          store_.SaveCheckpoint(claim.id, claim.generation, *text, lines, seq, lease_);
      if (!wrote) return FailWrap("saving checkpoint", std::move(wrote.error()));
      // Checked first: once the run belongs to another worker, neither a cancel nor a stop is this
      // worker's to act on.
      if (!wrote->owned) {
        run.taken_over = true;
        return Fail("another worker took the run over", &kTakenOver);
      }
      // Has to come before the two early returns below, because End numbers its lines from seq
      // when a cancel ends the run here.
      seq += static_cast<int64_t>(lines.size());
      // Tested before stopping, so a run to which both apply ends as canceled and does not go back
      // to the queue.
      if (wrote->cancel_requested || run.cancel_requested) {
        run.cancel_requested = true;
        return Fail("canceled by norvale cancel");
      }
      // The snapshot has just been saved, so whoever claims the run next can continue from this
      // node.
      if (Stopping()) {
        run.handed_back = true;
        return Fail("the worker is stopping; the run goes back to the queue");
      }
      return {};
    };
    RunOnceResult result =
        RunOnce(run.ctx, (*batch)->dir, (*batch)->bundle, (*batch)->registry, flags, setup);

    // The flags are read before the result, since a checkpoint's error ends RunOnce like any other
    // failure and only they tell the cases apart.
    if (run.taken_over) {
      PrintErr(
          fmt::format("worker: run {} was taken over by another worker; its work here is "
                      "dropped\n",
                      claim.id));
      return;
    }
    if (run.handed_back) {
      HandBack(run);
      return;
    }
    std::vector<std::string> lines = events.Take();
    // Outputs decide: a run that completed is recorded as done even if a cancel arrived after its
    // last checkpoint.
    if (result.outputs) {
      Result<std::string> text = json::Encode(Value::FromObject(*std::move(result.outputs)));
      if (text) {
        End(run, "done", *text, std::nullopt, lines, seq);
        return;
      }
      // Falls through to the End below, so outputs that cannot be encoded are recorded as an
      // error.
      result.error = fmt::format("encoding outputs: {}", text.error().Message());
    }
    End(run, run.cancel_requested ? "canceled" : "failed", std::nullopt, RunError(result, captured),
        lines, seq);
  }

  // Writes the run's end; counts it unless another worker holds it now.
  void End(ActiveRun& run, std::string_view state, std::optional<std::string> outputs,
           std::optional<std::string> error, const std::vector<std::string>& lines,
           int64_t first_seq = -1) {
    // Callers that end a run before it produced events here pass no number; the count from the
    // claim is then the next one.
    if (first_seq < 0) first_seq = run.claim.event_count;
    Result<cluster::WriteOutcome> wrote =
        store_.Finish(run.claim.id, run.claim.generation, state, outputs, error, lines, first_seq);
    if (!wrote) {
      PrintErr(fmt::format("worker: recording the end of run {}: {}\n", run.claim.id,
                           wrote.error().Message()));
      return;
    }
    if (!wrote->owned) {
      PrintErr(
          fmt::format("worker: run {} was taken over by another worker; its end here is "
                      "dropped\n",
                      run.claim.id));
      return;
    }
    // The conditional picks the counter to increment; a state other than "done" or "canceled"
    // counts as failed.
    ++(state == "done" ? done_ : state == "canceled" ? canceled_ : failed_);
  }

  // Releases under the claim's own generation. Used for runs that never started and for those
  // stopped at a checkpoint; only a successful release is counted.
  void HandBack(const ActiveRun& run) {
    if (Result<void> released = store_.Release(run.claim.id, run.claim.generation); !released) {
      PrintErr(fmt::format("worker: handing back run {}: {}\n", run.claim.id,
                           released.error().Message()));
      return;
    }
    ++handed_back_;
  }

  cluster::Store& store_;
  const int64_t concurrency_;
  const std::chrono::seconds lease_;
  const std::string id_;
  const std::string cache_dir_;
  llm::ProviderRegistry& providers_;
  const std::shared_ptr<const net::HttpClient> http_;
  runstate::PriorOutputs& pool_;
  const RunContext root_ = RunContext().WithCancel();

  // Mutable so that the const Stopping can lock it.
  mutable Mutex mu_;
  // Shared by the runners and the claiming loop, which wait for different things. That is why the
  // code notifies all: waking one could wake the wrong one.
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;  // no more runs are queued
  std::deque<std::shared_ptr<ActiveRun>> queue_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ActiveRun>> held_ GUARDED_BY(mu_);  // running, by id
  int64_t busy_ GUARDED_BY(mu_) = 0;
  // Only ever grows. Run compares it with its earlier reading to see that a slot has come free.
  int64_t ended_ GUARDED_BY(mu_) = 0;

  // Separate from mu_ because loading a batch queries the database and unpacks files, which would
  // otherwise hold up claims and heartbeats.
  Mutex batches_mu_;
  std::map<std::string, std::shared_ptr<BatchRuntime>> batches_ GUARDED_BY(batches_mu_);

  // Atomic because runs are ended and handed back on the runner threads and on the claiming thread
  // alike.
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> canceled_{0};
  std::atomic<int64_t> handed_back_{0};
};

// Joins host name and process id, as in "host:1234", so equal process ids on two machines stay
// apart. The buffer is zeroed and its last byte withheld from gethostname, which need not
// terminate a name it cuts short.
std::string WorkerId() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return fmt::format("{}:{}", host, ::getpid());
}

}  // namespace

int CmdWorker(const std::vector<std::string>& args) {
  Result<WorkerFlags> flags = ParseWorkerFlags(args);
  if (!flags) {
    PrintErr(fmt::format("error parsing flags: {}\n", flags.error().Message()));
    PrintErr(kWorkerUsage);
    return 1;
  }
  Result<std::string> url = DatabaseUrl(flags->db);
  if (!url) {
    PrintErr(fmt::format("error: {}\n", url.error().Message()));
    return 1;
  }
  // Before any other thread starts: the first SIGINT or SIGTERM stops
  // claiming; a second ends the process at once.
  Worker* running = nullptr;
  // Guards running and stop_asked, which the stop callback and this function share.
  Mutex running_mu;
  bool stop_asked = false;
  WatchStopRequests([&](int sig) {
    MutexLock lock(running_mu);
    // Remembered because a request may come while the store is still being opened, before there is
    // a worker to stop.
    stop_asked = true;
    PrintErr(
        fmt::format("worker: {}: finishing the running runs' current nodes, then handing "
                    "them back\n",
                    SignalName(sig)));
    if (running != nullptr) running->Stop();
  });
  auto write_note = [](std::string_view line) { PrintErr(fmt::format("worker: {}", line)); };
  // Statements are short: a few connections serve many runs, and fewer
  // server processes contend less.
  const int connections = static_cast<int>(std::clamp<int64_t>(flags->concurrency * 3 / 8, 2, 16));
  // The connection count is three eighths of the concurrency, held between 2 and 16: 8 gives 3, 4
  // gives 1 and is raised to 2, 1024 gives 384 and is cut to 16.
  Result<std::unique_ptr<cluster::Store>> store =
      cluster::Store::Open(*url, true, write_note, connections);
  if (!store) {
    PrintErr(fmt::format("error: {}\n", store.error().Message()));
    return 1;
  }
  // Bundles are unpacked into a folder of this worker's; the folders of
  // workers that were killed are swept here.
  std::error_code no_temp;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(no_temp);
  if (no_temp) {
    PrintErr(fmt::format("error: no temporary folder: {}\n", no_temp.message()));
    return 1;
  }
  Result<WorkFolder> bundles = WorkFolder::Create(temp.string(), "norvale-worker-");
  if (!bundles) {
    PrintErr(fmt::format("error: creating the bundle folder: {}\n", bundles.error().Message()));
    return 1;
  }
  auto http = std::make_shared<net::HttpClient>();
  // Flags left at their defaults, so the shared providers do not depend on the flags of any one
  // batch.
  RunFlags env_flags;
  llm::ProviderRegistry providers =
      llm::BuildProviderRegistry(ProviderEnv(env_flags), {}, env_flags.max_requests, http, false);
  // The objects from here to the worker borrow those declared before them. Locals are destroyed in
  // reverse order, so keep this sequence.
  SharedPoolTable shared(**store);
  runstate::PriorOutputs pool;
  pool.SetShared(&shared);

  const std::string id = WorkerId();
  Worker worker(**store, *flags, id, bundles->Path(), providers, http, pool);
  {
    MutexLock lock(running_mu);
    running = &worker;
    // Passes on a request that came before the worker was registered, which the callback could
    // only note.
    if (stop_asked) worker.Stop();
  }
  PrintErr(fmt::format("worker {}: claiming runs, {} at a time\n", id, flags->concurrency));
  worker.Run();
  {
    // Cleared under the lock before the worker is destroyed, so a late request finds null and
    // cannot reach a worker that is gone.
    MutexLock lock(running_mu);
    running = nullptr;
  }
  return 0;
}

}  // namespace norvale::cli
