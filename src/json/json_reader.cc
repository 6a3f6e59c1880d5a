// Reading JSON documents into Value with simdjson.
//
// The DOM parser validates and builds in one pass with the best SIMD kernel
// of the machine. It refuses integers beyond 64 bits, which must still read
// as doubles, and reads `-0` as the integer 0, which loses its sign: those
// documents go through a slower On-Demand walk that reads every number as a
// double. Both paths stop at kMaxDepth, so deep nesting is an error and
// never a stack overflow.
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/error_position.h"
#include "json/json.h"
#include "json/space.h"

namespace norvale::json {

namespace {

namespace dom = simdjson::dom;
namespace ondemand = simdjson::ondemand;

Error ErrorFrom(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return Error::New("invalid JSON: empty input");
    case simdjson::UTF8_ERROR:
      return Error::New("invalid JSON: the input is not valid UTF-8");
    case simdjson::DEPTH_ERROR:
      return Error::New("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) +
                        " levels");
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return Error::New("invalid JSON: malformed number or number out of range");
    case simdjson::STRING_ERROR:
      return Error::New("invalid JSON: bad escape sequence in a string");
    case simdjson::UNESCAPED_CHARS:
      return Error::New("invalid JSON: unescaped control character in a string");
    case simdjson::UNCLOSED_STRING:
      return Error::New("invalid JSON: unterminated string");
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return Error::New("invalid JSON: unknown literal (expected true, false or null)");
    case simdjson::TRAILING_CONTENT:
      return Error::New("invalid JSON: unexpected text after the value");
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::INCORRECT_TYPE:
      return Error::New(
          "invalid JSON: malformed structure (missing or extra commas, colons, brackets or "
          "braces)");
    case simdjson::CAPACITY:
      return Error::New("invalid JSON: document too large");
    default:
      break;
  }
  std::string text = simdjson::error_message(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  while (!text.empty() && text.back() == '.') text.pop_back();
  return Error::New("invalid JSON: " + text);
}

// ErrorFrom's message for `text`, with the place where the text goes wrong
// when a scan can tell.
Error ErrorIn(simdjson::error_code code, std::string_view text) {
  Error err = ErrorFrom(code);
  std::optional<size_t> offset = code == simdjson::UTF8_ERROR
                                     ? detail::InvalidUtf8Offset(text)
                                     : detail::SyntaxErrorOffset(text, kMaxDepth);
  if (!offset) return err;
  return Error::New(err.Message() + detail::PositionText(text, *offset));
}

// Whether the text holds the integer `-0` (outside a string or not: a false
// alarm only costs the slower path).
bool HasNegativeZeroInteger(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    if (at + 2 == text.size()) return true;
    char next = text[at + 2];
    bool continues = (next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E';
    if (!continues) return true;
  }
  return false;
}

// Puts the members of a small object in key order, keeping duplicates in
// file order, so that Object::FromEntries needs no sort (and no buffer) of
// its own. Larger objects are left to FromEntries.
void SortSmall(std::vector<Object::Entry>& entries) {
  constexpr size_t kSmall = 32;
  if (entries.size() > kSmall) return;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i].first < entries[i - 1].first)) continue;
    Object::Entry moving = std::move(entries[i]);
    size_t j = i;
    for (; j > 0 && moving.first < entries[j - 1].first; --j) {
      entries[j] = std::move(entries[j - 1]);
    }
    entries[j] = std::move(moving);
  }
}

Object ToObject(std::vector<Object::Entry> entries) {
  SortSmall(entries);
  return Object::FromEntries(std::move(entries));
}

Value FromDom(dom::element e);

Object ObjectFromDom(dom::object in) {
  std::vector<Object::Entry> entries;
  entries.reserve(in.size());
  for (dom::key_value_pair member : in) {
    entries.emplace_back(std::string(member.key), FromDom(member.value));
  }
  return ToObject(std::move(entries));
}

Value FromDom(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      dom::array in = e.get_array().value_unsafe();
      Array out;
      out.reserve(in.size());
      for (dom::element child : in) out.push_back(FromDom(child));
      return Value::FromArray(std::move(out));
    }
    case dom::element_type::OBJECT:
      return Value::FromObject(ObjectFromDom(e.get_object().value_unsafe()));
    case dom::element_type::INT64:
      return Value::Number(static_cast<double>(e.get_int64().value_unsafe()));
    case dom::element_type::UINT64:
      return Value::Number(static_cast<double>(e.get_uint64().value_unsafe()));
    case dom::element_type::DOUBLE:
      return Value::Number(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return Value::String(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Value::Bool(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      break;
  }
  return Value();
}

// The On-Demand walk visits every value, so every part of the document is
// checked as the DOM parser would check it. `depth` is the nesting level of
// the container holding the value (the root container is at level 1).
simdjson::error_code WalkValue(ondemand::value v, size_t depth, Value& out);

simdjson::error_code WalkObject(ondemand::object obj, size_t depth, Value& out) {
  std::vector<Object::Entry> entries;
  for (auto member : obj) {
    ondemand::field field;
    if (auto err = std::move(member).get(field)) return err;
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return err;
    Value child;
    if (auto err = WalkValue(field.value(), depth, child)) return err;
    entries.emplace_back(std::string(key), std::move(child));
  }
  out = Value::FromObject(ToObject(std::move(entries)));
  return simdjson::SUCCESS;
}

simdjson::error_code WalkArray(ondemand::array arr, size_t depth, Value& out) {
  Array elements;
  for (auto element : arr) {
    ondemand::value v;
    if (auto err = std::move(element).get(v)) return err;
    Value child;
    if (auto err = WalkValue(v, depth, child)) return err;
    elements.push_back(std::move(child));
  }
  out = Value::FromArray(std::move(elements));
  return simdjson::SUCCESS;
}

std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && detail::IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The DOM parser for a document of `size` bytes inside `outer` containers
// (0 for a whole document). Buffers sized for a document stay with the
// thread for the next one: most documents (replies, tool answers, inputs,
// the values of a large file read in outline) are small and many, and
// fresh buffers cost a page fault for every 4 KiB they touch. A document
// above kKeptCapacity gets `own`, freed after use.
simdjson::error_code DomParser(size_t size, size_t outer, std::optional<dom::parser>& own,
                               dom::parser*& parser) {
  constexpr size_t kKeptCapacity = size_t{16} << 20;
  thread_local dom::parser kept;
  parser = size > kKeptCapacity ? &own.emplace() : &kept;
  // The DOM parser counts the document as a level of its own.
  const size_t depth = kMaxDepth + 1 - outer;
  if (parser->capacity() < size || parser->max_depth() != depth) {
    return parser->allocate(std::max(size, parser->capacity()), depth);
  }
  return simdjson::SUCCESS;
}

// Reads a lone number token with the DOM parser.
bool DomNumber(std::string_view token, double& out) {
  std::optional<dom::parser> own;
  dom::parser* parser;
  if (DomParser(token.size(), 0, own, parser)) return false;
  dom::element e;
  if (parser->parse(token.data(), token.size()).get(e)) return false;
  switch (e.type()) {
    case dom::element_type::INT64:
      out = static_cast<double>(e.get_int64().value_unsafe());
      return true;
    case dom::element_type::UINT64:
      out = static_cast<double>(e.get_uint64().value_unsafe());
      return true;
    case dom::element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      return true;
    default:
      return false;
  }
}

// Scalars read the same from a value and from a scalar document.
// The typed getters report a malformed literal as INCORRECT_TYPE; the DOM
// parser's codes give the clearer message.
template <class Source>
simdjson::error_code WalkScalar(Source& src, ondemand::json_type type, Value& out) {
  switch (type) {
    case ondemand::json_type::number: {
      double d;
      if (auto err = src.get_double().get(d)) {
        if (err != simdjson::NUMBER_ERROR) return err;
        // On-Demand refuses some numbers the DOM parser reads, such as an
        // exponent beyond 64 bits that underflows to 0: the token read on
        // its own by the DOM parser keeps both paths to one rule.
        // A document gives the token as a result, a value as is.
        simdjson::simdjson_result<std::string_view> raw = src.raw_json_token();
        std::string_view token;
        if (std::move(raw).get(token)) return err;
        if (!DomNumber(TrimEnd(token), d)) return err;
      }
      out = Value::Number(d);
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::string: {
      std::string_view s;
      if (auto err = src.get_string().get(s)) return err;
      out = Value::String(std::string(s));
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::boolean: {
      bool b;
      if (auto err = src.get_bool().get(b)) {
        return err == simdjson::INCORRECT_TYPE ? simdjson::T_ATOM_ERROR : err;
      }
      out = Value::Bool(b);
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::null: {
      bool is_null;
      if (auto err = src.is_null().get(is_null)) {
        return err == simdjson::INCORRECT_TYPE ? simdjson::N_ATOM_ERROR : err;
      }
      if (!is_null) return simdjson::N_ATOM_ERROR;
      out = Value();
      return simdjson::SUCCESS;
    }
    default:
      break;
  }
  return simdjson::TAPE_ERROR;
}

simdjson::error_code WalkValue(ondemand::value v, size_t depth, Value& out) {
  ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  bool container = type == ondemand::json_type::object || type == ondemand::json_type::array;
  // Checked before the container is entered: simdjson itself must never see
  // a level beyond the depth it was given.
  if (container && depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
  if (type == ondemand::json_type::object) {
    ondemand::object obj;
    if (auto err = v.get_object().get(obj)) return err;
    return WalkObject(obj, depth + 1, out);
  }
  if (type == ondemand::json_type::array) {
    ondemand::array arr;
    if (auto err = v.get_array().get(arr)) return err;
    return WalkArray(arr, depth + 1, out);
  }
  return WalkScalar(v, type, out);
}

// `outer`: the number of containers around the text when it is a value cut
// out of a larger document, which count toward the depth limit.
Result<Value> ParseOnDemand(std::string_view text, size_t outer = 0) {
  simdjson::padded_string padded(text);
  ondemand::parser parser;
  // On-Demand counts the document and the values inside the deepest
  // container as levels of their own.
  if (auto err = parser.allocate(padded.size(), kMaxDepth + 2)) return Fail(ErrorIn(err, text));
  ondemand::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return Fail(ErrorIn(err, text));
  ondemand::json_type type;
  if (auto err = doc.type().get(type)) return Fail(ErrorIn(err, text));
  Value out;
  simdjson::error_code err = simdjson::SUCCESS;
  if (type == ondemand::json_type::object) {
    ondemand::object obj;
    err = doc.get_object().get(obj);
    if (!err) err = WalkObject(obj, outer + 1, out);
  } else if (type == ondemand::json_type::array) {
    ondemand::array arr;
    err = doc.get_array().get(arr);
    if (!err) err = WalkArray(arr, outer + 1, out);
  } else {
    err = WalkScalar(doc, type, out);
  }
  if (err) return Fail(ErrorIn(err, text));
  // Past the last token there is no location left to report.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return Fail(ErrorIn(simdjson::TRAILING_CONTENT, text));
  }
  return out;
}

// Parses `text` and converts the root with `from_dom` (the fast path) or
// `from_value` (after the On-Demand walk), both returning Result<T>.
template <class T, class FromDom, class FromValue>
Result<T> ParseWith(std::string_view text, FromDom from_dom, FromValue from_value) {
  if (!HasNegativeZeroInteger(text)) {
    std::optional<dom::parser> own;
    dom::parser* parser;
    if (auto err = DomParser(text.size(), 0, own, parser)) return Fail(ErrorIn(err, text));
    dom::element root;
    auto err = parser->parse(text.data(), text.size()).get(root);
    if (!err) return from_dom(root);
    if (err != simdjson::NUMBER_ERROR) return Fail(ErrorIn(err, text));
  }
  Result<Value> v = ParseOnDemand(text);
  if (!v) return Fail(std::move(v.error()));
  return from_value(std::move(*v));
}

static_assert(kPadding >= simdjson::SIMDJSON_PADDING);

// Whether `text`, followed by kPadding readable bytes, is a valid JSON value
// inside `outer` containers; checked where it stands, without a copy.
bool ValidInPlace(std::string_view text, size_t outer) {
  std::optional<dom::parser> own;
  dom::parser* parser;
  if (DomParser(text.size(), outer, own, parser)) return false;
  dom::element root;
  const auto err = parser->parse(text.data(), text.size(), false).get(root);
  // Integers beyond 64 bits are valid JSON that only the On-Demand walk reads.
  return !err || (err == simdjson::NUMBER_ERROR && ParseOnDemand(text, outer));
}

Node::Kind KindOf(ondemand::json_type type) {
  switch (type) {
    case ondemand::json_type::object:
      return Node::Kind::kObject;
    case ondemand::json_type::array:
      return Node::Kind::kArray;
    case ondemand::json_type::string:
      return Node::Kind::kString;
    case ondemand::json_type::number:
      return Node::Kind::kNumber;
    case ondemand::json_type::boolean:
      return Node::Kind::kBool;
    case ondemand::json_type::null:
      break;
  }
  return Node::Kind::kNull;
}

// Builds an outline with the On-Demand iterator: it walks only the split
// levels and steps over everything below by counting brackets. Each value
// it steps over is then checked on its own, so that together the split
// levels and the values cover the whole text. Any failure is only a flag:
// the caller gives Parse's message for the whole text.
class Outliner {
 public:
  Outliner(ondemand::document& doc, std::string_view text) : doc_(doc), text_(text) {}

  // Splits `obj`, a container at nesting level `depth` (the root is at 1)
  // that opens at `open`, and `levels` - 1 levels below it.
  bool Members(ondemand::object obj, const char* open, size_t depth, int levels, Outline& out) {
    // The iterator does not stop at every misplaced separator between the
    // members it walks, so the text between them is checked here: nothing
    // but white space around one comma, and one closing brace at the end.
    const char* last = open + 1;
    for (auto member : obj) {
      ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field)) return false;
      const char* quote = field.key().raw() - 1;
      if (!Separated(last, quote, out.members.empty() ? '\0' : ',') ||
          field.unescaped_key().get(key)) {
        return false;
      }
      Outline child;
      if (!Value(field.value(), depth, levels - 1, child)) return false;
      last = child.raw.data() + child.raw.size();
      out.members.emplace_back(std::string(key), std::move(child));
    }
    return Separated(last, Position(), '}');
  }

 private:
  // The position just past the last value read: the next token, or the end
  // of the text.
  const char* Position() {
    const char* at;
    if (doc_.current_location().get(at)) return text_.data() + text_.size();
    return at;
  }

  // Whether [from, to) is white space around one `separator` ('\0': none).
  static bool Separated(const char* from, const char* to, char separator) {
    while (from < to && detail::IsSpace(*from)) ++from;
    if (separator != '\0') {
      if (from == to || *from != separator) return false;
      ++from;
    }
    while (from < to && detail::IsSpace(*from)) ++from;
    return from == to;
  }

  // Reads a value held by a container at level `depth`.
  bool Value(ondemand::value v, size_t depth, int levels, Outline& out) {
    ondemand::json_type type;
    if (v.type().get(type)) return false;
    const bool container =
        type == ondemand::json_type::object || type == ondemand::json_type::array;
    if (container && depth >= kMaxDepth) return false;
    const std::string_view token = v.raw_json_token();
    out.kind = KindOf(type);
    const char* start = token.data();
    if (type == ondemand::json_type::object) {
      ondemand::object obj;
      if (v.get_object().get(obj)) return false;
      if (levels > 0) {
        if (!Members(obj, start, depth + 1, levels, out)) return false;
        out.raw = TrimEnd(std::string_view(start, static_cast<size_t>(Position() - start)));
        return true;
      }
      if (obj.raw_json().get(out.raw)) return false;
    } else if (type == ondemand::json_type::array) {
      ondemand::array arr;
      if (v.get_array().get(arr) || arr.raw_json().get(out.raw)) return false;
    } else {
      out.raw = token;
    }
    out.raw = TrimEnd(out.raw);
    return ValidInPlace(out.raw, depth);
  }

  ondemand::document& doc_;
  std::string_view text_;
};

Error NotAnObject(const Value& v) {
  return Error::New("cannot decode " + std::string(KindName(v)) + " as object");
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  return ParseWith<Value>(
      text, [](dom::element root) -> Result<Value> { return FromDom(root); },
      [](Value v) -> Result<Value> { return v; });
}

Result<void> CheckDocument(std::string_view text) {
  Result<bool> ok = ParseWith<bool>(
      text, [](dom::element) -> Result<bool> { return true; },
      [](const Value&) -> Result<bool> { return true; });
  if (!ok) return Fail(std::move(ok.error()));
  return {};
}

namespace {

Picked PickFrom(dom::element e) {
  Picked p;
  p.found = true;
  switch (e.type()) {
    case dom::element_type::ARRAY:
      p.kind = Node::Kind::kArray;
      p.size = e.get_array().value_unsafe().size();
      break;
    case dom::element_type::OBJECT:
      p.kind = Node::Kind::kObject;
      p.size = e.get_object().value_unsafe().size();
      break;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      p.kind = Node::Kind::kNumber;
      p.number = FromDom(e).AsNumber();
      break;
    case dom::element_type::STRING:
      p.kind = Node::Kind::kString;
      p.string = e.get_string().value_unsafe();
      break;
    case dom::element_type::BOOL:
      p.kind = Node::Kind::kBool;
      p.boolean = e.get_bool().value_unsafe();
      break;
    case dom::element_type::NULL_VALUE:
      break;
  }
  return p;
}

// The member `key` of an object, the last one where the key repeats.
std::optional<dom::element> LastMember(dom::object obj, std::string_view key) {
  std::optional<dom::element> found;
  for (dom::key_value_pair member : obj) {
    if (member.key == key) found = member.value;
  }
  return found;
}

std::optional<dom::element> ElementAt(dom::array arr, std::string_view index) {
  size_t i = 0;
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
  if (ec != std::errc() || end != index.data() + index.size() || index.empty()) return std::nullopt;
  dom::element e;
  if (arr.at(i).get(e)) return std::nullopt;
  return e;
}

Picked PickPath(dom::element root, std::string_view path) {
  std::optional<dom::element> at = root;
  while (at && !path.empty()) {
    size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (at->type() == dom::element_type::OBJECT) {
      at = LastMember(at->get_object().value_unsafe(), step);
    } else if (at->type() == dom::element_type::ARRAY) {
      at = ElementAt(at->get_array().value_unsafe(), step);
    } else {
      at.reset();
    }
  }
  return at ? PickFrom(*at) : Picked{};
}

}  // namespace

bool Pick(std::string_view text, std::span<const std::string_view> paths, std::span<Picked> out) {
  constexpr size_t kMaxPickBytes = size_t{1} << 20;
  if (text.size() > kMaxPickBytes || paths.size() > out.size() || HasNegativeZeroInteger(text)) {
    return false;
  }
  std::optional<dom::parser> own;
  dom::parser* parser;
  if (DomParser(text.size(), 0, own, parser)) return false;
  dom::element root;
  if (parser->parse(text.data(), text.size()).get(root)) return false;
  for (size_t i = 0; i < paths.size(); ++i) out[i] = PickPath(root, paths[i]);
  return true;
}

Outline::Outline() = default;
Outline::~Outline() = default;
Outline::Outline(const Outline&) = default;
Outline::Outline(Outline&&) noexcept = default;
Outline& Outline::operator=(const Outline&) = default;
Outline& Outline::operator=(Outline&&) noexcept = default;

Result<Outline> ParseOutline(std::string_view text, int levels) {
  auto failure = [text]() -> Error {
    Result<Value> whole = Parse(text);
    return whole ? ErrorFrom(simdjson::TAPE_ERROR) : std::move(whole.error());
  };
  ondemand::parser parser;
  ondemand::document doc;
  ondemand::json_type type;
  if (parser.allocate(text.size(), kMaxDepth + 2) ||
      parser.iterate(text.data(), text.size(), text.size() + kPadding).get(doc) ||
      doc.type().get(type)) {
    return Fail(failure());
  }
  Outline root;
  root.kind = KindOf(type);
  size_t start = 0;
  while (start < text.size() && detail::IsSpace(text[start])) ++start;
  root.raw = TrimEnd(text.substr(start));
  if (type != ondemand::json_type::object || levels < 1) {
    if (!ValidInPlace(text, 0)) return Fail(failure());
    return root;
  }
  ondemand::object obj;
  Outliner outliner(doc, text);
  if (doc.get_object().get(obj) || !outliner.Members(obj, text.data() + start, 1, levels, root)) {
    return Fail(failure());
  }
  // Past the last token there is no location left to report.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return Fail(failure());
  return root;
}

Result<Object> ParseObject(std::string_view text, bool* was_null) {
  if (was_null) *was_null = false;
  auto from_value = [was_null](Value v) -> Result<Object> {
    if (v.IsNull()) {
      if (was_null) *was_null = true;
      return Object();
    }
    if (!v.IsObject()) return Fail(NotAnObject(v));
    return v.AsObject();
  };
  return ParseWith<Object>(
      text,
      [&](dom::element root) -> Result<Object> {
        if (root.is_object()) return ObjectFromDom(root.get_object().value_unsafe());
        return from_value(FromDom(root));
      },
      from_value);
}

}  // namespace norvale::json
