#include "runstate/prior_outputs.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"
#include "json/json.h"
#include "runstate/snapshot.h"

namespace norvale::runstate {

namespace {

constexpr std::string_view kVersionKey = "v";
constexpr std::string_view kEntriesKey = "entries";
constexpr unsigned kPoolFileMode = 0600;
constexpr size_t kShortFPLength = 12;

// The pool file's content once decoded: its banked outputs as they stand
// in the file's text.
struct PoolFile {
  int64_t version = 0;  // 0 when absent
  std::unordered_map<std::string, std::string_view> entries;
};

// The member a record field named `key` reads: the last with exactly that
// key, else, of the keys that match it regardless of letter case, the last
// member with the lowest; nullptr when none.
const json::Outline* Field(const json::Outline& obj, std::string_view key) {
  const std::pair<std::string, json::Outline>* folded = nullptr;
  const json::Outline* exact = nullptr;
  for (const auto& member : obj.members) {
    if (member.first == key) exact = &member.second;
    if (EqualFold(member.first, key) && (!folded || member.first <= folded->first)) {
      folded = &member;
    }
  }
  if (exact) return exact;
  return folded ? &folded->second : nullptr;
}

std::string KindName(const json::Outline& v) { return std::string(json::KindName(v.kind)); }

// Decodes the pool file's text. The outputs are checked but left as text:
// a large pool is mostly outputs no node of this run asks for, and Get
// decodes the few that are.
Result<PoolFile> DecodePoolFile(std::string_view text) {
  constexpr int kLevels = 2;  // the file and its "entries"
  Result<json::Outline> doc = json::ParseOutline(text, kLevels);
  if (!doc) return Fail(std::move(doc.error()));
  PoolFile file;
  if (doc->kind == json::Node::Kind::kNull) return file;
  if (doc->kind != json::Node::Kind::kObject) {
    return Fail("cannot decode " + KindName(*doc) + " as object");
  }
  if (const json::Outline* v = Field(*doc, kVersionKey); v && v->kind != json::Node::Kind::kNull) {
    const std::string what = "field " + Quote(kVersionKey);
    if (v->kind != json::Node::Kind::kNumber) {
      return Fail(what + ": cannot decode " + KindName(*v) + " as integer");
    }
    Result<Value> number = json::Parse(v->raw);
    if (!number) return Fail(std::move(number.error()));
    const double d = number->AsNumber();
    // Within ±2^63 and whole, so the conversion is exact.
    if (std::trunc(d) != d || std::fabs(d) >= 9223372036854775808.0) {
      std::string shown;
      json::AppendNumber(shown, d);
      return Fail(what + ": cannot decode number " + shown + " as integer");
    }
    file.version = static_cast<int64_t>(d);
  }
  const json::Outline* entries = Field(*doc, kEntriesKey);
  if (entries == nullptr || entries->kind == json::Node::Kind::kNull) return file;
  if (entries->kind != json::Node::Kind::kObject) {
    return Fail("field " + Quote(kEntriesKey) + ": cannot decode " + KindName(*entries) +
                " as object");
  }
  // Of entries under the same fingerprint the later wins; a null one
  // stands for none. Of several entries that are not objects, the error
  // names the lowest fingerprint.
  std::unordered_map<std::string_view, const json::Outline*> winners;
  winners.reserve(entries->members.size());
  for (const auto& [fp, output] : entries->members) winners.insert_or_assign(fp, &output);
  const std::string_view* wrong = nullptr;
  for (const auto& [fp, output] : winners) {
    const json::Node::Kind kind = output->kind;
    if (kind != json::Node::Kind::kNull && kind != json::Node::Kind::kObject &&
        (!wrong || fp < *wrong)) {
      wrong = &fp;
    }
  }
  if (wrong) {
    return Fail("entry " + Quote(*wrong) + ": cannot decode " + KindName(*winners.at(*wrong)) +
                " as object");
  }
  file.entries.reserve(winners.size());
  for (const auto& [fp, output] : winners) {
    if (output->kind == json::Node::Kind::kObject) file.entries.emplace(fp, output->raw);
  }
  return file;
}

}  // namespace

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ShortFp(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, kShortFPLength));
}

PriorOutputs::PriorOutputs(WarnFunc warn) : warn_(std::move(warn)) {}

std::optional<Value> PriorOutputs::Get(std::string_view fingerprint) const {
  if (fingerprint.empty()) return std::nullopt;
  const std::string key(fingerprint);
  Value stored;
  {
    MutexLock lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end()) stored = it->second;
  }
  // Stored values and the file's text are never changed, so decoding needs
  // no lock. A text from the file was checked when the file was read.
  if (stored.IsNull()) {
    const auto it = loaded_.find(key);
    std::optional<std::string> shared_text;
    if (it == loaded_.end() && shared_ != nullptr) shared_text = shared_->Fetch(fingerprint);
    if (it == loaded_.end() && !shared_text) return std::nullopt;
    Result<Value> value = json::Parse(it != loaded_.end() ? it->second : *shared_text);
    if (!value || !value->IsObject()) return std::nullopt;
    stored = std::move(*value);
  }
  return runstate::UnmarshalAnyValue(stored);
}

void PriorOutputs::Put(std::string_view fingerprint, const Value& output) {
  if (fingerprint.empty() || !output.IsObject()) return;
  // Converting and measuring read nothing shared: only the store is locked.
  Value stored = runstate::MarshalAnyValue(output);
  Result<std::string> text = json::Encode(stored);
  if (!text) {
    warn_("prior-outputs: not banking " + ShortFp(fingerprint) +
          ", unserializable: " + text.error().Message() + "\n");
    return;
  }
  const size_t size = text->size();
  if (size > kMaxBankedBytes) {
    warn_("prior-outputs: not banking " + ShortFp(fingerprint) + ", " + std::to_string(size) +
          " bytes exceeds the " + std::to_string(kMaxBankedBytes) + "-byte cap\n");
    return;
  }
  // The entry as the pool file lists it: "<fingerprint>":<output>.
  auto entry = std::make_shared<std::string>();
  json::AppendString(*entry, fingerprint);
  *entry += ':';
  *entry += *text;
  // A long-lived process banks into the shared pool only: kept here too,
  // every output it ever made would stay in memory.
  if (shared_ != nullptr) {
    shared_->Store(fingerprint, *text);
    return;
  }
  std::string key(fingerprint);
  MutexLock lock(mu_);
  entries_.insert_or_assign(key, std::move(stored));
  added_.insert_or_assign(std::move(key), std::move(entry));
}

Result<void> PriorOutputs::Save(const std::string& path, bool with_loaded) const {
  if (path.empty()) return {};
  std::vector<std::shared_ptr<const std::string>> added;
  {
    std::map<std::string_view, std::shared_ptr<const std::string>> kept;
    MutexLock lock(mu_);
    for (const auto& [fp, entry] : added_) kept.emplace(fp, entry);
    if (with_loaded) {
      // The file's outputs were checked when it was read; written back in
      // the canonical layout, as this run's own are.
      for (const auto& [fp, raw] : loaded_) {
        if (kept.contains(fp)) continue;
        Result<Value> value = json::Parse(raw);
        if (!value) continue;
        Result<std::string> text = json::Encode(*value);
        if (!text) continue;
        auto entry = std::make_shared<std::string>();
        json::AppendString(*entry, fp);
        *entry += ':';
        *entry += *text;
        kept.emplace(fp, std::move(entry));
      }
    }
    added.reserve(kept.size());
    for (const auto& [fp, entry] : kept) added.push_back(entry);
  }
  // Every banked text was encoded by Put, so nothing can fail to encode
  // here; the texts go to the file as they are, without being joined.
  const std::string head = "{\"v\":" + std::to_string(kPoolVersion) + ",\"entries\":{";
  std::vector<std::string_view> parts;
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
  MutexLock lock(mu_);
  return added_.size();
}

std::unique_ptr<PriorOutputs> LoadPriorOutputs(const std::string& path, WarnFunc warn) {
  auto pool = std::make_unique<PriorOutputs>(std::move(warn));
  if (path.empty()) return pool;
  Result<std::string> text = ReadFile(path, json::kPadding);
  if (!text) {
    if (!text.error().Is(kNotFound)) {
      pool->warn_("prior-outputs: cannot read " + path +
                  ", continuing without reuse: " + text.error().Message() + "\n");
    }
    return pool;
  }
  // The entries are views into the text, which stays with the pool.
  pool->loaded_text_ = std::move(*text);
  Result<PoolFile> file = DecodePoolFile(pool->loaded_text_);
  std::string warning;
  if (!file) {
    warning = "prior-outputs: cannot parse " + path +
              ", continuing without reuse: " + file.error().Message() + "\n";
  } else if (file->version != 0 && file->version != kPoolVersion) {
    warning = "prior-outputs: " + path + " is version " + std::to_string(file->version) +
              ", want " + std::to_string(kPoolVersion) + " \u2014 ignoring\n";
  }
  if (!warning.empty()) {
    pool->loaded_text_ = std::string();
    pool->warn_(warning);
    return pool;
  }
  pool->loaded_ = std::move(file->entries);
  return pool;
}

}  // namespace norvale::runstate
