/*
 * Stores item outputs as checksummed lines of JSON, so that a later run can pick them up by key
 * and index. Open loads the intact lines of an earlier journal into memory and prepares the target
 * file. Append then writes to the file alone and leaves the loaded records as they are, so Find
 * does not return what this object appended. Reset drops the records and removes an open file. One
 * mutex guards the records, the descriptor and the unsynced flag; Sync holds it only while copying
 * the descriptor.
 */
#include "runstate/item_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "json/json.h"
#include "runstate/snapshot.h"

namespace norvale::runstate {

namespace {

constexpr std::string_view kIndexKey = "i";
constexpr std::string_view kKeyKey = "k";
constexpr std::string_view kOutputKey = "o";
// Counts hexadecimal characters, so 64 bits of the SHA-256 are kept. With another size, lines
// already written would fail ParseLine and be skipped.
constexpr size_t kChecksumSize = 16;
constexpr unsigned kJournalMode = 0644;

std::string Checksum(std::string_view payload) {
  return Sha256Hex(payload).substr(0, kChecksumSize);
}

struct Record {
  std::string key;
  size_t index = 0;
  Value output;
};

// The record a line holds, or nullopt when the line is damaged.
std::optional<Record> ParseLine(std::string_view line) {
  // The line needs at least one payload byte after the checksum and the space; the size test also
  // keeps the index in range.
  if (line.size() <= kChecksumSize + 1 || line[kChecksumSize] != ' ') return std::nullopt;
  const std::string_view payload = line.substr(kChecksumSize + 1);
  if (line.substr(0, kChecksumSize) != Checksum(payload)) return std::nullopt;
  Result<Value> parsed = json::Parse(payload);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  const Object& o = parsed->AsObject();
  const Value* index = o.Find(kIndexKey);
  const Value* key = o.Find(kKeyKey);
  const Value* output = o.Find(kOutputKey);
  if (index == nullptr || !index->IsNumber() || key == nullptr || !key->IsString() ||
      output == nullptr) {
    return std::nullopt;
  }
  const double i = index->AsNumber();
  // Written as a negation so that NaN is refused as well. The upper limit lies below 2^53, so each
  // accepted index is a whole number the double holds exactly.
  if (!(i >= 0) || i != std::floor(i) || i > 9e15) return std::nullopt;
  return Record{key->AsString(), static_cast<size_t>(i), UnmarshalAnyValue(*output)};
}

}  // namespace

Result<std::unique_ptr<ItemJournal>> ItemJournal::Open(std::string path,
                                                       const std::string& resume_from,
                                                       bool sync_each) {
  std::unique_ptr<ItemJournal> journal(new ItemJournal(std::move(path), sync_each));
  // Declared after `journal`, so an early return releases the lock before the destructor takes it
  // again.
  MutexLock lock(journal->mu_);
  std::string kept;  // the intact lines, for a journal that replaces this one
  if (!resume_from.empty()) {
    Result<std::string> text = ReadFile(resume_from);
    // A journal that does not exist yet counts as empty; any other read error stops the opening.
    if (!text && !text.error().Is(kNotFound)) return Fail(std::move(text.error()));
    const std::string_view all = text ? std::string_view(*text) : std::string_view();
    // Only lines ended by a line break count: the last one may be torn.
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
      const std::string_view line = all.substr(start, end - start);
      std::optional<Record> r = ParseLine(line);
      if (!r) continue;
      // A later line for the same key and index replaces the earlier one. `kept` retains both in
      // order, so reading the copy gives the same winner.
      journal->records_[std::move(r->key)].insert_or_assign(r->index, std::move(r->output));
      kept.append(line).push_back('\n');
    }
  }

  const std::string& target = journal->path_;
  // Without a target the loaded records can still be found, but Append writes nothing.
  if (target.empty()) return journal;
  if (target == resume_from) {
    // Appends go on after a torn last line, which a line break closes so
    // that it spoils no record written after it.
    const int fd = ::open(target.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return Fail(PathError("open", target, errno));
    if (fd >= 0) {
      journal->fd_ = fd;
      const off_t size = ::lseek(fd, 0, SEEK_END);
      // Starts as a line break so that an empty file gets none added.
      char last = '\n';
      if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) {
        return Fail(PathError("read", target, errno));
      }
      if (last != '\n') {
        if (int err = WriteAll(fd, "\n")) return Fail(PathError("write", target, err));
      }
    }
    return journal;
  }
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", target, errno));
  }
  // With nothing to carry over, no file is made here; the first Append creates it through
  // EnsureOpen.
  if (!kept.empty()) {
    if (Result<void> opened = journal->EnsureOpen(); !opened) return Fail(opened.error());
    if (int err = WriteAll(journal->fd_, kept)) return Fail(PathError("write", target, err));
  }
  return journal;
}

ItemJournal::~ItemJournal() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ItemJournal::Key(std::string_view execution, const Value& items) {
  Result<std::string> text = json::Encode(MarshalAnyValue(items));
  if (!text) return Fail(std::move(text.error()));
  Sha256 h;
  h.Update(execution);
  // The zero byte marks where the execution ends: without it "a1" with "2" and "a" with "12" would
  // hash alike. The explicit length is needed because a bare "\0" literal would give an empty
  // view.
  h.Update(std::string_view("\0", 1));
  h.Update(*text);
  return h.HexDigest();
}

std::optional<Value> ItemJournal::Find(std::string_view key, size_t index) const {
  MutexLock lock(mu_);
  auto execution = records_.find(std::string(key));
  if (execution == records_.end()) return std::nullopt;
  auto item = execution->second.find(index);
  if (item == execution->second.end()) return std::nullopt;
  return item->second;
}

// Must be called with mu_ held, as Open and Append do. It does nothing when a descriptor is
// already open.
Result<void> ItemJournal::EnsureOpen() {
  if (fd_ >= 0) return {};
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kJournalMode);
  if (fd_ < 0) return Fail(PathError("open", path_, errno));
  return {};
}

Result<void> ItemJournal::Append(std::string_view key, size_t index, const Value& output) {
  if (path_.empty()) return {};
  Object payload;
  payload.Set(std::string(kIndexKey), Value::Number(static_cast<double>(index)));
  payload.Set(std::string(kKeyKey), Value::String(std::string(key)));
  payload.Set(std::string(kOutputKey), MarshalAnyValue(output));
  Result<std::string> text = json::Encode(Value::FromObject(std::move(payload)));
  if (!text) return Fail(std::move(text.error()));
  // The line is built before the lock is taken, so encoding and hashing do not hold up other
  // callers.
  std::string line = Checksum(*text);
  line.reserve(line.size() + text->size() + 2);
  line.append(" ").append(*text).push_back('\n');

  MutexLock lock(mu_);
  if (Result<void> opened = EnsureOpen(); !opened) return opened;
  // The whole line is written under the lock, so lines appended through this object at the same
  // time do not mix.
  if (int err = WriteAll(fd_, line)) return Fail(PathError("write", path_, err));
  if (sync_each_ && ::fdatasync(fd_) != 0) return Fail(PathError("sync", path_, errno));
  unsynced_ = !sync_each_;
  return {};
}

Result<void> ItemJournal::Reset() {
  MutexLock lock(mu_);
  records_.clear();
  if (fd_ < 0) return {};
  ::close(fd_);
  // Lets the next Append create a new file through EnsureOpen.
  fd_ = -1;
  unsynced_ = false;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", path_, errno));
  }
  return {};
}

Result<void> ItemJournal::Sync() {
  int fd;
  {
    MutexLock lock(mu_);
    if (fd_ < 0 || !unsynced_) return {};
    // A copy of the descriptor, flushed without the lock: appends go on
    // meanwhile, and a Reset closing the original leaves the copy valid.
    fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(PathError("sync", path_, errno));
    // Cleared before the flush, so an Append that lands during it sets the flag again and the next
    // Sync covers that line.
    unsynced_ = false;
  }
  // The error is saved at once because close may overwrite errno.
  const int err = ::fdatasync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return Fail(PathError("sync", path_, err));
  return {};
}

}  // namespace norvale::runstate
