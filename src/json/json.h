// JSON for the whole program: reading documents into Value, reading files
// whose values must keep their exact source text (the bundle), and the one
// writer every output goes through.
//
// Reading: every number is a double; of duplicate keys the later wins;
// invalid UTF-8, bad syntax, numbers out of double range and nesting deeper
// than kMaxDepth fail the whole document with one clear message.
//
// Writing: object keys in ascending byte order (Value objects are kept
// sorted), records in the order their fields are written; <, >, & as
// \u003c \u003e \u0026; U+2028 and U+2029 escaped; each byte of invalid UTF-8
// as \ufffd; \n \t \r \b \f or \u00XX for other controls; bytes as padded
// Base64; doubles in the shortest form that reads back exactly, positional
// from 1e-6 up to 1e21 and in exponent form outside (1e-7, 1e+21).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace norvale::json {

inline constexpr size_t kMaxDepth = 1024;

// ---- Reading into Value ----

// Parses one JSON document. FileValue and other in-memory kinds never come
// out of JSON. Errors read "invalid JSON: <what is wrong>", for example
// "invalid JSON: empty input", and add " at line L, column C" (from 1;
// columns count characters) where a scan of the grammar finds the place:
// "invalid JSON: unterminated string at line 3, column 12". A number out
// of range has no place. Thread-safe: each thread keeps its parser's
// buffers (for documents up to 16 MiB) for its next document.
Result<Value> Parse(std::string_view text);

// Whether Parse accepts `text`, failing with Parse's error when it does not,
// without building the value.
Result<void> CheckDocument(std::string_view text);

// Parses a document that must be an object (or null, which gives an empty
// object and `*was_null` = true when given). Another kind fails with
// "cannot decode <kind> as object".
Result<Object> ParseObject(std::string_view text, bool* was_null = nullptr);

// ---- Reading with source text kept ----

// A parsed JSON value that remembers the exact text it was read from (white
// space around it trimmed), for the bundle files whose settings are kept as
// written. Objects keep their members in file order, duplicates included.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // Defined where Node is complete: a vector of pairs holding the type
  // being defined cannot have its members instantiated inside the class.
  Node();
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;

  Kind kind = Kind::kNull;
  std::string_view raw;  // points into the text given to ParseTree
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;

  // The member a record field named `key` reads: the last member whose key
  // equals `key`, else the last whose key equals it regardless of ASCII
  // letter case; nullptr when none. REQUIRES: kind == kObject.
  const Node* Field(std::string_view key) const;
};

// "string", "number", ... for messages.
std::string_view KindName(Node::Kind kind);

// Parses `text` into a Node tree. The tree's `raw` views point into `text`,
// which must outlive it.
Result<Node> ParseTree(std::string_view text);

// Converts a tree (or part of one) to a Value.
Value ToValue(const Node& node);

// Reads the object member `key` of a small record file (an inputs or seed
// file) with the record rules: an exact key first, else one that differs
// only in letter case; nullopt when absent or null. Fails when the text is
// not JSON, is not an object, or the member is not an object:
// "field \"inputs\": cannot decode array as object".
Result<std::optional<Object>> ReadObjectField(std::string_view text, std::string_view key);

// ---- Reading a few values of a small document ----

// What a path names in a document read by Pick.
struct Picked {
  bool found = false;
  Node::Kind kind = Node::Kind::kNull;
  std::string_view string;  // kString, unescaped
  double number = 0;        // kNumber, as Parse reads it
  bool boolean = false;     // kBool
  size_t size = 0;          // kArray: its elements; kObject: its members, duplicates included
};

// Reads the values at `paths` of a small document without building its
// Value: for documents read by the thousand, such as the events of a
// model's stream, of which a handful of values are wanted. A path joins
// member names and array indices with dots ("choices.0.delta.content"); ""
// is the root. Of duplicate members the last counts, as in Parse.
//
// Returns false whenever Parse must be asked instead: the text is not a
// document Parse accepts, needs Parse's slower reader, or is over 1 MiB;
// `out` is then unspecified. Otherwise out[i] describes paths[i]. The
// strings point into the calling thread's parser and hold until that
// thread reads its next document.
bool Pick(std::string_view text, std::span<const std::string_view> paths, std::span<Picked> out);

// ---- Reading large documents in outline ----

// Bytes that must be readable past the end of a text given to ParseOutline:
// it reads ahead of the last byte instead of copying the text. A ReadFile
// result read with this much spare qualifies.
inline constexpr size_t kPadding = 64;

// A document split into members only down to a chosen level; every value
// below stays as its text, checked but not converted. A large file whose
// parts are needed one at a time is read this way without building a
// Value of the whole.
struct Outline {
  Outline();  // special members defined out of line, as Node's are
  ~Outline();
  Outline(const Outline&);
  Outline(Outline&&) noexcept;
  Outline& operator=(const Outline&);
  Outline& operator=(Outline&&) noexcept;

  Node::Kind kind = Node::Kind::kNull;
  std::string_view raw;  // the value's text, white space around it trimmed
  // When kind == kObject and the level was split: the members in text
  // order, duplicates included.
  std::vector<std::pair<std::string, Outline>> members;
};

// Splits the objects of `text` into members down to `levels` levels (1:
// the root's members). Checks the whole text as Parse does, depth limit
// included, and fails with Parse's message for the whole text. The
// outline's views point into `text`, which must outlive it and be followed
// by kPadding readable bytes.
Result<Outline> ParseOutline(std::string_view text, int levels);

// Typed field decoding for records, with the reading rules of every file:
// an absent key or JSON null leaves `out` unchanged; a value of another kind
// fails with "field %q: cannot decode <kind> as <wanted>".
// REQUIRES: obj.kind == kObject.
Result<void> DecodeString(const Node& obj, std::string_view key, std::string& out);
Result<void> DecodeBool(const Node& obj, std::string_view key, bool& out);
// A JSON integer that fits in 64 bits; a fraction or exponent form fails.
Result<void> DecodeInt(const Node& obj, std::string_view key, int64_t& out);
Result<void> DecodeStringArray(const Node& obj, std::string_view key,
                               std::vector<std::string>& out);
// The exact text of the value (also `null`); an absent key leaves `out` empty.
void DecodeRaw(const Node& obj, std::string_view key, std::string& out);

// ---- Writing ----

// Builds one JSON text. Records write their fields in declared order;
// Values come out with sorted keys. Compact, or indented by two blanks.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Number(double d);  // NaN and infinities make the writer fail
  void Int(int64_t i);
  void Bool(bool b);
  void Null();
  void Bytes(std::string_view data);  // as a Base64 string
  void Write(const Value& v);
  // Text that is already JSON (for example an output encoded once and reused,
  // or a value kept as written in a bundle file). It is written like every
  // other value: without its insignificant white space (laid out afresh when
  // indented), with <, >, & and U+2028/U+2029 in its strings escaped.
  // REQUIRES: `json` is valid JSON.
  void Raw(std::string_view json);

  // False after an unencodable number.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  bool indent_;
  std::string out_;
  std::string error_;
  // Per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// The whole value as JSON. Fails only on a NaN or infinite number.
Result<std::string> Encode(const Value& v, bool indent = false);

// Appends `s` as a quoted JSON string with the escapes above.
void AppendString(std::string& out, std::string_view s);
// Appends a finite double in the form described above.
void AppendNumber(std::string& out, double d);

}  // namespace norvale::json
