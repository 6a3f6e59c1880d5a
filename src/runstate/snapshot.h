// Snapshot: the state of a run between two nodes (or inside a prompt node's
// tool loop), its compact JSON form, the tagged encoding that carries files
// and images through JSON (shared with the prior-outputs pool), and the
// checkpoint writer that keeps the latest snapshot of a run in a file.
// Records are plain values; SnapshotEncoder and CheckpointWriter serve one
// caller at a time (the task that walks the flow).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace norvale::runstate {

// A point in time together with the UTC offset it is shown in, so a decoded
// timestamp is written back exactly as it was read.
struct LocalTime {
  // 0001-01-01T00:00:00Z, the zero time: a snapshot without a timestamp.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999999999
  int32_t offset_seconds = 0;      // east of UTC

  // The current time with this machine's local UTC offset.
  static LocalTime Now();

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// RFC 3339 with as many fraction digits as needed (none to nine, trailing
// zeros dropped) and the offset as `Z` or ±hh:mm, e.g.
// "2025-03-01T14:02:11.5+01:00". Fails for a year outside 0 to 9999, which
// that form cannot hold.
Result<std::string> FormatRFC3339(const LocalTime& t);
// Reads that form back (any number of fraction digits, nanoseconds kept).
Result<LocalTime> ParseRFC3339(std::string_view text);

// A node interrupted in the middle of its work: a prompt node inside its
// agentic tool loop.
struct NodeSnapshot {
  std::string node_name;
  std::string node_type;
  // The conversation so far: a JSON array of messages in their serialised
  // form (llm/message_json.h), compact as json::Writer writes it. Kept as
  // text because the message records write their fields in declared order
  // (Role, Content, Blocks, ...), which a Value object, sorted by key, cannot
  // hold; this layer sits below the one that defines messages. Empty (or
  // "[]") when there are no messages.
  std::string messages;
  int64_t iteration = 0;  // tool-loop iterations completed

  friend bool operator==(const NodeSnapshot&, const NodeSnapshot&) = default;
};

// The state of a run, complete in itself.
//
// Inputs and NodeOutputs hold the values themselves (files and images
// included); the JSON form carries them in the tagged encoding, which
// EncodeSnapshot applies and DecodeSnapshot reverses. A decoded snapshot is
// therefore ready to restore without further decoding.
struct Snapshot {
  std::string run_id;
  LocalTime timestamp;
  std::string bundle_version;
  std::string flow_ref;  // `name@version` of the flow that was run
  Object inputs;
  Object node_outputs;                // node name -> output
  std::vector<std::string> visited;   // written as given: the builder sorts it
  std::vector<std::string> frontier;  // front first
  std::optional<NodeSnapshot> active_node;
  // What the run's model calls had cost by then, across every process that
  // ran it, in the usage meter's state form (llm/usage.h); empty when not
  // known. Written as "usage" only when not empty.
  Object usage;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// ---- Tagged encoding ----
//
// A FileValue becomes {"__type":"file_value","data":<Base64>,
// "media_type":...,"name":...}, a ToolImageOutput {"__type":"tool_image",
// "data":<Base64>,"media_type":...}, at any depth inside objects and arrays
// (a file array becomes an array of tagged files); everything else stays as
// it is. Decoding turns objects whose "__type" is the string "file_value" or
// "tool_image" back into files and images (a member that is not a string
// gives an empty field; data that is not valid Base64 gives no bytes) and
// leaves every other value as it is. Neither direction fails or changes its
// argument; parts without files or images are shared, not copied, which is
// safe because values are immutable.
Value MarshalAnyValue(const Value& v);
Object MarshalAnyMap(const Object& o);
Value UnmarshalAnyValue(const Value& v);
Object UnmarshalAnyMap(const Object& o);

// ---- JSON form ----

// Encodes snapshots as compact JSON, keys in the record's declared order:
// run_id, timestamp, bundle_version, flow_ref, inputs, node_outputs,
// visited, frontier, and active_node only when present (node_name,
// node_type, then messages and iteration only when not empty).
//
// Outputs are immutable once stored, so the encoder keeps the text of every
// input and node output it has encoded, checked by name and by the identity
// of the value's shared storage, and reuses it in later snapshots: each
// output of a run is encoded once, however many snapshots hold it. The
// kept texts are in name order, as objects hold their entries, so matching
// a snapshot against them is one walk through both, without hashing; names
// absent from the latest snapshot are dropped. The kept values stay alive
// with the text, so an identity is never reused while its text is kept.
class SnapshotEncoder {
 public:
  SnapshotEncoder() = default;
  SnapshotEncoder(const SnapshotEncoder&) = delete;
  SnapshotEncoder& operator=(const SnapshotEncoder&) = delete;

  // Fails only on a value that has no JSON form (a NaN or infinite number),
  // with the writer's message, or on a timestamp FormatRFC3339 rejects.
  Result<std::string> Encode(const Snapshot& s);

 private:
  struct Entry {
    std::string name;
    Value value;       // keeps the identity alive while `text` is kept
    std::string text;  // "<quoted name>:<tagged value>"
  };
  // In name order; held by pointer, so that a walk moves pointers only.
  using Cache = std::vector<std::unique_ptr<Entry>>;

  // Collects the entry texts of `o` into `parts`, encoding those not kept,
  // and leaves `cache` holding exactly the entries of `o`; returns their
  // total size.
  static Result<size_t> Collect(Cache& cache, const Object& o,
                                std::vector<const std::string*>& parts);

  Cache inputs_;
  Cache outputs_;
};

// One snapshot without a cache.
Result<std::string> EncodeSnapshot(const Snapshot& s);

// Reads a snapshot file's text. Keys the record does not define are
// ignored; a key matches regardless of letter case when no exact match
// exists; absent keys and nulls leave fields empty; a value of the wrong
// kind fails ("field \"visited\": cannot decode string as array").
Result<Snapshot> DecodeSnapshot(std::string_view text);

// ---- Checkpoint file ----

// When the checkpoint writer flushes what it wrote to disk. Every write
// replaces the file through a temporary file and a rename, so after a kill
// at any moment the file holds one whole snapshot; flushing only guards
// against losing the latest snapshots to a power failure.
enum class CheckpointSync {
  kNode,      // flush the file and its folder in every write
  kInterval,  // flush in the background at most once per interval, and in Finish()
  kNone,      // leave flushing to the system
};
// "node", "interval" or "none"; nullopt for any other word.
std::optional<CheckpointSync> ParseCheckpointSync(std::string_view word);
// The word ParseCheckpointSync reads as `sync`.
std::string_view CheckpointSyncName(CheckpointSync sync);

class ItemJournal;

// The checkpoint writer of a run: each call encodes the snapshot, writes it
// with one write call to "<path>.tmp-<pid>" (created or truncated, mode
// 0644; a name no other process writes) and renames it over `path`, so the
// file always holds one whole snapshot: the latest that was written. A
// failed call returns the encoding or file error and leaves the previous
// file in place.
//
// With kInterval a background task flushes the latest file, its folder and
// `journal` (when given) at most once per `interval`, so a power failure
// costs at most that much progress; Finish() flushes what is left. The
// first error of a background flush is returned by the next call and by
// Finish(). Copies share one state (encoder, flusher), so the writer can be
// handed around as a std::function; calls must not overlap. `journal` is
// borrowed and must outlive Finish().
class CheckpointWriter {
 public:
  explicit CheckpointWriter(std::string path, CheckpointSync sync = CheckpointSync::kInterval,
                            std::chrono::milliseconds interval = std::chrono::seconds(1),
                            ItemJournal* journal = nullptr);
  Result<void> operator()(const Snapshot& s) const;

  // Stops the background flushes and, with kInterval, flushes the latest
  // checkpoint and the journal if they are not on disk yet. Call once,
  // after the last write (also when the run failed or was interrupted).
  // With `flush` false it only stops them and reports their first error:
  // for a run whose end its caller records elsewhere, on that record's own
  // schedule, so that no one resumes from this checkpoint.
  Result<void> Finish(bool flush = true) const;

  // The temporary name this process writes a checkpoint at `path` through.
  static std::string TempPath(const std::string& path);

 private:
  class State;
  std::shared_ptr<State> state_;
};

// Tag of the error CheckpointLock::Acquire returns while another process
// holds the lock.
inline constexpr ErrorTag kCheckpointInUse{"checkpoint in use"};

// The advisory lock (flock) a run holds on its checkpoint for as long as it
// may write it, so two runs never write one checkpoint: the second is
// refused before it runs anything. The lock is taken on "<path>.lock", a
// file that stays in place (the checkpoint itself is replaced by renames,
// so a lock on it would not last); the system drops the lock when the
// process ends, however it ends.
class CheckpointLock {
 public:
  // Takes the lock without waiting, then removes what writers killed in
  // the middle of a write left behind ("<path>.tmp-<pid>"). Fails tagged
  // kCheckpointInUse with
  // "checkpoint in use: <path> is written by another run (lock <path>.lock)",
  // or with the error opening the lock file.
  static Result<CheckpointLock> Acquire(const std::string& path);

  CheckpointLock(CheckpointLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CheckpointLock& operator=(CheckpointLock&&) = delete;
  CheckpointLock(const CheckpointLock&) = delete;
  ~CheckpointLock();

 private:
  explicit CheckpointLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace norvale::runstate
