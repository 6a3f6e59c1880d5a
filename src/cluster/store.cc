/*
 * Keeps a queue of batches and their runs in PostgreSQL. Submit stores a batch, Claim leases its
 * runs to a worker, and the worker then reports through Heartbeat, SaveCheckpoint, Finish or
 * Release. Each claim raises the run's generation, and those four calls change a run only under
 * the generation they were given, so a worker whose run has been claimed again writes nothing.
 * Statements go through Exec or Transaction, which borrow a connection with Take, return it with
 * Give and, on a patient store, repeat the work after a lost connection. Follow alone opens a
 * connection outside the two pools.
 */
#include "cluster/store.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/quote.h"

namespace norvale::cluster {

namespace {

// Any number both the migrating command and every other agree on: the
// advisory lock under which the schema is created or changed.
constexpr int64_t kSchemaLockKey = 0x6e6f7276616c65;  // "norvale"

// The first version's tables. Run ids are "<batch id>-<line>"; events are
// JSON lines numbered from 1 per run; followers are the sessions of
// `norvale events` (by backend pid), so that only a followed run's commits
// notify, a notification taking a lock every commit in the server waits
// on; the pool holds outputs in their stored form, as the pool file does.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE norvale_bundles (
  hash text PRIMARY KEY,
  archive text NOT NULL,
  stored_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE norvale_batches (
  id text PRIMARY KEY,
  bundle_hash text NOT NULL REFERENCES norvale_bundles (hash),
  run_args text NOT NULL,
  submitted_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE norvale_runs (
  id text PRIMARY KEY,
  batch_id text NOT NULL REFERENCES norvale_batches (id),
  line bigint NOT NULL,
  inputs text NOT NULL,
  state text NOT NULL DEFAULT 'queued'
    CHECK (state IN ('queued', 'running', 'done', 'failed', 'canceled')),
  generation bigint NOT NULL DEFAULT 0,
  lost integer NOT NULL DEFAULT 0,
  worker text,
  lease_until timestamptz,
  cancel_requested boolean NOT NULL DEFAULT false,
  checkpoint text,
  event_count bigint NOT NULL DEFAULT 0,
  outputs text,
  error text,
  queued_at timestamptz NOT NULL DEFAULT now(),
  started_at timestamptz,
  finished_at timestamptz,
  UNIQUE (batch_id, line));
CREATE INDEX norvale_runs_open ON norvale_runs (queued_at, batch_id, line)
  WHERE state IN ('queued', 'running');
CREATE TABLE norvale_events (
  run_id text NOT NULL,
  seq bigint NOT NULL,
  line text NOT NULL,
  PRIMARY KEY (run_id, seq));
CREATE TABLE norvale_followers (
  run_id text NOT NULL,
  backend integer NOT NULL,
  PRIMARY KEY (run_id, backend));
CREATE TABLE norvale_pool (
  fingerprint text PRIMARY KEY,
  output text NOT NULL,
  banked_at timestamptz NOT NULL DEFAULT now());
)sql";

// Inserts the events of $4 (lines joined by line breaks; a trace line holds
// none) numbered after $5, for the run the CTE `r` returned. A repeated
// write inserts nothing twice.
constexpr std::string_view kInsertEvents = R"sql(
e AS (
  INSERT INTO norvale_events (run_id, seq, line)
  SELECT r.id, $5::bigint + t.n, t.line
    FROM r, unnest(string_to_array($4, E'\n')) WITH ORDINALITY AS t(line, n)
  ON CONFLICT DO NOTHING))sql";

// Notifies the followers of the run the CTE `r` returned, if it has any.
std::string NotifyFollowers() {
  // The notification's payload is the run id. The CASE keeps pg_notify from being called at all
  // for a run nobody follows. The text relies on the surrounding query naming its updated row `r`.
  return fmt::format(
      "CASE WHEN EXISTS (SELECT 1 FROM norvale_followers f WHERE f.run_id = r.id) "
      "THEN pg_notify('{}', r.id) END",
      kEventsChannel);
}

// Builds the $4 of kInsertEvents, which splits it at line breaks and numbers the pieces. Trailing
// breaks are cut because each would add an empty piece and shift the numbers after it: "a\n" and
// "b\n" become "a\nb", two events. No events give an empty text, which string_to_array turns into
// no rows.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    std::string_view text = line;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    out += text;
  }
  return out;
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()); }

}  // namespace

// The other two states the table's CHECK allows, 'queued' and 'running', are the ones Claim and
// Cancel still act on.
bool IsFinalState(std::string_view state) {
  return state == "done" || state == "failed" || state == "canceled";
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& url, bool patient, NoteFunc note,
                                           int max_connections) {
  std::unique_ptr<Store> store(new Store(url, patient, std::move(note), max_connections));
  Result<void> migrated = store->Transaction([](PgConn& conn) -> Result<void> {
    // The lock lasts until the transaction ends, so commands starting together create the schema
    // one after another, and the later ones find it already there. It has to come before CREATE
    // TABLE IF NOT EXISTS, which can itself fail when two sessions run it at the same moment.
    if (Result<PgResult> locked =
            conn.Exec(fmt::format("SELECT pg_advisory_xact_lock({})", kSchemaLockKey));
        !locked) {
      return Fail(std::move(locked.error()));
    }
    if (Result<PgResult> made =
            conn.Exec("CREATE TABLE IF NOT EXISTS norvale_schema (version bigint NOT NULL)");
        !made) {
      return Fail(std::move(made.error()));
    }
    // An empty version table reads as 0, which marks a new database.
    Result<PgResult> version = conn.Exec("SELECT coalesce(max(version), 0) FROM norvale_schema");
    if (!version) return Fail(std::move(version.error()));
    const int64_t current = version->Int(0, 0);
    if (current > kSchemaVersion) {
      return Fail(fmt::format(
          "the database holds schema version {}, newer than this norvale's ({}): upgrade norvale",
          current, kSchemaVersion));
    }
    if (current < 1) {
      // kSchemaV1 holds several statements, which works only because Exec is called without
      // parameters. The version row is written in the same transaction, so tables and version
      // appear together or not at all.
      if (Result<PgResult> made = conn.Exec(kSchemaV1); !made) return Fail(std::move(made.error()));
      if (Result<PgResult> noted = conn.Exec("INSERT INTO norvale_schema (version) VALUES (1)");
          !noted) {
        return Fail(std::move(noted.error()));
      }
    }
    return {};
  });
  if (!migrated) return Fail(std::move(migrated.error()));
  return store;
}

// Hands out an idle connection of the pool for `commit`, or opens one while the pool is below its
// maximum, and otherwise blocks until one is given back. `open` counts the connections that are
// idle, lent out or still being opened. Each success must be matched by a Give with the same
// `commit`, or the slot stays taken.
Result<std::unique_ptr<PgConn>> Store::Take(Commit commit) {
  Pool& pool = commit == Commit::kDurable ? durable_ : relaxed_;
  {
    MutexLock lock(mu_);
    given_back_.Wait(mu_,
                     [&]() REQUIRES(mu_) { return !pool.idle.empty() || pool.open < pool.max; });
    if (!pool.idle.empty()) {
      std::unique_ptr<PgConn> conn = std::move(pool.idle.back());
      pool.idle.pop_back();
      return conn;
    }
    // The slot is reserved under the lock and the connection made outside it, so a slow connect
    // does not block other threads, and they cannot push the pool past its maximum meanwhile.
    ++pool.open;
  }
  Result<std::unique_ptr<PgConn>> conn = PgConn::Connect(url_);
  if (conn && commit == Commit::kRelaxed) {
    ++round_trips_;
    // The setting belongs to the session, so it is made once per connection and still holds when
    // the connection is taken from the idle list later.
    if (Result<PgResult> set = (*conn)->Exec("SET synchronous_commit = off"); !set) {
      conn = Fail(std::move(set.error()));
    }
  }
  if (!conn) {
    {
      MutexLock lock(mu_);
      // A failed connect gives its slot back and wakes the waiters, who could otherwise wait for a
      // connection that never comes.
      --pool.open;
    }
    given_back_.NotifyAll();
  }
  return conn;
}

void Store::Give(std::unique_ptr<PgConn> conn, Commit commit) {
  Pool& pool = commit == Commit::kDurable ? durable_ : relaxed_;
  {
    MutexLock lock(mu_);
    // A broken connection is not kept: its slot is freed here, and the connection closes when
    // `conn` is destroyed, after the lock is released.
    if (conn->Usable()) {
      pool.idle.push_back(std::move(conn));
    } else {
      --pool.open;
    }
  }
  // Both pools share this condition, so waking a single thread might pick one that waits for the
  // other pool.
  given_back_.NotifyAll();
}

void Store::Backoff(int attempt, const Error& err) {
  {
    MutexLock lock(mu_);
    // The flag is shared by all threads, so many of them failing at once produce one note. Exec
    // clears it when a retried statement succeeds.
    if (!outage_noted_) {
      outage_noted_ = true;
      note_(fmt::format("database unreachable, retrying: {}\n", err.Message()));
    }
  }
  // The wait doubles from 100 ms: attempt 0 waits 100, attempt 5 waits 3200, and from attempt 6 on
  // the 6400 is cut to 5000. Capping the shift at 6 keeps it from overflowing however long the
  // outage lasts.
  const auto wait = std::chrono::milliseconds(std::min(5000, 100 << std::min(attempt, 6)));
  std::this_thread::sleep_for(wait);
}

// Runs one statement on a pooled connection. A patient store repeats it without limit while the
// error is tagged kConnectionLost, whether the connect or the statement failed; an error the
// server reports about the statement itself is returned at once. As a lost statement may have been
// committed, the same SQL can take effect twice, which callers must allow for.
Result<PgResult> Store::Exec(std::string_view sql, const std::vector<Param>& params,
                             Commit commit) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<PgConn>> conn = Take(commit);
    Result<PgResult> result = conn ? (*conn)->Exec(sql, params) : Fail(std::move(conn.error()));
    if (conn) {
      ++round_trips_;
      // The connection goes back before any backoff, so a sleeping thread holds none. `result`
      // stays readable, since a PGresult does not depend on its connection.
      Give(*std::move(conn), commit);
    }
    if (result || !patient_ || !result.error().Is(kConnectionLost)) {
      if (result && attempt > 0) {
        MutexLock lock(mu_);
        if (outage_noted_) {
          outage_noted_ = false;
          note_("database reachable again\n");
        }
      }
      return result;
    }
    Backoff(attempt, result.error());
  }
}

// Runs `body` between BEGIN and COMMIT on one durable connection. After a lost connection a
// patient store starts again from BEGIN, so `body` can run more than once and must not use up what
// it captures.
Result<void> Store::Transaction(const std::function<Result<void>(PgConn&)>& body) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<PgConn>> conn = Take(Commit::kDurable);
    Result<void> done = conn ? Result<void>() : Result<void>(Fail(std::move(conn.error())));
    if (conn) {
      PgConn& c = **conn;
      Result<PgResult> begun = c.Exec("BEGIN");
      done = begun ? body(c) : Result<void>(Fail(std::move(begun.error())));
      if (done) {
        // `body` must return the error of any statement that failed: PostgreSQL answers COMMIT in
        // an aborted transaction by rolling back, without reporting an error.
        Result<PgResult> committed = c.Exec("COMMIT");
        // A failed body has to be rolled back before Give, or the next user of the pooled
        // connection would land inside the aborted transaction. On a broken connection there is
        // nothing to send, as the server drops the transaction with the session.
        if (!committed) done = Fail(std::move(committed.error()));
      } else if (c.Usable()) {
        (void)c.Exec("ROLLBACK");
      }
      round_trips_ += 2;
      Give(*std::move(conn), Commit::kDurable);
    }
    if (done || !patient_ || !done.error().Is(kConnectionLost)) return done;
    Backoff(attempt, done.error());
  }
}

Result<void> Store::Submit(std::string_view batch_id, const BundleArchive& bundle,
                           std::string_view run_args, const std::vector<QueuedRun>& runs) {
  std::string lines;
  std::string inputs;
  for (const QueuedRun& run : runs) {
    // `lines` decides for both separators because a number is never empty, while a run's inputs
    // might be. Runs 1 and 3 with inputs A and B give "1,3" and "A\nB"; the inputs must hold no
    // line break, or the two lists would no longer pair up.
    if (!lines.empty()) {
      lines += ',';
      inputs += '\n';
    }
    lines += std::to_string(run.line);
    inputs += run.inputs;
  }
  return Transaction([&](PgConn& conn) -> Result<void> {
    // The foreign keys fix the order: bundle, then batch, then runs. A bundle already stored under
    // this hash is kept as it is, so batches can share one.
    if (Result<PgResult> stored = conn.Exec(
            "INSERT INTO norvale_bundles (hash, archive) VALUES ($1, $2) ON CONFLICT DO NOTHING",
            {bundle.hash, bundle.text});
        !stored) {
      return Fail(std::move(stored.error()));
    }
    if (Result<PgResult> made =
            conn.Exec("INSERT INTO norvale_batches (id, bundle_hash, run_args) VALUES ($1, $2, $3)",
                      {batch_id, bundle.hash, run_args});
        !made) {
      return Fail(std::move(made.error()));
    }
    if (Result<PgResult> queued = conn.Exec(
            R"sql(INSERT INTO norvale_runs (id, batch_id, line, inputs)
                  SELECT $1 || '-' || l.line, $1, l.line, i.inputs
                    FROM unnest(string_to_array($2, ',')::bigint[]) WITH ORDINALITY AS l(line, n)
                    JOIN unnest(string_to_array($3, E'\n')) WITH ORDINALITY AS i(inputs, n)
                      USING (n))sql",
            {batch_id, lines, inputs});
        !queued) {
      return Fail(std::move(queued.error()));
    }
    return {};
  });
}

// Takes up to `limit` runs that are queued or whose lease has run out, oldest first. SKIP LOCKED
// lets workers claim at the same time without waiting for each other or getting the same run.
// Leases are set and compared with the server's clock, so the workers' clocks do not matter.
Result<std::vector<ClaimedRun>> Store::Claim(int64_t limit, std::string_view worker,
                                             std::chrono::seconds lease) {
  // The right-hand sides see the row as it was before the update, so `r.state` in the CASE is
  // still the old state. A run with generation 3 and lost 0 whose lease ran out comes back with
  // generation 4 and lost 1; a queued one keeps its lost count. started_at keeps the time of the
  // first claim.
  Result<PgResult> rows = Exec(
      R"sql(WITH picked AS (
              SELECT id FROM norvale_runs
               WHERE state = 'queued' OR (state = 'running' AND lease_until < now())
               ORDER BY queued_at, batch_id, line
               LIMIT $1
               FOR UPDATE SKIP LOCKED)
            UPDATE norvale_runs r
               SET lost = r.lost + CASE WHEN r.state = 'running' THEN 1 ELSE 0 END,
                   state = 'running', generation = r.generation + 1, worker = $2,
                   lease_until = now() + make_interval(secs => $3::bigint),
                   started_at = coalesce(r.started_at, now())
              FROM picked WHERE r.id = picked.id
            RETURNING r.id, r.batch_id, r.line, r.inputs, r.generation, r.lost,
                      r.cancel_requested, r.checkpoint, r.event_count)sql",
      {std::to_string(limit), worker, Seconds(lease)});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<ClaimedRun> claimed;
  claimed.reserve(static_cast<size_t>(rows->Rows()));
  for (int i = 0; i < rows->Rows(); ++i) {
    ClaimedRun run{.id = std::string(rows->Text(i, 0)),
                   .batch_id = std::string(rows->Text(i, 1)),
                   .line = rows->Int(i, 2),
                   .inputs = std::string(rows->Text(i, 3)),
                   .generation = rows->Int(i, 4),
                   .lost = rows->Int(i, 5),
                   .cancel_requested = rows->Bool(i, 6),
                   .event_count = rows->Int(i, 8)};
    // Column 7 is NULL for a run without a saved checkpoint, and the field then stays unset, which
    // differs from an empty checkpoint.
    if (!rows->IsNull(i, 7)) run.checkpoint = std::string(rows->Text(i, 7));
    claimed.push_back(std::move(run));
  }
  // RETURNING promises no order, whatever the ORDER BY in `picked`, so the runs are sorted again
  // here.
  std::sort(claimed.begin(), claimed.end(), [](const ClaimedRun& a, const ClaimedRun& b) {
    return a.batch_id != b.batch_id ? a.batch_id < b.batch_id : a.line < b.line;
  });
  return claimed;
}

// Extends the leases of the given runs, a map of id to generation, in one statement. The answer
// maps each run still held to whether its cancellation was requested; a run missing from it has
// been finished, released or claimed by another worker. A lease that has run out is still renewed
// if nobody has claimed the run since.
Result<std::map<std::string, bool>> Store::Heartbeat(const std::map<std::string, int64_t>& runs,
                                                     std::chrono::seconds lease) {
  std::map<std::string, bool> held;
  if (runs.empty()) return held;
  std::string ids;
  std::string generations;
  // Both lists are built in one pass because unnest pairs them by position: runs b-1 at generation
  // 2 and b-2 at generation 5 give "b-1\nb-2" and "2,5".
  for (const auto& [id, generation] : runs) {
    if (!ids.empty()) {
      ids += '\n';
      generations += ',';
    }
    ids += id;
    generations += std::to_string(generation);
  }
  Result<PgResult> rows = Exec(
      R"sql(UPDATE norvale_runs r
               SET lease_until = now() + make_interval(secs => $3::bigint)
              FROM unnest(string_to_array($1, E'\n'), string_to_array($2, ',')::bigint[])
                   AS h(id, generation)
             WHERE r.id = h.id AND r.generation = h.generation AND r.state = 'running'
            RETURNING r.id, r.cancel_requested)sql",
      {ids, generations, Seconds(lease)});
  if (!rows) return Fail(std::move(rows.error()));
  for (int i = 0; i < rows->Rows(); ++i) held.emplace(rows->Text(i, 0), rows->Bool(i, 1));
  return held;
}

// Saves the snapshot, appends the events and extends the lease in one statement, so a stored
// checkpoint and its event count always match. The answer also carries the cancel flag, which lets
// a worker learn of a cancellation without a separate query.
Result<WriteOutcome> Store::SaveCheckpoint(const std::string& run_id, int64_t generation,
                                           std::string_view snapshot,
                                           const std::vector<std::string>& events,
                                           int64_t first_seq, std::chrono::seconds lease) {
  // `first_seq` is the number of events already stored: with 10 and two new events, the rows get
  // 11 and 12 and event_count becomes 12. The INSERT runs although the final SELECT never reads
  // `e`, as PostgreSQL always completes a data-modifying WITH part. Followers are notified only
  // when there are new events.
  const std::string sql = fmt::format(
      R"sql(WITH r AS (
              UPDATE norvale_runs
                 SET checkpoint = $3, event_count = $5::bigint + $6::bigint,
                     lease_until = now() + make_interval(secs => $7::bigint)
               WHERE id = $1 AND generation = $2::bigint AND state = 'running'
              RETURNING id, cancel_requested),{}
            SELECT r.cancel_requested, CASE WHEN $6::bigint > 0 THEN {} END FROM r)sql",
      kInsertEvents, NotifyFollowers());
  const std::string joined = JoinLines(events);
  Result<PgResult> rows =
      Exec(sql,
           {run_id, std::to_string(generation), snapshot, joined, std::to_string(first_seq),
            std::to_string(events.size()), Seconds(lease)},
           Commit::kRelaxed);
  if (!rows) return Fail(std::move(rows.error()));
  // No row means the run is not running under this generation. `r` is then empty, so no events
  // were inserted either.
  if (rows->Rows() == 0) return WriteOutcome{};
  return WriteOutcome{.owned = true, .cancel_requested = rows->Bool(0, 0)};
}

// Ends a run: stores state, outputs and error, appends the last events and clears checkpoint and
// lease. An absent `outputs` or `error` is stored as NULL. Unlike SaveCheckpoint it notifies
// followers even without new events, since they also need to learn that the run has ended.
Result<WriteOutcome> Store::Finish(const std::string& run_id, int64_t generation,
                                   std::string_view state, std::optional<std::string_view> outputs,
                                   std::optional<std::string_view> error,
                                   const std::vector<std::string>& events, int64_t first_seq) {
  // Accepting $3 as the current state lets a repeat after a lost connection still match and report
  // the run as owned. The followers are deleted in the same statement that looks for them; this
  // works because all its parts read the same snapshot, so the final SELECT still sees the deleted
  // rows.
  const std::string sql = fmt::format(
      R"sql(WITH r AS (
              UPDATE norvale_runs
                 SET state = $3, outputs = $6, error = $7, event_count = $5::bigint + $8::bigint,
                     checkpoint = NULL, lease_until = NULL, finished_at = now()
               WHERE id = $1 AND generation = $2::bigint AND state IN ('running', $3)
              RETURNING id),{},
            f AS (DELETE FROM norvale_followers WHERE run_id IN (SELECT id FROM r))
            SELECT {} FROM r)sql",
      kInsertEvents, NotifyFollowers());
  const std::string joined = JoinLines(events);
  Result<PgResult> rows =
      Exec(sql, {run_id, std::to_string(generation), state, joined, std::to_string(first_seq),
                 outputs, error, std::to_string(events.size())});
  if (!rows) return Fail(std::move(rows.error()));
  return WriteOutcome{.owned = rows->Rows() > 0};
}

// Puts a run back in the queue before its lease ends. As it is 'queued' again, the next Claim does
// not count it as lost; checkpoint, event count and queued_at stay, so it can resume and keeps its
// place. If the generation no longer matches, nothing changes and the call still succeeds.
Result<void> Store::Release(const std::string& run_id, int64_t generation) {
  Result<PgResult> done = Exec(
      R"sql(UPDATE norvale_runs SET state = 'queued', worker = NULL, lease_until = NULL
             WHERE id = $1 AND generation = $2::bigint AND state = 'running')sql",
      {run_id, std::to_string(generation)});
  if (!done) return Fail(std::move(done.error()));
  return {};
}

Result<BatchSetup> Store::LoadBatch(const std::string& batch_id) {
  Result<PgResult> rows = Exec(
      R"sql(SELECT b.bundle_hash, s.archive, b.run_args
              FROM norvale_batches b JOIN norvale_bundles s ON s.hash = b.bundle_hash
             WHERE b.id = $1)sql",
      {batch_id});
  if (!rows) return Fail(std::move(rows.error()));
  // The foreign key guarantees that a batch has its bundle, so an empty join can only mean that
  // the batch does not exist.
  if (rows->Rows() == 0) return Fail(fmt::format("batch {} not found", Quote(batch_id)));
  return BatchSetup{.bundle_hash = std::string(rows->Text(0, 0)),
                    .bundle = std::string(rows->Text(0, 1)),
                    .run_args = std::string(rows->Text(0, 2))};
}

// Cancels one run or a whole batch, as the id is compared with both columns. Queued runs end at
// once, while running ones are only flagged and their worker reads the flag from Heartbeat or
// SaveCheckpoint. `target` locks the rows first, so Claim skips them and a run cannot start
// halfway through.
Result<CancelCounts> Store::Cancel(const std::string& batch_or_run_id) {
  Result<PgResult> rows = Exec(
      R"sql(WITH target AS (
              SELECT id, state FROM norvale_runs
               WHERE (batch_id = $1 OR id = $1) AND state IN ('queued', 'running')
               FOR UPDATE),
            q AS (
              UPDATE norvale_runs r
                 SET state = 'canceled', error = 'canceled before it started',
                     finished_at = now(), checkpoint = NULL
                FROM target t WHERE r.id = t.id AND t.state = 'queued'
              RETURNING 1),
            w AS (
              UPDATE norvale_runs r SET cancel_requested = true
                FROM target t WHERE r.id = t.id AND t.state = 'running'
              RETURNING 1)
            SELECT (SELECT count(*) FROM q), (SELECT count(*) FROM w),
                   EXISTS (SELECT 1 FROM norvale_runs WHERE batch_id = $1 OR id = $1))sql",
      {batch_or_run_id});
  if (!rows) return Fail(std::move(rows.error()));
  // The third column tells an unknown id from one whose runs have all ended: the first is an
  // error, the second a success with both counts 0.
  if (!rows->Bool(0, 2)) {
    return Fail(fmt::format("no batch or run {}", Quote(batch_or_run_id)));
  }
  return CancelCounts{.queued = rows->Int(0, 0), .running = rows->Int(0, 1)};
}

Result<BatchStatus> Store::Status(const std::string& batch_id) {
  Result<PgResult> counts = Exec(
      "SELECT state, count(*) FROM norvale_runs WHERE batch_id = $1 GROUP BY state", {batch_id});
  if (!counts) return Fail(std::move(counts.error()));
  if (counts->Rows() == 0) return Fail(fmt::format("batch {} not found", Quote(batch_id)));
  BatchStatus status;
  // States that no run is in get no row, so they are missing from the map rather than 0.
  for (int i = 0; i < counts->Rows(); ++i)
    status.counts[std::string(counts->Text(i, 0))] = counts->Int(i, 1);
  // This is a second statement with its own snapshot, so a run that fails in between can be listed
  // here while the counts still show it as running.
  Result<PgResult> failed = Exec(
      R"sql(SELECT id, line, error FROM norvale_runs
             WHERE batch_id = $1 AND state = 'failed' ORDER BY line)sql",
      {batch_id});
  if (!failed) return Fail(std::move(failed.error()));
  for (int i = 0; i < failed->Rows(); ++i) {
    status.failed.push_back(RunRecord{.id = std::string(failed->Text(i, 0)),
                                      .line = failed->Int(i, 1),
                                      .state = "failed",
                                      .error = std::string(failed->Text(i, 2))});
  }
  return status;
}

Result<std::vector<RunRecord>> Store::Results(const std::string& batch_id) {
  Result<PgResult> rows = Exec(
      R"sql(SELECT id, line, state, outputs, error FROM norvale_runs
             WHERE batch_id = $1 ORDER BY line)sql",
      {batch_id});
  if (!rows) return Fail(std::move(rows.error()));
  if (rows->Rows() == 0) return Fail(fmt::format("batch {} not found", Quote(batch_id)));
  std::vector<RunRecord> runs;
  runs.reserve(static_cast<size_t>(rows->Rows()));
  for (int i = 0; i < rows->Rows(); ++i) {
    RunRecord run{.id = std::string(rows->Text(i, 0)),
                  .line = rows->Int(i, 1),
                  .state = std::string(rows->Text(i, 2))};
    // NULL leaves the field unset, so a run without outputs or error can be told from one that
    // stored an empty text.
    if (!rows->IsNull(i, 3)) run.outputs = std::string(rows->Text(i, 3));
    if (!rows->IsNull(i, 4)) run.error = std::string(rows->Text(i, 4));
    runs.push_back(std::move(run));
  }
  return runs;
}

Result<EventPage> Store::Events(const std::string& run_id, int64_t after_seq) {
  // The state is read in the same statement as the events, so a run seen
  // ended has all its events in the page.
  Result<PgResult> rows = Exec(
      R"sql(SELECT r.state, e.seq, e.line
              FROM norvale_runs r
              LEFT JOIN norvale_events e ON e.run_id = r.id AND e.seq > $2::bigint
             WHERE r.id = $1
             ORDER BY e.seq)sql",
      {run_id, std::to_string(after_seq)});
  if (!rows) return Fail(std::move(rows.error()));
  if (rows->Rows() == 0) return Fail(fmt::format("run {} not found", Quote(run_id)));
  // `last_seq` starts at `after_seq`, so an empty page leaves the reader where it was. With events
  // 1 to 7 and `after_seq` 5 the page holds 6 and 7 and ends at 7, the value to pass next time.
  EventPage page{.last_seq = after_seq, .state = std::string(rows->Text(0, 0))};
  for (int i = 0; i < rows->Rows(); ++i) {
    if (rows->IsNull(i, 1)) continue;
    page.lines.emplace_back(rows->Text(i, 2));
    page.last_seq = rows->Int(i, 1);
  }
  return page;
}

Result<std::optional<std::string>> Store::PoolFetch(std::string_view fingerprint) {
  Result<PgResult> rows =
      Exec("SELECT output FROM norvale_pool WHERE fingerprint = $1", {fingerprint});
  if (!rows) return Fail(std::move(rows.error()));
  // A fingerprint that is not in the pool is a success with an empty optional; an error means the
  // query itself failed.
  if (rows->Rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

// The first output stored for a fingerprint stays: a later one is dropped without an error.
Result<void> Store::PoolStore(std::string_view fingerprint, std::string_view output) {
  Result<PgResult> done =
      Exec("INSERT INTO norvale_pool (fingerprint, output) VALUES ($1, $2) ON CONFLICT DO NOTHING",
           {fingerprint, output});
  if (!done) return Fail(std::move(done.error()));
  return {};
}

// Opens a separate connection for listening, since LISTEN and the follower row's pid both belong
// to one session. It does not count against the pools and is not retried, even on a patient store.
// Events committed before the follower row exists bring no notification, so a caller has to read
// them with Events after this returns.
Result<std::unique_ptr<PgConn>> Store::Follow(const std::string& run_id) {
  Result<std::unique_ptr<PgConn>> conn = PgConn::Connect(url_);
  if (!conn) return conn;
  // Rows of followers whose session is gone go first.
  const std::string listen = fmt::format("LISTEN {}", kEventsChannel);
  // LISTEN comes before the INSERT, so the session is already listening once writers can see its
  // row. The IS NOT NULL matters because NOT IN is never true against a list holding a NULL, and
  // nothing would be deleted.
  for (std::string_view sql :
       {std::string_view(listen),
        std::string_view("DELETE FROM norvale_followers WHERE backend NOT IN "
                         "(SELECT pid FROM pg_stat_activity WHERE pid IS NOT NULL)"),
        std::string_view("INSERT INTO norvale_followers (run_id, backend) "
                         "VALUES ($1, pg_backend_pid()) ON CONFLICT DO NOTHING")}) {
    // The server refuses a bound parameter that the statement does not use, so only the INSERT
    // gets the run id.
    Result<PgResult> done = sql.find("$1") == std::string_view::npos ? (*conn)->Exec(sql)
                                                                     : (*conn)->Exec(sql, {run_id});
    if (!done) return Fail(std::move(done.error()));
  }
  return conn;
}

}  // namespace norvale::cluster
