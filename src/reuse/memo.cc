/*
 * Keeps a pool of outputs keyed by fingerprint, read from a file at the start and written back
 * with what was added since. LoadPriorOutputs fills entries_, Get looks there, and Put stores into
 * entries_ and added_ together; Save writes added_ alone. The maps are guarded by mu_, which is
 * held only for the lookups and copies, not for encoding or file work. Trouble with loading or
 * banking leads to a warning and less reuse, not to a failure for the caller.
 */
#include "reuse/memo.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "exec/snapshot.h"
#include "json/json.h"

namespace norvale::reuse {

namespace {

constexpr std::string_view kVersionKey = "v";
constexpr std::string_view kEntriesKey = "entries";
constexpr unsigned kPoolFileMode = 0600;
constexpr size_t kShortFPLength = 12;

// The pool file's content once decoded.
struct PoolFile {
  int64_t version = 0;  // 0 when absent
  std::unordered_map<std::string, Value> entries;
};

// Folds ASCII letters only and leaves other bytes as they are, so the result doesn't depend on the
// locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member a record field named `key` reads: the exact key, else one that
// matches regardless of letter case; nullptr when none.
const Value* field(const Object& o, std::string_view key) {
  // The exact key wins wherever it stands: with both "V" and "v" present, looking for "v" finds
  // "v".
  if (const Value* v = o.Find(key)) return v;
  for (const auto& [k, v] : o) {
    if (equalFold(k, key)) return &v;
  }
  return nullptr;
}

Error cannotDecode(std::string_view what, const Value& v, std::string_view wanted) {
  return Error::New(std::string(what) + ": cannot decode " + std::string(KindName(v)) + " as " +
                    std::string(wanted));
}

Result<PoolFile> decodePoolFile(std::string_view text) {
  Result<Value> doc = json::Parse(text);
  if (!doc) return Fail(std::move(doc.error()));
  PoolFile file;
  // A document that is just null counts as an empty pool, not as an error.
  if (doc->is_null()) return file;
  if (!doc->is_object()) {
    return Fail("cannot decode " + std::string(KindName(*doc)) + " as object");
  }
  const Object& top = doc->AsObject();
  if (const Value* v = field(top, kVersionKey); v && !v->is_null()) {
    const std::string what = "field " + Quote(kVersionKey);
    if (!v->is_number()) return Fail(cannotDecode(what, *v, "integer"));
    // Parsed numbers are doubles, so 1.5 is refused for its fraction. 2^63 is refused too, because
    // it doesn't fit int64_t and converting it would be undefined.
    const double d = v->AsNumber();
    // Within ±2^63 and whole, so the conversion is exact.
    if (std::trunc(d) != d || std::fabs(d) >= 9223372036854775808.0) {
      std::string number;
      json::AppendNumber(number, d);
      return Fail(what + ": cannot decode number " + number + " as integer");
    }
    file.version = static_cast<int64_t>(d);
  }
  const Value* entries = field(top, kEntriesKey);
  if (entries == nullptr || entries->is_null()) return file;
  if (!entries->is_object()) {
    return Fail(cannotDecode("field " + Quote(kEntriesKey), *entries, "object"));
  }
  file.entries.reserve(entries->AsObject().size());
  for (const auto& [fp, output] : entries->AsObject()) {
    // A null entry is skipped, but any other non-object rejects the whole file, so no half-read
    // pool is returned.
    if (output.is_null()) continue;
    if (!output.is_object()) return Fail(cannotDecode("entry " + Quote(fp), output, "object"));
    file.entries.emplace(fp, output);
  }
  return file;
}

}  // namespace

// Writes by length, so `line` needs no terminator. No newline is added; the warnings built here
// bring their own.
void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string shortFP(std::string_view fingerprint) {
  // substr stops at the end, so a fingerprint shorter than 12 characters comes back whole.
  return std::string(fingerprint.substr(0, kShortFPLength));
}

PriorOutputs::PriorOutputs(WarnFunc warn) : warn_(std::move(warn)) {}

std::optional<Value> PriorOutputs::Get(std::string_view fingerprint) const {
  if (fingerprint.empty()) return std::nullopt;
  Value stored;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(std::string(fingerprint));
    if (it == entries_.end()) return std::nullopt;
    // Copied while the lock is held, because a Put on another thread may replace this entry or
    // rehash the map and invalidate the iterator.
    stored = it->second;
  }
  // Stored values are never changed, so decoding needs no lock.
  return exec::unmarshalAnyValue(stored);
}

void PriorOutputs::Put(std::string_view fingerprint, const Value& output) {
  // Only objects are banked, which matches decodePoolFile: an entry of another kind would make the
  // whole file unreadable at the next load.
  if (fingerprint.empty() || !output.is_object()) return;
  // Converting and measuring read nothing shared: only the store is locked.
  Value stored = exec::marshalAnyValue(output);
  Result<std::string> text = json::Encode(stored);
  if (!text) {
    // Called before mu_ is taken, so the callback doesn't run under the lock. Threads calling Put
    // at the same time may enter it together.
    warn_("prior-outputs: not banking " + shortFP(fingerprint) +
          ", unserializable: " + text.error().message() + "\n");
    return;
  }
  const size_t size = text->size();
  // Measures the encoded output without its key. An output of exactly kMaxBankedBytes is still
  // banked.
  if (size > kMaxBankedBytes) {
    warn_("prior-outputs: not banking " + shortFP(fingerprint) + ", " + std::to_string(size) +
          " bytes exceeds the " + std::to_string(kMaxBankedBytes) + "-byte cap\n");
    return;
  }
  // The entry as the pool file lists it: "<fingerprint>":<output>.
  auto entry = std::make_shared<std::string>();
  json::AppendString(*entry, fingerprint);
  *entry += ':';
  *entry += *text;
  std::string key(fingerprint);
  // One lock covers both maps, so no reader sees them out of step. The key is copied into the
  // first and moved into the second, so this order matters.
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(stored));
  added_.insert_or_assign(std::move(key), std::move(entry));
}

Result<void> PriorOutputs::Save(const std::string& path) const {
  if (path.empty()) return {};
  // Sharing the texts keeps each alive after the lock is released, even if a later Put replaces
  // it. The views in `parts` point into these strings and `head`, which must outlive the write.
  std::vector<std::shared_ptr<const std::string>> added;
  {
    std::lock_guard lock(mu_);
    added.reserve(added_.size());
    for (const auto& [fp, entry] : added_) added.push_back(entry);
  }
  // Every banked text was encoded by Put, so nothing can fail to encode
  // here; the texts go to the file as they are, without being joined.
  const std::string head = "{\"v\":" + std::to_string(kPoolVersion) + ",\"entries\":{";
  std::vector<std::string_view> parts;
  // Head, tail, n texts and n - 1 commas: three entries make 7 parts, within the 8 reserved.
  parts.reserve(2 * added.size() + 2);
  parts.push_back(head);
  for (size_t i = 0; i < added.size(); ++i) {
    if (i > 0) parts.push_back(",");
    parts.push_back(*added[i]);
  }
  parts.push_back("}}");
  return AtomicWriteFileParts(path, parts, kPoolFileMode);
}

size_t PriorOutputs::Added() const {
  std::lock_guard lock(mu_);
  // Counts distinct fingerprints: banking the same one twice counts once, and loaded entries don't
  // count.
  return added_.size();
}

std::unique_ptr<PriorOutputs> LoadPriorOutputs(const std::string& path, WarnFunc warn) {
  auto pool = std::make_unique<PriorOutputs>(std::move(warn));
  if (path.empty()) return pool;
  Result<std::string> text = ReadFile(path);
  if (!text) {
    // A file that doesn't exist yet is normal, so it gives an empty pool without a warning.
    if (!text.error().Is(kNotFound)) {
      pool->warn_("prior-outputs: cannot read " + path +
                  ", continuing without reuse: " + text.error().message() + "\n");
    }
    return pool;
  }
  Result<PoolFile> file = decodePoolFile(*text);
  if (!file) {
    pool->warn_("prior-outputs: cannot parse " + path +
                ", continuing without reuse: " + file.error().message() + "\n");
    return pool;
  }
  // Version 0, which also stands for a missing field, is accepted like the current one.
  if (file->version != 0 && file->version != kPoolVersion) {
    pool->warn_("prior-outputs: " + path + " is version " + std::to_string(file->version) +
                ", want " + std::to_string(kPoolVersion) + " \u2014 ignoring\n");
    return pool;
  }
  // No lock is needed, as no other thread has the pool yet. added_ stays empty, so Save won't
  // write these entries unless Put banks them again.
  pool->entries_ = std::move(file->entries);
  return pool;
}

}  // namespace norvale::reuse
