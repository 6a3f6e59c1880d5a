// PriorOutputs: the prior-outputs pool, node fingerprint -> banked output.
// Loaded from the file earlier runs wrote, consulted before each
// fingerprinted node runs, filled with every fresh output, and saved with
// only what this run banked. One pool serves every task of a run: one lock
// guards its maps and is never held while anything else is called (the
// warning sink included). Outputs go in and come out as copies in the stored
// form, so no caller shares a mutable object with the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"
#include "base/value.h"

namespace norvale::runstate {

// The largest banked output, as compact JSON: exactly this many bytes is
// still banked.
inline constexpr size_t kMaxBankedBytes = 1048576;
// The pool file's format version.
inline constexpr int64_t kPoolVersion = 1;

// Receives one whole warning line (ending in a line break).
using WarnFunc = std::function<void(std::string_view line)>;
// Writes the line to standard error.
void WriteStderr(std::string_view line);

// The first 12 characters of a fingerprint (all of it when shorter).
std::string ShortFp(std::string_view fingerprint);

// A pool shared beyond this process (a table all workers of a queue read
// and write), behind the pool's own entries. Both calls may come from
// several threads at once; a failure loses only the reuse, never the run.
class SharedPool {
 public:
  virtual ~SharedPool() = default;
  // The output banked under `fingerprint` in its stored form (compact
  // JSON), or nullopt.
  virtual std::optional<std::string> Fetch(std::string_view fingerprint) = 0;
  // Banks `output` (the stored form) unless an output is banked there
  // already.
  virtual void Store(std::string_view fingerprint, std::string_view output) = 0;
};

class PriorOutputs {
 public:
  // An empty pool whose warnings go to `warn`.
  explicit PriorOutputs(WarnFunc warn = WriteStderr);
  PriorOutputs(const PriorOutputs&) = delete;
  PriorOutputs& operator=(const PriorOutputs&) = delete;

  // The output banked under `fingerprint`, decoded (tagged files and images
  // become FileValue and ToolImageOutput again); nullopt for an empty or
  // unknown fingerprint.
  std::optional<Value> Get(std::string_view fingerprint) const;

  // Banks `output` in the stored form (the tagged encoding) under
  // `fingerprint`, replacing an earlier entry. Does nothing for an empty
  // fingerprint or an output that is not an object (null included: only
  // objects are banked, the form the pool file holds). An output whose
  // compact JSON is longer than kMaxBankedBytes, or that has no JSON form,
  // is not banked and a warning says why.
  void Put(std::string_view fingerprint, const Value& output);

  // Writes {"v":1,"entries":{...}} with only the outputs banked in this
  // run, as canonical JSON without a trailing line break, mode 0600. The
  // text goes to a temporary file in the same folder that is flushed and
  // renamed over `path`: the file read at start may be the one written, and
  // a failed write leaves it as it was. Does nothing for an empty path.
  // Fails only with the file error: Put banks only outputs it could encode,
  // and their text is what Save writes.
  // With `with_loaded`, the entries of the file loaded at start are written
  // too (those this run did not bank again), for a pool that is read from
  // and written back to one file: the outputs it reused stay in it.
  Result<void> Save(const std::string& path, bool with_loaded = false) const;

  // The number of outputs banked in this run.
  size_t Added() const;

  // Writes a warning line through the pool's sink, for the runner's
  // fingerprint warnings.
  void Warn(std::string_view line) const { warn_(line); }

  // Consults `shared` (borrowed) for fingerprints the pool does not hold,
  // and banks every output there instead of here (Added() stays 0, Save
  // writes none of them). Call before the pool is handed out.
  void SetShared(SharedPool* shared) { shared_ = shared; }

 private:
  friend std::unique_ptr<PriorOutputs> LoadPriorOutputs(const std::string& path, WarnFunc warn);

  WarnFunc warn_;
  SharedPool* shared_ = nullptr;
  mutable Mutex mu_;
  // The file loaded at start and its outputs, as views of their text; never
  // changed once the pool is handed out, so read without the lock.
  std::string loaded_text_;
  std::unordered_map<std::string, std::string_view> loaded_;
  // This run's outputs in the stored form; they hide loaded ones under the
  // same fingerprint.
  std::unordered_map<std::string, Value> entries_ GUARDED_BY(mu_);
  // This run's, as the file's entries: "<fingerprint>":<stored form>. Put
  // encodes each output anyway to measure it, so Save writes these texts
  // as they are; sorted as the file lists them.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> added_ GUARDED_BY(mu_);
};

// A pool holding the entries of the file at `path` (empty when `path` is).
// Never fails: a missing file gives an empty pool silently; a file that
// cannot be read, is not a pool file, or is of another version gives an
// empty pool and a warning through `warn`. The pool banks and saves this
// run's outputs either way.
std::unique_ptr<PriorOutputs> LoadPriorOutputs(const std::string& path,
                                               WarnFunc warn = WriteStderr);

}  // namespace norvale::runstate
