// Value: the dynamic value of inputs, node outputs and settings. An immutable,
// cheaply copied handle: heavy kinds sit behind shared_ptr<const ...>, so a
// copy is a reference-count bump and a stored value is never changed. To
// "change" one, build a new value; the children stay shared.
// Thread-safe for concurrent readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvale {

class Value;
class Object;
using Array = std::vector<Value>;

// A shared, immutable byte buffer: a 100 MB file is read once and never copied.
using Bytes = std::shared_ptr<const std::string>;
Bytes MakeBytes(std::string data);

// A file loaded as an input: its base name, its bytes and its media type.
struct FileValue {
  std::string name;
  Bytes data;
  std::string media_type;
  size_t size() const { return data ? data->size() : 0; }
};
using FileArray = std::vector<FileValue>;

// An image returned by a tool.
struct ToolImageOutput {
  Bytes data;
  std::string media_type;
  size_t size() const { return data ? data->size() : 0; }
};

class Value {
 public:
  // kInt exists only for the engine's own summaries (sizes, counts); every
  // JSON number reads as kNumber.
  enum class Kind {
    kNull,
    kBool,
    kNumber,
    kInt,
    kString,
    kArray,
    kObject,
    kFile,
    kFileArray,
    kImage
  };

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  // Copies before it lets go of what it held, so that a value can take one
  // of its own elements (`v = v.AsArray()[0]`) without reading freed memory.
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  Value(std::nullptr_t) {}

  static Value Bool(bool b);
  static Value Number(double d);
  static Value Int(int64_t i);
  static Value String(std::string s);
  static Value FromArray(Array a);
  static Value FromArray(std::shared_ptr<const Array> a);
  static Value FromObject(Object o);
  static Value FromObject(std::shared_ptr<const Object> o);
  static Value File(FileValue f);
  static Value Files(FileArray files);
  static Value Image(ToolImageOutput image);

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber || kind() == Kind::kInt; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsFile() const { return kind() == Kind::kFile; }
  bool IsFileArray() const { return kind() == Kind::kFileArray; }
  bool IsImage() const { return kind() == Kind::kImage; }

  // Accessors. REQUIRES: the value is of that kind (AsNumber: kNumber or kInt).
  bool AsBool() const { return std::get<bool>(rep_); }
  double AsNumber() const;
  int64_t AsInt() const { return std::get<int64_t>(rep_); }
  const std::string& AsString() const { return *std::get<StringPtr>(rep_); }
  const Array& AsArray() const { return *std::get<ArrayPtr>(rep_); }
  const Object& AsObject() const { return *std::get<ObjectPtr>(rep_); }
  const FileValue& AsFile() const { return *std::get<FilePtr>(rep_); }
  const FileArray& AsFiles() const { return *std::get<FileArrayPtr>(rep_); }
  const ToolImageOutput& AsImage() const { return *std::get<ImagePtr>(rep_); }

  // The same, or nullptr when the value is of another kind.
  const std::string* IfString() const;
  const Array* IfArray() const;
  const Object* IfObject() const;

  // Deep equality; kNumber and kInt compare by numeric value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using StringPtr = std::shared_ptr<const std::string>;
  using ArrayPtr = std::shared_ptr<const Array>;
  using ObjectPtr = std::shared_ptr<const Object>;
  using FilePtr = std::shared_ptr<const FileValue>;
  using FileArrayPtr = std::shared_ptr<const FileArray>;
  using ImagePtr = std::shared_ptr<const ToolImageOutput>;
  // The alternatives follow the order of Kind.
  std::variant<std::monostate, bool, double, int64_t, StringPtr, ArrayPtr, ObjectPtr, FilePtr,
               FileArrayPtr, ImagePtr>
      rep_;
};

// A string-keyed map of values, kept sorted by key in ascending byte order
// (the order every writer emits). A flat vector: objects are small and read
// far more often than built.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using ConstIterator = std::vector<Entry>::const_iterator;

  Object() = default;
  // From entries in any order; of two entries with the same key the later wins.
  static Object FromEntries(std::vector<Entry> entries);

  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The value under `key`, or null when absent.
  Value Get(std::string_view key) const;
  // Inserts or replaces.
  void Set(std::string key, Value value);
  // Returns whether the key was present.
  bool Erase(std::string_view key);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  ConstIterator begin() const { return entries_.begin(); }
  ConstIterator end() const { return entries_.end(); }

  friend bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by key, keys unique
};

// The kind name that messages print for %T: null, boolean, number, string,
// array, object, FileValue, file array, ToolImageOutput.
std::string_view KindName(const Value& v);

}  // namespace norvale
