/*
 * Builds Values, compares them deeply, and keeps Object's entries as a sorted vector. The
 * factories put heavy contents behind shared pointers to const, so copying a Value later shares
 * them. Equality descends from Value into arrays and objects and comes back to Value for each
 * element it compares. Object's lookups and edits all go through one binary search, which is
 * correct only while the entries stay sorted with unique keys.
 */
#include "base/value.h"

#include <algorithm>

namespace norvale {

Bytes MakeBytes(std::string data) { return std::make_shared<const std::string>(std::move(data)); }

Value Value::Bool(bool b) {
  Value v;
  // The type assigned here picks the variant alternative, and kind() is that alternative's index,
  // so each factory must assign exactly the type its kind stands for.
  v.rep_ = b;
  return v;
}
Value Value::Number(double d) {
  Value v;
  v.rep_ = d;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.rep_ = i;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.rep_ = std::make_shared<const std::string>(std::move(s));
  return v;
}
Value Value::FromArray(Array a) { return FromArray(std::make_shared<const Array>(std::move(a))); }
// `a` must not be null: the value would still report an array, and AsArray dereferences the
// pointer unchecked.
Value Value::FromArray(std::shared_ptr<const Array> a) {
  Value v;
  v.rep_ = std::move(a);
  return v;
}
Value Value::FromObject(Object o) {
  return FromObject(std::make_shared<const Object>(std::move(o)));
}
Value Value::FromObject(std::shared_ptr<const Object> o) {
  Value v;
  v.rep_ = std::move(o);
  return v;
}
// Wraps the record in a new shared pointer; the file's bytes stay in the buffer that `f.data`
// already shares.
Value Value::File(FileValue f) {
  Value v;
  v.rep_ = std::make_shared<const FileValue>(std::move(f));
  return v;
}
Value Value::Files(FileArray files) {
  Value v;
  v.rep_ = std::make_shared<const FileArray>(std::move(files));
  return v;
}
Value Value::Image(ToolImageOutput image) {
  Value v;
  v.rep_ = std::make_shared<const ToolImageOutput>(std::move(image));
  return v;
}

// Integers beyond 2^53 in magnitude may round when widened to double. Any kind other than the two
// numeric ones makes std::get throw.
double Value::AsNumber() const {
  if (kind() == Kind::kInt) return static_cast<double>(std::get<int64_t>(rep_));
  return std::get<double>(rep_);
}

// The pointer is borrowed: it stays valid only while some Value still shares the string.
const std::string* Value::IfString() const {
  return IsString() ? std::get<StringPtr>(rep_).get() : nullptr;
}
const Array* Value::IfArray() const { return IsArray() ? std::get<ArrayPtr>(rep_).get() : nullptr; }
const Object* Value::IfObject() const {
  return IsObject() ? std::get<ObjectPtr>(rep_).get() : nullptr;
}

namespace {

bool SameBytes(const Bytes& a, const Bytes& b) {
  // The same buffer, or two null ones, needs no walk over the bytes.
  if (a == b) return true;
  // A null buffer reads as empty text, so it equals a buffer of length 0.
  std::string_view av = a ? std::string_view(*a) : std::string_view();
  std::string_view bv = b ? std::string_view(*b) : std::string_view();
  return av == bv;
}

bool SameFile(const FileValue& a, const FileValue& b) {
  return a.name == b.name && a.media_type == b.media_type && SameBytes(a.data, b.data);
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  // Numbers are settled before the kinds are compared, because Number(2) and Int(2) differ in kind
  // yet must be equal.
  if (a.IsNumber() && b.IsNumber()) {
    // Two integers are compared exactly; as doubles, 2^53 and 2^53 + 1 would look the same.
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return a.AsInt() == b.AsInt();
    return a.AsNumber() == b.AsNumber();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kArray:
      return a.AsArray() == b.AsArray();
    case Kind::kObject:
      return a.AsObject() == b.AsObject();
    case Kind::kFile:
      return SameFile(a.AsFile(), b.AsFile());
    case Kind::kFileArray:
      // Passing both end iterators makes arrays of different lengths unequal instead of reading
      // past the shorter one.
      return std::equal(a.AsFiles().begin(), a.AsFiles().end(), b.AsFiles().begin(),
                        b.AsFiles().end(), SameFile);
    case Kind::kImage:
      return a.AsImage().media_type == b.AsImage().media_type &&
             SameBytes(a.AsImage().data, b.AsImage().data);
    case Kind::kNumber:
    case Kind::kInt:
      break;
  }
  return false;
}

Object Object::FromEntries(std::vector<Entry> entries) {
  // Entries already in order with unique keys (as a parser that sorts small
  // objects hands them over) are taken as they are, with no sort and no copy.
  auto out_of_order = [](const Entry& x, const Entry& y) { return !(x.first < y.first); };
  // The predicate also holds for equal neighbours, so a duplicate key leads to the sort and merge
  // below even when the keys never descend.
  if (std::adjacent_find(entries.begin(), entries.end(), out_of_order) == entries.end()) {
    Object o;
    o.entries_ = std::move(entries);
    return o;
  }
  // A stable sort keeps equal keys in input order; the last of each run wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.first < y.first; });
  Object o;
  o.entries_.reserve(entries.size());
  for (Entry& e : entries) {
    // Each later duplicate overwrites the value already kept: b=1, a=2, b=3 sorts to a=2, b=1, b=3
    // and ends as a=2, b=3.
    if (!o.entries_.empty() && o.entries_.back().first == e.first) {
      o.entries_.back().second = std::move(e.second);
    } else {
      o.entries_.push_back(std::move(e));
    }
  }
  return o;
}

namespace {
// Finds the first entry whose key is not less than `key`, or the end. Callers must still check for
// an exact match; on a miss the position is where the key belongs.
auto LowerBound(const std::vector<Object::Entry>& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const Object::Entry& e, std::string_view k) { return e.first < k; });
}
}  // namespace

// The pointer leads into the entry vector, so a later Set or Erase on this object can leave it
// dangling.
const Value* Object::Find(std::string_view key) const {
  auto it = LowerBound(entries_, key);
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

// An absent key and a stored null give the same result; Contains tells them apart.
Value Object::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : Value();
}

void Object::Set(std::string key, Value value) {
  auto it = LowerBound(entries_, key);
  if (it != entries_.end() && it->first == key) {
    // LowerBound returns a const iterator, so the entry is reached by index to be written.
    entries_[it - entries_.begin()].second = std::move(value);
    return;
  }
  // Inserting at the lower bound keeps the order without a new sort, at the cost of shifting the
  // later entries.
  entries_.insert(it, Entry(std::move(key), std::move(value)));
}

bool Object::Erase(std::string_view key) {
  auto it = LowerBound(entries_, key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
    case Value::Kind::kInt:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
    case Value::Kind::kFile:
      return "FileValue";
    case Value::Kind::kFileArray:
      return "file array";
    case Value::Kind::kImage:
      return "ToolImageOutput";
  }
  return "unknown";
}

}  // namespace norvale
