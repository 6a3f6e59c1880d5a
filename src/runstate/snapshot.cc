/*
 * Saves the state of a run as JSON text in a checkpoint file and reads such text back. On the way
 * out, values pass through a tagged encoding that turns files and images into plain objects, and
 * SnapshotEncoder keeps the text of each input and output so that unchanged ones are not encoded
 * again. CheckpointWriter puts that text in a temporary file and renames it over the checkpoint;
 * its copies share one State, which in interval mode also runs a background task that flushes to
 * disk. CheckpointLock keeps other processes off the same path and clears leftover temporary
 * files, so it is to be taken before the first write. Finish comes after the last write and
 * reports what the background flushes ran into.
 */
#include "runstate/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/task_group.h"
#include "json/json.h"
#include "runstate/item_journal.h"

namespace norvale::runstate {

namespace {

// The encoder and the decoder both take their keys from here, so a renamed key changes both at
// once, but checkpoints already on disk still carry the old one.
constexpr std::string_view kRunID = "run_id";
constexpr std::string_view kTimestamp = "timestamp";
constexpr std::string_view kBundleVersion = "bundle_version";
constexpr std::string_view kFlowRef = "flow_ref";
constexpr std::string_view kInputs = "inputs";
constexpr std::string_view kNodeOutputs = "node_outputs";
constexpr std::string_view kVisited = "visited";
constexpr std::string_view kFrontier = "frontier";
constexpr std::string_view kActiveNode = "active_node";
constexpr std::string_view kUsage = "usage";
constexpr std::string_view kNodeName = "node_name";
constexpr std::string_view kNodeType = "node_type";
constexpr std::string_view kMessages = "messages";
constexpr std::string_view kIteration = "iteration";

// The tagged encoding's keys and type names.
constexpr std::string_view kTypeKey = "__type";
constexpr std::string_view kFileType = "file_value";
constexpr std::string_view kImageType = "tool_image";
constexpr std::string_view kNameKey = "name";
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kMediaTypeKey = "media_type";

constexpr unsigned kCheckpointMode = 0644;

// ---- Tagged encoding ----

// The address of the shared storage behind `v`, or nullptr for the kinds
// held inline (null, booleans, numbers).
const void* Storage(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.IfString();
    case Value::Kind::kArray:
      return v.IfArray();
    case Value::Kind::kObject:
      return v.IfObject();
    case Value::Kind::kFile:
      return &v.AsFile();
    case Value::Kind::kFileArray:
      return &v.AsFiles();
    case Value::Kind::kImage:
      return &v.AsImage();
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kNumber:
    case Value::Kind::kInt:
      break;
  }
  return nullptr;
}

// Whether a mapping handed back `before` itself. Inline kinds are never
// changed by the tagged encoding, so equal kinds suffice for them.
bool Unchanged(const Value& before, const Value& after) {
  // For shared kinds this compares addresses, not content: an equal copy in new storage counts as
  // changed, which costs a rebuild but gives the same result.
  return before.kind() == after.kind() && Storage(before) == Storage(after);
}

// `v` (an array) with `f` applied to every element; `v` itself when no
// element changed.
template <class F>
Value MapArray(const Value& v, const F& f) {
  const Array& a = v.AsArray();
  // Nothing is copied until the first element that changes. With five elements and a file at index
  // 2, elements 0 and 1 are copied as they stand, the tagged file is added, and 3 and 4 go through
  // `f`, so `f` runs once per element.
  for (size_t i = 0; i < a.size(); ++i) {
    Value first = f(a[i]);
    if (Unchanged(a[i], first)) continue;
    Array out;
    out.reserve(a.size());
    out.insert(out.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(std::move(first));
    // Advancing the outer index is fine here, as the function returns right after this loop.
    for (++i; i < a.size(); ++i) out.push_back(f(a[i]));
    return Value::FromArray(std::move(out));
  }
  return v;
}

// `o` with `f` applied to every member, or nullopt when no member changed.
template <class F>
std::optional<Object> MapObject(const Object& o, const F& f) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    Value first = f(it->second);
    if (Unchanged(it->second, first)) continue;
    // Entries come out in the object's (sorted) order, which FromEntries
    // takes without sorting again.
    std::vector<Object::Entry> out;
    out.reserve(o.size());
    out.insert(out.end(), o.begin(), it);
    out.emplace_back(it->first, std::move(first));
    for (++it; it != o.end(); ++it) out.emplace_back(it->first, f(it->second));
    return Object::FromEntries(std::move(out));
  }
  // Nullopt lets the caller hand back its original value with the same storage, which is what
  // makes Unchanged hold one level further up.
  return std::nullopt;
}

Value Base64Value(const Bytes& data) {
  // Null data becomes the empty string, the same text as zero bytes, so a decoder cannot tell the
  // two apart.
  return Value::String(data ? Base64Encode(*data) : std::string());
}

Value TaggedFile(const FileValue& f) {
  // The keys go in already sorted, `__type` first because an underscore comes before the
  // lower-case letters in ASCII. A new member belongs at its sorted place.
  std::vector<Object::Entry> e;
  e.reserve(4);
  e.emplace_back(kTypeKey, Value::String(std::string(kFileType)));
  e.emplace_back(kDataKey, Base64Value(f.data));
  e.emplace_back(kMediaTypeKey, Value::String(f.media_type));
  e.emplace_back(kNameKey, Value::String(f.name));
  return Value::FromObject(Object::FromEntries(std::move(e)));
}

Value TaggedImage(const ToolImageOutput& image) {
  std::vector<Object::Entry> e;
  e.reserve(3);
  e.emplace_back(kTypeKey, Value::String(std::string(kImageType)));
  e.emplace_back(kDataKey, Base64Value(image.data));
  e.emplace_back(kMediaTypeKey, Value::String(image.media_type));
  return Value::FromObject(Object::FromEntries(std::move(e)));
}

std::string StringMember(const Object& o, std::string_view key) {
  // A missing member and one of another type both give an empty string, so a tagged object with a
  // damaged name or media type is still restored.
  const Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// Data that is not valid Base64 restores as no bytes rather than a part of
// them: a damaged file is not mistaken for a shorter one.
Bytes BytesMember(const Object& o) {
  const Value* v = o.Find(kDataKey);
  if (v && v->IsString()) {
    if (Result<std::string> decoded = Base64Decode(v->AsString())) {
      return MakeBytes(std::move(*decoded));
    }
  }
  return MakeBytes(std::string());
}

// ---- Timestamps ----

Error BadTime(std::string_view text) {
  return Error::New("cannot parse " + Quote(text) + " as RFC 3339 time");
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  // This check lets callers pass a position before they have tested the length of the text. On
  // failure `out` may hold a partial number.
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// ---- JSON form ----

void AppendKey(std::string& out, std::string_view key) {
  json::AppendString(out, key);
  out += ':';
}

void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, list[i]);
  }
  out += ']';
}

// Each part is a finished `"key":value` text from SnapshotEncoder::Collect, so only commas and
// braces are added; no parts give `{}`.
void AppendEntries(std::string& out, const std::vector<const std::string*>& parts) {
  out += '{';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += *parts[i];
  }
  out += '}';
}

// Only the exact text `[]` counts as an empty list; anything else that is not empty is written out
// as it stands.
bool HasMessages(const NodeSnapshot& n) { return !n.messages.empty() && n.messages != "[]"; }

// The member under `key` unless it is absent or null.
const json::Node* PresentField(const json::Node& obj, std::string_view key) {
  const json::Node* field = obj.Field(key);
  return field && field->kind != json::Node::Kind::kNull ? field : nullptr;
}

Error CannotDecode(std::string_view key, json::Node::Kind kind, std::string_view wanted) {
  return Error::New("field " + Quote(key) + ": cannot decode " + std::string(json::KindName(kind)) +
                    " as " + std::string(wanted));
}

// An object of values in the tagged encoding, decoded.
Result<void> DecodeValues(const json::Node& obj, std::string_view key, Object& out) {
  const json::Node* field = PresentField(obj, key);
  // An absent or null field is no error and leaves `out` as the caller set it.
  if (!field) return {};
  if (field->kind != json::Node::Kind::kObject) {
    return Fail(CannotDecode(key, field->kind, "object"));
  }
  // The value made by ToValue is a temporary that lives until the end of this statement, so the
  // object must be mapped within it.
  out = UnmarshalAnyMap(json::ToValue(*field).AsObject());
  return {};
}

// Messages are kept as JSON text, not as values, and only checked to be an array. An empty array
// leaves the text empty, which HasMessages treats the same way.
Result<NodeSnapshot> DecodeNodeSnapshot(const json::Node& obj) {
  NodeSnapshot n;
  if (auto r = json::DecodeString(obj, kNodeName, n.node_name); !r) return Fail(r.error());
  if (auto r = json::DecodeString(obj, kNodeType, n.node_type); !r) return Fail(r.error());
  if (const json::Node* messages = PresentField(obj, kMessages)) {
    if (messages->kind != json::Node::Kind::kArray) {
      return Fail(CannotDecode(kMessages, messages->kind, "array"));
    }
    // Compact, as the encoder writes it back verbatim.
    if (!messages->elements.empty()) {
      json::Writer w;
      w.Raw(messages->raw);
      n.messages = w.Take();
    }
  }
  if (auto r = json::DecodeInt(obj, kIteration, n.iteration); !r) return Fail(r.error());
  return n;
}

}  // namespace

// ---- Tagged encoding ----

Value MarshalAnyValue(const Value& v) {
  // Arrays and objects call back into this function through MapArray and MapObject, so a file
  // nested at any depth gets tagged.
  switch (v.kind()) {
    case Value::Kind::kFile:
      return TaggedFile(v.AsFile());
    case Value::Kind::kImage:
      return TaggedImage(v.AsImage());
    // Written as an ordinary array of tagged files. Nothing in the text marks it as a file array,
    // so decoding goes through the plain array path, element by element.
    case Value::Kind::kFileArray: {
      Array out;
      out.reserve(v.AsFiles().size());
      for (const FileValue& f : v.AsFiles()) out.push_back(TaggedFile(f));
      return Value::FromArray(std::move(out));
    }
    case Value::Kind::kArray:
      return MapArray(v, MarshalAnyValue);
    case Value::Kind::kObject: {
      std::optional<Object> mapped = MapObject(v.AsObject(), MarshalAnyValue);
      // Returning `v` itself keeps its storage address, which the enclosing MapArray or MapObject
      // compares to see that nothing changed.
      return mapped ? Value::FromObject(std::move(*mapped)) : v;
    }
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kNumber:
    case Value::Kind::kInt:
    case Value::Kind::kString:
      break;
  }
  return v;
}

Object MarshalAnyMap(const Object& o) {
  std::optional<Object> mapped = MapObject(o, MarshalAnyValue);
  return mapped ? std::move(*mapped) : o;
}

Value UnmarshalAnyValue(const Value& v) {
  if (v.IsArray()) return MapArray(v, UnmarshalAnyValue);
  if (!v.IsObject()) return v;
  const Object& o = v.AsObject();
  // An object whose `__type` is missing, not a string or not one of the two known names stays an
  // ordinary object, and its members are decoded in turn. The members of a tagged object are read
  // directly, without recursion.
  if (const Value* type = o.Find(kTypeKey); type && type->IsString()) {
    if (type->AsString() == kFileType) {
      return Value::File(
          FileValue{StringMember(o, kNameKey), BytesMember(o), StringMember(o, kMediaTypeKey)});
    }
    if (type->AsString() == kImageType) {
      return Value::Image(ToolImageOutput{BytesMember(o), StringMember(o, kMediaTypeKey)});
    }
  }
  std::optional<Object> mapped = MapObject(o, UnmarshalAnyValue);
  return mapped ? Value::FromObject(std::move(*mapped)) : v;
}

Object UnmarshalAnyMap(const Object& o) {
  std::optional<Object> mapped = MapObject(o, UnmarshalAnyValue);
  return mapped ? std::move(*mapped) : o;
}

// ---- Timestamps ----

LocalTime LocalTime::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  // The seconds stay in UTC; the offset, in seconds east of UTC, is carried along so that the time
  // can be printed as local wall-clock time.
  return LocalTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
                   static_cast<int32_t>(local.tm_gmtoff)};
}

Result<std::string> FormatRFC3339(const LocalTime& t) {
  using namespace std::chrono;
  // The offset is added first so that the calendar fields show local time: 0 seconds with an
  // offset of 3600 prints as 1970-01-01T01:00:00+01:00.
  const sys_seconds local{seconds{t.seconds + t.offset_seconds}};
  // Floor rounds towards the past, which times before 1970 need: -1 second falls on day -1 at
  // 23:59:59, not on day 0 with a negative time.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // The local year is the one tested, as it is the one printed, and ParseRFC3339 reads exactly
  // four digits.
  if (year < 0 || year > 9999) return Fail("timestamp: year outside of range [0,9999]");
  const hh_mm_ss<seconds> hms{local - day};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are cut: 120000000 prints as `.120000000` and ends up as `.12`. The trimming
  // loop is sure to stop, because a value other than zero has a digit other than zero.
  if (t.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<size_t>(n));
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that neither the division nor the remainder is negative:
    // -12600 gives 210 minutes, printed as `-03:30`.
    const int minutes = (t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+',
                      minutes / 60, minutes % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<LocalTime> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  // "2006-01-02T15:04:05" is 19 characters; a fraction and the offset follow.
  int y, mo, d, h, mi, s;
  // The length test must come before `text[4]` and the other direct reads; the first Digits call
  // checks its own bounds.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return Fail(BadTime(text));
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Digits only limits the fields to two or four digits, so the real ranges are checked here. A
  // date such as February 30 fails `ok()`, and a leap second written as `:60` is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return Fail(BadTime(text));
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return Fail(BadTime(text));
    // Digits past the ninth are below a nanosecond and dropped.
    for (size_t i = start; i < start + 9; ++i) {
      nanos = nanos * 10 + (i < pos ? text[i] - '0' : 0);
    }
  }
  // The offset: "Z" or ±hh:mm, ending the text.
  int32_t offset = 0;
  // `pos` is at most the length of the text, so this cannot throw. A text that ends without an
  // offset leaves an empty zone, which is refused below.
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return Fail(BadTime(text));
    }
    // `+05:30` gives (5 * 60 + 30) * 60 = 19800, and `-05:30` the same with a minus sign.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t local =
      sys_days{ymd}.time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60 + s;
  // Undoes the shift made by FormatRFC3339: 01:00:00+01:00 on 1970-01-01 is 3600 local seconds,
  // less 3600, so 0.
  return LocalTime{local - offset, nanos, offset};
}

// ---- JSON form ----

Result<size_t> SnapshotEncoder::Collect(Cache& cache, const Object& o,
                                        std::vector<const std::string*>& parts) {
  // Walks the old cache and the object side by side, building the new cache in name order. With a,
  // b and d cached and a, c and d in the object, b is skipped, c is encoded, and a and d are
  // reused if their storage is the same.
  size_t total = 0;
  parts.reserve(o.size());
  Cache next;
  next.reserve(o.size());
  auto kept = cache.begin();
  for (const auto& [name, value] : o) {
    // Both are in name order: skip the kept entries of names now gone.
    while (kept != cache.end() && (*kept)->name < name) ++kept;
    std::unique_ptr<Entry> e;
    const void* id = Storage(value);
    if (kept != cache.end() && (*kept)->name == name) {
      e = std::move(*kept++);
      // Inline values have no address to compare and are encoded each time. For the rest, the same
      // address is taken to mean the same content, so a value must not be changed in place once
      // cached. The entry holds its own Value, which keeps that address from being reused for
      // something else.
      if (id == nullptr || Storage(e->value) != id) e.reset();
    }
    if (!e) {
      Result<std::string> text = json::Encode(MarshalAnyValue(value));
      // By now the old cache has null slots where entries were moved out, and the next walk would
      // read through them. It is therefore replaced by `next`, which holds only whole entries.
      if (!text) {
        // What was kept stays valid; the entries taken so far are dropped.
        cache = std::move(next);
        return Fail(std::move(text.error()));
      }
      e = std::make_unique<Entry>(Entry{name, value, std::string()});
      AppendKey(e->text, name);
      e->text += *text;
    }
    // Points into an entry on the heap, so it stays valid while the owning pointer moves into
    // `next` and then into the cache. It lasts until the next Collect on the same cache.
    parts.push_back(&e->text);
    // The extra character is for the comma between entries.
    total += e->text.size() + 1;
    next.push_back(std::move(e));
  }
  cache = std::move(next);
  return total;
}

Result<std::string> SnapshotEncoder::Encode(const Snapshot& s) {
  // Formatted before the caches are touched, so a timestamp out of range fails without disturbing
  // them.
  Result<std::string> timestamp = FormatRFC3339(s.timestamp);
  if (!timestamp) return Fail(std::move(timestamp.error()));
  std::vector<const std::string*> inputs;
  std::vector<const std::string*> outputs;
  Result<size_t> inputs_size = Collect(inputs_, s.inputs, inputs);
  if (!inputs_size) return Fail(std::move(inputs_size.error()));
  Result<size_t> outputs_size = Collect(outputs_, s.node_outputs, outputs);
  if (!outputs_size) return Fail(std::move(outputs_size.error()));

  // The cached entries make up nearly all of a large snapshot: reserve for
  // them once, with room for the rest, so the text is never copied to grow.
  size_t names = 0;
  // Three more characters cover two quotes and a comma: the name `ab` takes five.
  for (const std::string& v : s.visited) names += v.size() + 3;
  for (const std::string& f : s.frontier) names += f.size() + 3;
  std::string out;
  out.reserve(
      *inputs_size + *outputs_size + names + s.run_id.size() + s.bundle_version.size() +
      s.flow_ref.size() +
      (s.active_node ? s.active_node->messages.size() + s.active_node->node_name.size() : 0) + 256);

  out += '{';
  AppendKey(out, kRunID);
  json::AppendString(out, s.run_id);
  out += ',';
  AppendKey(out, kTimestamp);
  json::AppendString(out, *timestamp);
  out += ',';
  AppendKey(out, kBundleVersion);
  json::AppendString(out, s.bundle_version);
  out += ',';
  AppendKey(out, kFlowRef);
  json::AppendString(out, s.flow_ref);
  out += ',';
  AppendKey(out, kInputs);
  AppendEntries(out, inputs);
  out += ',';
  AppendKey(out, kNodeOutputs);
  AppendEntries(out, outputs);
  out += ',';
  AppendKey(out, kVisited);
  AppendStrings(out, s.visited);
  out += ',';
  AppendKey(out, kFrontier);
  AppendStrings(out, s.frontier);
  // The key is left out when no node is active; the decoder treats an absent key and a null one
  // alike.
  if (s.active_node) {
    const NodeSnapshot& n = *s.active_node;
    out += ',';
    AppendKey(out, kActiveNode);
    out += '{';
    AppendKey(out, kNodeName);
    json::AppendString(out, n.node_name);
    out += ',';
    AppendKey(out, kNodeType);
    json::AppendString(out, n.node_type);
    if (HasMessages(n)) {
      out += ',';
      AppendKey(out, kMessages);
      // Copied in without parsing or escaping, so it must already be valid JSON or the whole
      // checkpoint becomes unreadable.
      out += n.messages;
    }
    if (n.iteration != 0) {
      out += ',';
      AppendKey(out, kIteration);
      out += std::to_string(n.iteration);
    }
    out += '}';
  }
  if (!s.usage.empty()) {
    // Usage goes to the JSON encoder as it stands, without the entry cache or the tagging that
    // inputs and outputs get.
    Result<std::string> usage = json::Encode(Value::FromObject(s.usage));
    if (!usage) return FailWrap("field " + Quote(kUsage), std::move(usage.error()));
    out += ',';
    AppendKey(out, kUsage);
    out += *usage;
  }
  out += '}';
  return out;
}

// A new encoder starts with empty caches, so each call encodes all values afresh. Repeated
// snapshots of one run are cheaper through a SnapshotEncoder that is kept.
Result<std::string> EncodeSnapshot(const Snapshot& s) { return SnapshotEncoder().Encode(s); }

Result<Snapshot> DecodeSnapshot(std::string_view text) {
  Result<json::Node> tree = json::ParseTree(text);
  if (!tree) return Fail(std::move(tree.error()));
  Snapshot s;
  // A JSON null is accepted and gives a default snapshot; any other kind that is not an object is
  // an error.
  if (tree->kind == json::Node::Kind::kNull) return s;
  if (tree->kind != json::Node::Kind::kObject) {
    return Fail("cannot decode " + std::string(json::KindName(tree->kind)) + " as object");
  }
  const json::Node& obj = *tree;
  if (auto r = json::DecodeString(obj, kRunID, s.run_id); !r) return Fail(r.error());
  std::string timestamp;
  if (auto r = json::DecodeString(obj, kTimestamp, timestamp); !r) return Fail(r.error());
  // An empty timestamp leaves the default time in place instead of failing to parse.
  if (!timestamp.empty()) {
    Result<LocalTime> t = ParseRFC3339(timestamp);
    if (!t) return FailWrap("field " + Quote(kTimestamp), std::move(t.error()));
    s.timestamp = *t;
  }
  if (auto r = json::DecodeString(obj, kBundleVersion, s.bundle_version); !r) {
    return Fail(r.error());
  }
  if (auto r = json::DecodeString(obj, kFlowRef, s.flow_ref); !r) return Fail(r.error());
  if (auto r = DecodeValues(obj, kInputs, s.inputs); !r) return Fail(r.error());
  if (auto r = DecodeValues(obj, kNodeOutputs, s.node_outputs); !r) return Fail(r.error());
  if (auto r = json::DecodeStringArray(obj, kVisited, s.visited); !r) return Fail(r.error());
  if (auto r = json::DecodeStringArray(obj, kFrontier, s.frontier); !r) return Fail(r.error());
  if (const json::Node* active = PresentField(obj, kActiveNode)) {
    if (active->kind != json::Node::Kind::kObject) {
      return Fail(CannotDecode(kActiveNode, active->kind, "object"));
    }
    Result<NodeSnapshot> n = DecodeNodeSnapshot(*active);
    if (!n) return FailWrap("field " + Quote(kActiveNode), std::move(n.error()));
    s.active_node = std::move(*n);
  }
  if (auto r = DecodeValues(obj, kUsage, s.usage); !r) return Fail(r.error());
  return s;
}

// ---- Checkpoint file ----

std::optional<CheckpointSync> ParseCheckpointSync(std::string_view word) {
  // The match is exact and case-sensitive, and the words must stay in step with
  // CheckpointSyncName.
  if (word == "node") return CheckpointSync::kNode;
  if (word == "interval") return CheckpointSync::kInterval;
  if (word == "none") return CheckpointSync::kNone;
  return std::nullopt;
}

std::string_view CheckpointSyncName(CheckpointSync sync) {
  switch (sync) {
    case CheckpointSync::kNode:
      return "node";
    case CheckpointSync::kInterval:
      break;
    case CheckpointSync::kNone:
      return "none";
  }
  return "interval";
}

namespace {

// `a/b.json` gives `a`, and `b.json` gives `.`. For `/b.json` the root is returned explicitly, as
// cutting at the slash would leave an empty path.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the file or folder at `path` to disk; returns 0 or the errno.
int SyncPath(const std::string& path, int flags) {
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | flags);
  if (fd < 0) return errno;
  // The error is saved before close, which may overwrite errno.
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return err;
}

// Writes `text` to `tmp` and renames it over `path`, flushing the file
// before the rename and the folder after it when `sync` is set. On failure
// `tmp` is removed and `path` keeps what it held.
Result<void> ReplaceCheckpoint(const std::string& path, const std::string& tmp,
                               std::string_view text, bool sync) {
  // The error number comes in as an argument, so it is read before unlink can change errno.
  auto fail = [&](std::string_view op, const std::string& p, int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, p, err));
  };
  const int fd = OpenRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kCheckpointMode);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // An earlier file of that name keeps its own mode through O_TRUNC, and
  // the umask may have narrowed a new one.
  int err = WriteAll(fd, text);
  if (err == 0 && ::fchmod(fd, kCheckpointMode) != 0) err = errno;
  // The data must reach the disk before the rename does; otherwise a power loss could leave the
  // checkpoint's name on a file that is empty or cut short.
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  // Close runs whatever happened before, but its error counts only if there is no earlier one.
  // EINTR is let through because Linux releases the descriptor even then, and a second close could
  // hit a reused number.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return fail("write", tmp, err);
  // Rename swaps the file in one step, so a reader opening the path finds either the old text or
  // the new one in full.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  if (sync) {
    const std::string folder = FolderOf(path);
    // The rename is done at this point, so `path` holds the new text even if this step fails, and
    // there is no temporary file left to remove.
    if (int e = SyncPath(folder, O_DIRECTORY)) return Fail(PathError("sync", folder, e));
  }
  return {};
}

}  // namespace

// What the copies of one writer share. The flusher task runs only with
// kInterval, from the first write until Finish() or the last copy goes.
class CheckpointWriter::State {
 public:
  State(std::string path, CheckpointSync sync, std::chrono::milliseconds interval,
        ItemJournal* journal)
      : path_(std::move(path)),
        tmp_(TempPath(path_)),
        sync_(sync),
        interval_(interval),
        journal_(journal) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The flusher task uses `this`, so it has to end before the members go. This does not flush;
  // Finish does that when asked.
  ~State() { StopFlusher(); }

  Result<void> Write(const Snapshot& s) {
    Result<std::string> text = encoder_.Encode(s);
    if (!text) return Fail(std::move(text.error()));
    if (Result<void> r = ReplaceCheckpoint(path_, tmp_, *text, sync_ == CheckpointSync::kNode);
        !r) {
      return r;
    }
    if (sync_ != CheckpointSync::kInterval) return {};
    MutexLock lock(mu_);
    // Counted only after the rename, so a flush that sees this number finds at least this
    // checkpoint in place.
    ++written_;
    if (!flusher_) {
      flusher_.emplace(RunContext(), 1);
      flusher_->Go([this](const RunContext&) { return FlushLoop(); });
    }
    // Reports a failure from a background flush. The new checkpoint is already in place by then,
    // and because the error is never cleared, later writes return it too.
    if (error_) return Fail(*error_);
    return {};
  }

  // Stopping the flusher first leaves this flush alone with `flushed_`, which has no lock. Call it
  // after the last Write: `stop_` is never cleared, so a flusher started later would end at once.
  Result<void> Finish(bool flush) {
    StopFlusher();
    if (flush && sync_ == CheckpointSync::kInterval) Flush();
    MutexLock lock(mu_);
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  // Flushes whatever was written since the last flush, once per interval.
  Result<void> FlushLoop() {
    MutexLock lock(mu_);
    for (;;) {
      cv_.WaitFor(mu_, interval_, [this]() REQUIRES(mu_) { return stop_; });
      // Leaves without a last flush, which is up to Finish.
      if (stop_) return {};
      // Flushing can take long on a slow disk, so the lock is let go to keep Write from waiting on
      // it.
      lock.Unlock();
      Flush();
      lock.Lock();
    }
  }

  // Flushes the latest checkpoint and the journal when something was
  // written since the last flush. The file flushed is the latest renamed
  // into place when the flush began, or a later one; the counter only
  // claims the writes that came before.
  void Flush() {
    uint64_t target;
    {
      MutexLock lock(mu_);
      // Read before the sync, so a write that lands meanwhile is not counted as flushed. With
      // `target` 5 and a sixth write during the sync, `flushed_` becomes 5 and the next flush sees
      // 6 and runs again.
      target = written_;
    }
    std::optional<Error> err;
    if (target != flushed_) {
      const std::string folder = FolderOf(path_);
      if (const int e = SyncPath(path_, 0); e != 0) {
        err = PathError("sync", path_, e);
      } else if (const int f = SyncPath(folder, O_DIRECTORY); f != 0) {
        err = PathError("sync", folder, f);
      }
      // Moves on after a failed sync as well; the failure is kept in `error_`, not tried again.
      flushed_ = target;
    }
    // This is outside the counter test, so the journal is synced even when no new checkpoint was
    // written. It is skipped when the checkpoint's own sync failed.
    if (!err && journal_ != nullptr) {
      if (Result<void> r = journal_->Sync(); !r) err = std::move(r.error());
    }
    if (err) {
      MutexLock lock(mu_);
      // Only the first error is kept, as later ones are often its consequences.
      if (!error_) error_ = std::move(err);
    }
  }

  void StopFlusher() {
    {
      MutexLock lock(mu_);
      // Makes a second call harmless, so the destructor can run after Finish.
      if (!flusher_) return;
      stop_ = true;
    }
    // The lock must be free by now: FlushLoop needs it to see `stop_` and return, and waiting with
    // it held would never end.
    cv_.NotifyAll();
    (void)flusher_->Wait();
    flusher_.reset();
  }

  // Must stay declared before `tmp_`, which is computed from it; members are initialised in order
  // of declaration.
  const std::string path_;
  const std::string tmp_;
  const CheckpointSync sync_;
  const std::chrono::milliseconds interval_;
  // Not owned and may be null. It has to outlive this object, as a flush can use it until the
  // flusher has stopped.
  ItemJournal* const journal_;
  SnapshotEncoder encoder_;  // used by the writing task only
  uint64_t flushed_ = 0;     // used by one flush at a time: the flusher, then Finish()

  Mutex mu_;
  CondVar cv_;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::optional<Error> error_ GUARDED_BY(mu_);
  // Started and stopped by the writing task only.
  std::optional<TaskGroup> flusher_;
};

CheckpointWriter::CheckpointWriter(std::string path, CheckpointSync sync,
                                   std::chrono::milliseconds interval, ItemJournal* journal)
    : state_(std::make_shared<State>(std::move(path), sync, interval, journal)) {}

// Const because only the shared state changes. Copies write the same file through one encoder that
// has no lock, so calls must not overlap.
Result<void> CheckpointWriter::operator()(const Snapshot& s) const { return state_->Write(s); }

Result<void> CheckpointWriter::Finish(bool flush) const { return state_->Finish(flush); }

std::string CheckpointWriter::TempPath(const std::string& path) {
  // In process 4121, `run.json` gives `run.json.tmp-4121`. It sits in the same folder, as a rename
  // cannot cross file systems, and RemoveStaleTemps relies on this form of name.
  return path + ".tmp-" + std::to_string(::getpid());
}

namespace {

// Removes the temporary files of earlier runs on `path` that were killed in
// the middle of a write. Only the lock holder may: no other process writes
// them then.
void RemoveStaleTemps(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = BaseName(path) + ".tmp-";
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  // Clearing up is optional: a folder that cannot be listed does not stop the lock from being
  // taken.
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    // Only names that end in a process number qualify: `run.json.tmp-4121` goes, `run.json.tmp-4x`
    // stays. The size test is needed because the digit search finds nothing wrong with a bare
    // `run.json.tmp-`.
    if (e.is_dir || !e.name.starts_with(prefix) || e.name.size() == prefix.size() ||
        e.name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      continue;
    }
    ::unlink(JoinPath(dir, e.name).c_str());
  }
}

}  // namespace

Result<CheckpointLock> CheckpointLock::Acquire(const std::string& path) {
  // The lock is on a file of its own because each write replaces the checkpoint: a lock on the
  // checkpoint itself would stay with the old file after the rename.
  const std::string lock_path = path + ".lock";
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started from this process; one that inherited
    // it would go on holding the lock after this process ended.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kCheckpointMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::string reason = std::generic_category().message(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Fail("open " + lock_path + ": " + reason);
  }
  // Owns the descriptor from here on, so the early return below closes it.
  CheckpointLock lock(fd);
  int locked;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting for the other run to end.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    return Fail(Error::New(
        "checkpoint in use: " + path + " is written by another run (lock " + lock_path + ")",
        &kCheckpointInUse));
  }
  // Runs only with the lock held, and before the caller writes: the pattern would also match a
  // temporary file of this very process.
  RemoveStaleTemps(path);
  return lock;
}

CheckpointLock::~CheckpointLock() {
  // Closing the descriptor releases the lock, and the kernel does the same when the process is
  // killed, so no stale lock remains. The lock file itself is left in place.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace norvale::runstate
