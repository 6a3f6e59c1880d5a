// The queue of runs in PostgreSQL that `norvale submit` fills and workers
// drain: batches with the bundle they run (stored once by content hash),
// runs with their state, lease, fencing generation, latest checkpoint,
// result and trace events, and the prior-outputs pool all workers share.
//
// Every write a worker makes for a run names the generation its claim gave
// it, in the same statement, so a worker that was presumed dead and comes
// back finds its writes refused. A checkpoint and the events before it go in
// one round trip; a result, the events before it and the final state in
// another.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "cluster/bundle_archive.h"
#include "cluster/pg.h"

namespace norvale::cluster {

// The schema version this build creates and reads.
inline constexpr int64_t kSchemaVersion = 1;
// The channel that carries a followed run's id whenever events of that run
// are committed.
inline constexpr std::string_view kEventsChannel = "norvale_events";
// A run whose claims expired this many times fails instead of running again.
inline constexpr int64_t kMaxLostClaims = 3;

// One queued run of a submitted batch.
struct QueuedRun {
  int64_t line = 0;    // in the inputs file, from 1
  std::string inputs;  // its flow inputs, compact JSON
};

// A run as a worker claimed it.
struct ClaimedRun {
  std::string id;
  std::string batch_id;
  int64_t line = 0;
  std::string inputs;
  int64_t generation = 0;  // this claim's fencing token
  int64_t lost = 0;        // claims before this one that expired
  bool cancel_requested = false;
  std::optional<std::string> checkpoint{};  // the latest snapshot, when the run got that far
  int64_t event_count = 0;                  // events stored so far
};

// What a batch's runs share.
struct BatchSetup {
  std::string bundle_hash;
  std::string bundle;    // the archive text
  std::string run_args;  // JSON array of the run flags every run takes
};

// What a write for a claimed run found.
struct WriteOutcome {
  bool owned = false;  // false: another claim took the run; nothing was written
  bool cancel_requested = false;
};

struct RunRecord {
  std::string id;
  int64_t line = 0;
  std::string state;
  std::optional<std::string> outputs{};  // compact JSON, for a run that is done
  std::optional<std::string> error{};
};

struct BatchStatus {
  std::map<std::string, int64_t> counts;  // by state
  std::vector<RunRecord> failed;          // in line order
};

struct CancelCounts {
  int64_t queued = 0;   // canceled before they started
  int64_t running = 0;  // asked to stop at their next node
};

// The events of a run after a given one, and the run's state when they
// were read.
struct EventPage {
  std::vector<std::string> lines{};
  int64_t last_seq = 0;
  std::string state;
};

// Writes one whole line (ending in a line break) where a person sees it.
using NoteFunc = std::function<void(std::string_view line)>;

class Store {
 public:
  // Connects to `url` and brings the schema up to date (under an advisory
  // lock, so concurrent first commands do not race). With `patient`, every
  // later statement that loses its connection is retried on a new one,
  // with back-off, until the database answers again (`note` says so once
  // per outage); otherwise it fails with libpq's message. Holds at most
  // `max_connections` connections at once; a statement waits for one.
  static Result<std::unique_ptr<Store>> Open(const std::string& url, bool patient, NoteFunc note,
                                             int max_connections = 2);

  // Stores the bundle (when not stored yet) and queues one run per entry
  // of `runs`, as batch `batch_id`, in one transaction.
  Result<void> Submit(std::string_view batch_id, const BundleArchive& bundle,
                      std::string_view run_args, const std::vector<QueuedRun>& runs);

  // Claims up to `limit` runs: queued ones, and running ones whose lease has
  // expired (each of those counts one lost claim). Each claim holds the run
  // for `lease` and increments its generation.
  Result<std::vector<ClaimedRun>> Claim(int64_t limit, std::string_view worker,
                                        std::chrono::seconds lease);

  // Extends the leases of the runs this worker holds (id -> generation);
  // returns those it still holds, with whether each was asked to stop.
  Result<std::map<std::string, bool>> Heartbeat(const std::map<std::string, int64_t>& runs,
                                                std::chrono::seconds lease);

  // Stores the latest snapshot with the events emitted before it; the
  // events are numbered from `first_seq` + 1. Extends the lease.
  Result<WriteOutcome> SaveCheckpoint(const std::string& run_id, int64_t generation,
                                      std::string_view snapshot,
                                      const std::vector<std::string>& events, int64_t first_seq,
                                      std::chrono::seconds lease);

  // Ends the run, once: its state (done, failed or canceled), outputs or
  // error and last events, in one transaction. A repeat of the same write
  // (after a connection lost at commit) finds it done and is not refused.
  Result<WriteOutcome> Finish(const std::string& run_id, int64_t generation, std::string_view state,
                              std::optional<std::string_view> outputs,
                              std::optional<std::string_view> error,
                              const std::vector<std::string>& events, int64_t first_seq);

  // Hands a claimed run back to the queue, its checkpoint kept.
  Result<void> Release(const std::string& run_id, int64_t generation);

  Result<BatchSetup> LoadBatch(const std::string& batch_id);

  Result<CancelCounts> Cancel(const std::string& batch_or_run_id);
  Result<BatchStatus> Status(const std::string& batch_id);
  // Every run of the batch in line order.
  Result<std::vector<RunRecord>> Results(const std::string& batch_id);
  // The events numbered after `after_seq`; fails for an unknown run.
  Result<EventPage> Events(const std::string& run_id, int64_t after_seq);

  // The shared prior-outputs pool: the stored output text, and insert if
  // absent.
  Result<std::optional<std::string>> PoolFetch(std::string_view fingerprint);
  Result<void> PoolStore(std::string_view fingerprint, std::string_view output);

  // A connection of its own that is notified (on kEventsChannel, with the
  // run id) whenever events of `run_id` are committed, until the run ends
  // or the connection closes.
  Result<std::unique_ptr<PgConn>> Follow(const std::string& run_id);

  // The number of statements sent so far (each one round trip).
  int64_t RoundTrips() const { return round_trips_.load(); }

 private:
  // Checkpoints are most of the statements, but a durable commit holds
  // its connection until the server's flush: the other statements get a
  // third of the connections.
  Store(std::string url, bool patient, NoteFunc note, int max_connections)
      : url_(std::move(url)), patient_(patient), note_(std::move(note)) {
    durable_.max = std::max(1, max_connections / 3);
    relaxed_.max = std::max(1, max_connections - durable_.max);
  }

  // How a statement's commit waits for the server's disk.
  enum class Commit {
    kDurable,  // acknowledged once flushed: claims, results, the rest
    // Acknowledged before the flush (synchronous_commit off). For
    // checkpoints, as a --checkpoint file is flushed at most a second
    // behind: a server crash may lose the last moment of them (the run
    // then redoes a node or two), never a result.
    kRelaxed,
  };

  // Runs one statement on an idle connection (a new one below the cap),
  // retrying a lost connection when patient.
  Result<PgResult> Exec(std::string_view sql, const std::vector<Param>& params,
                        Commit commit = Commit::kDurable);
  // Runs `body` between BEGIN and COMMIT on one connection.
  Result<void> Transaction(const std::function<Result<void>(PgConn&)>& body);
  // A connection that commits as `commit`: an idle one, a new one below
  // its kind's cap, or the next one of its kind given back.
  Result<std::unique_ptr<PgConn>> Take(Commit commit);
  // Back to the idle ones, or closed when it broke.
  void Give(std::unique_ptr<PgConn> conn, Commit commit);
  // Waits before the next attempt after a lost connection; says so once.
  void Backoff(int attempt, const Error& err);

  const std::string url_;
  const bool patient_;
  const NoteFunc note_;
  std::atomic<int64_t> round_trips_{0};
  Mutex mu_;
  CondVar given_back_;
  // The connections of one kind of commit.
  struct Pool {
    std::vector<std::unique_ptr<PgConn>> idle;
    int open = 0;  // idle and in use
    int max = 1;
  };
  Pool durable_ GUARDED_BY(mu_);
  Pool relaxed_ GUARDED_BY(mu_);
  bool outage_noted_ GUARDED_BY(mu_) = false;
};

// Whether `state` is one a run ends in.
bool IsFinalState(std::string_view state);

}  // namespace norvale::cluster
