// ItemJournal: the items a map or loop node finished, kept in a file beside
// the checkpoint ("<checkpoint>.items") until a checkpoint holds the node's
// whole output, so that a resumed run skips them with their recorded
// outputs instead of running them again.
// Thread-safe: the items of a concurrent map append from their own tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/value.h"

namespace norvale::runstate {

// The file holds one line per finished item, each written with one write
// call:
//
//   <checksum> <payload>\n
//
// where the payload is compact JSON {"i":<item index>,"k":<execution key>,
// "o":<the item's output in the tagged encoding>} (the writer escapes every
// line break, so a payload is one line) and the checksum is the first 16
// hexadecimal digits of the payload's SHA-256. A line without its line
// break (a write cut short by a kill or a full disk), with a checksum that
// does not match, or with a payload of the wrong form is ignored, as is
// everything else on that line: a damaged record is never read as another.
// The execution key names one execution of a map or loop node over one
// items list in one run (see Key), so a record of another run, another
// node or another items list is never applied.
class ItemJournal {
 public:
  // Takes the records of the journal `resume_from` ("" or a missing file:
  // none) and opens the journal this run appends to, `path` ("": records
  // are only read, Append writes nothing). When `path` names `resume_from`
  // the file is kept, its records staying valid across any number of
  // interruptions; otherwise whatever `path` held is replaced by the
  // records taken. With `sync_each`, every append is flushed to disk
  // before it returns. Fails when `resume_from` exists but cannot be read,
  // or `path` cannot be prepared.
  static Result<std::unique_ptr<ItemJournal>> Open(std::string path, const std::string& resume_from,
                                                   bool sync_each);

  ItemJournal(const ItemJournal&) = delete;
  ItemJournal& operator=(const ItemJournal&) = delete;
  ~ItemJournal();

  // The execution key of `execution` (the text that names a node's
  // execution within its run: run id, the node's place in the flow, its
  // settings) over `items`: 64 hexadecimal digits. Fails only when `items`
  // has no JSON form (a NaN or infinite number).
  static Result<std::string> Key(std::string_view execution, const Value& items);

  // The recorded output of item `index` of the execution `key`.
  std::optional<Value> Find(std::string_view key, size_t index) const;

  // Records that item `index` of the execution `key` produced `output`.
  // Fails with the encoding or file error; nothing is recorded then.
  Result<void> Append(std::string_view key, size_t index, const Value& output);

  // Forgets every record and removes the file: called once a checkpoint
  // holds the outputs of every node the records belong to.
  Result<void> Reset();

  // Flushes the records appended since the last flush to disk.
  Result<void> Sync();

  const std::string& Path() const { return path_; }

 private:
  ItemJournal(std::string path, bool sync_each) : path_(std::move(path)), sync_each_(sync_each) {}

  // Opens the file for appending if it is not open yet.
  Result<void> EnsureOpen() REQUIRES(mu_);

  const std::string path_;
  const bool sync_each_;
  mutable Mutex mu_;
  // execution key -> item index -> output.
  std::unordered_map<std::string, std::unordered_map<size_t, Value>> records_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) = -1;
  bool unsynced_ GUARDED_BY(mu_) = false;
};

}  // namespace norvale::runstate
