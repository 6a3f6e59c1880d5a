// Reading JSON into a Node tree that keeps the source text of every value,
// and the typed field decoding the bundle records use.
//
// The text is first checked by the same parser as Parse, so the tree builder
// below only ever walks valid JSON: it needs no error handling of its own,
// and the depth of its recursion is bounded by kMaxDepth.
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "json/json.h"
#include "json/space.h"

namespace norvale::json {

namespace {

// Expects a hex digit and doesn't check: whatever is neither 0-9 nor a-f is taken as A-F. The
// check made before the tree is built guarantees this.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Puts the high bits in the lead byte and six bits in each byte after it: U+00E9 gives 0xC0 | 3 =
// C3 and 0x80 | 0x29 = A9. Surrogates aren't filtered here; String replaces them before the call.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks text that is known to be valid JSON.
class TreeBuilder {
 public:
  // Keeps pointers into the text and copies nothing, so the text must outlive the builder.
  explicit TreeBuilder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads one value and leaves p_ just past it, calling itself for members and elements. The space
  // before the value is skipped before `start` is taken and the space after it isn't consumed, so
  // raw has none at either end. Reading *p_ without a look at end_ relies on the text being valid.
  Node Value() {
    SkipSpace();
    Node node;
    const char* start = p_;
    switch (*p_) {
      case '{':
        node.kind = Node::Kind::kObject;
        ++p_;
        while (true) {
          SkipSpace();
          if (*p_ == '}') break;
          if (*p_ == ',') {
            ++p_;
            // String expects p_ on the opening quote. The array loop below needs no such skip
            // after its comma, because Value skips space itself.
            SkipSpace();
          }
          std::string key = String();
          SkipSpace();
          ++p_;  // the colon
          // std::move only casts; the key is moved from when the pair is built, after the nested
          // Value has returned. Duplicate keys are all kept, in the order of the text.
          node.members.emplace_back(std::move(key), Value());
          SkipSpace();
        }
        ++p_;
        break;
      case '[':
        node.kind = Node::Kind::kArray;
        ++p_;
        while (true) {
          SkipSpace();
          if (*p_ == ']') break;
          if (*p_ == ',') ++p_;
          node.elements.push_back(Value());
        }
        ++p_;
        break;
      case '"':
        node.kind = Node::Kind::kString;
        node.string = String();
        break;
      case 't':
        node.kind = Node::Kind::kBool;
        node.boolean = true;
        p_ += 4;
        break;
      case 'f':
        node.kind = Node::Kind::kBool;
        p_ += 5;
        break;
      case 'n':
        // The kind isn't set here: null relies on a new Node starting out as kNull.
        p_ += 4;
        break;
      default:
        node.kind = Node::Kind::kNumber;
        node.number = Number();
        break;
    }
    node.raw = std::string_view(start, static_cast<size_t>(p_ - start));
    return node;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && detail::IsSpace(*p_)) ++p_;
  }

  double Number() {
    const char* start = p_;
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                         *p_ == 'e' || *p_ == 'E')) {
      ++p_;
    }
    // from_chars leaves d alone when the number is out of range, so one too small for a double,
    // like 1e-400, keeps this 0. Numbers that are too large don't pass the check before the tree
    // is built.
    double d = 0;
    std::from_chars(start, p_, d);
    return d;
  }

  uint32_t Hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<uint32_t>(HexDigit(*p_++));
    return v;
  }

  // Reads a quoted string at p_ and returns its unescaped text.
  std::string String() {
    ++p_;
    std::string out;
    while (*p_ != '"') {
      const char* run = p_;
      while (*p_ != '"' && *p_ != '\\') ++p_;
      // Copies the whole stretch up to the next escape or the closing quote at once, not character
      // by character.
      out.append(run, p_);
      if (*p_ == '"') break;
      ++p_;  // the backslash
      char c = *p_++;
      switch (c) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* low_at = p_;
            p_ += 2;
            uint32_t low = Hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape was no low surrogate, so step back and let the loop read it as a
              // character of its own.
              p_ = low_at;
            }
          }
          // A surrogate left unpaired has no UTF-8 form.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          AppendUtf8(out, cp);
          break;
        }
        default:  // '"', '\\' and '/' stand for themselves
          out += c;
          break;
      }
    }
    ++p_;
    return out;
  }

  // The next unread character, shared by all the methods: each one starts here and leaves it just
  // past what it read.
  const char* p_;
  // Needed where a value can be the last thing in the text: a root number has no character after
  // it to stop the scan.
  const char* end_;
};

Error CannotDecode(std::string_view key, std::string_view what, std::string_view wanted) {
  return Error::New("field " + Quote(key) + ": cannot decode " + std::string(what) + " as " +
                    std::string(wanted));
}

// The member under `key` unless it is absent or null.
const Node* PresentField(const Node& obj, std::string_view key) {
  const Node* field = obj.Field(key);
  if (!field || field->kind == Node::Kind::kNull) return nullptr;
  return field;
}

}  // namespace

Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

// Searches from the back, so the last exact match wins; failing that, the last member whose key
// matches under EqualFold. With "Name", "name" and "NAME" in that order, "name" finds the second
// and "nAME" the third. Returns null if nothing matches; the pointer is into this node's own
// members.
const Node* Node::Field(std::string_view key) const {
  const Node* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
    if (!folded && EqualFold(it->first, key)) folded = &it->second;
  }
  return folded;
}

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "boolean";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "unknown";
}

Result<Node> ParseTree(std::string_view text) {
  // Has to come first: TreeBuilder reads without checking and could run past the end of text that
  // isn't valid.
  if (Result<void> checked = CheckDocument(text); !checked) return Fail(std::move(checked.error()));
  return TreeBuilder(text).Value();
}

// Gives nullopt when the document is null or the field is absent or null, and an error when either
// is of another kind, so a caller can tell nothing there from something wrong there.
Result<std::optional<Object>> ReadObjectField(std::string_view text, std::string_view key) {
  Result<Node> root = ParseTree(text);
  if (!root) return Fail(std::move(root.error()));
  if (root->kind == Node::Kind::kNull) return std::nullopt;
  if (root->kind != Node::Kind::kObject) {
    return Fail("cannot decode " + std::string(KindName(root->kind)) + " as object");
  }
  const Node* field = root->Field(key);
  if (field == nullptr || field->kind == Node::Kind::kNull) return std::nullopt;
  if (field->kind != Node::Kind::kObject) {
    return Fail("field " + Quote(key) + ": cannot decode " + std::string(KindName(field->kind)) +
                " as object");
  }
  return ToValue(*field).AsObject();
}

// Builds a separate Value by recursion, without the raw text. Duplicate members are passed on in
// order and left to Object::FromEntries to settle.
Value ToValue(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      break;
    case Node::Kind::kBool:
      return Value::Bool(node.boolean);
    case Node::Kind::kNumber:
      return Value::Number(node.number);
    case Node::Kind::kString:
      return Value::String(node.string);
    case Node::Kind::kArray: {
      Array elements;
      elements.reserve(node.elements.size());
      for (const Node& e : node.elements) elements.push_back(ToValue(e));
      return Value::FromArray(std::move(elements));
    }
    case Node::Kind::kObject: {
      std::vector<Object::Entry> entries;
      entries.reserve(node.members.size());
      for (const auto& [key, member] : node.members) entries.emplace_back(key, ToValue(member));
      return Value::FromObject(Object::FromEntries(std::move(entries)));
    }
  }
  return Value();
}

// An absent or null field is a success that leaves `out` as it was, so a default set by the caller
// stands. On an error `out` isn't touched either.
Result<void> DecodeString(const Node& obj, std::string_view key, std::string& out) {
  const Node* field = PresentField(obj, key);
  if (!field) return {};
  if (field->kind != Node::Kind::kString) {
    return Fail(CannotDecode(key, KindName(field->kind), "string"));
  }
  out = field->string;
  return {};
}

Result<void> DecodeBool(const Node& obj, std::string_view key, bool& out) {
  const Node* field = PresentField(obj, key);
  if (!field) return {};
  if (field->kind != Node::Kind::kBool) {
    return Fail(CannotDecode(key, KindName(field->kind), "boolean"));
  }
  out = field->boolean;
  return {};
}

// Reads the source text and not node.number, because a double can't hold every 64-bit integer:
// 9007199254740993 would come back as 9007199254740992. 1.0 and 1e3 are refused even though their
// values are whole.
Result<void> DecodeInt(const Node& obj, std::string_view key, int64_t& out) {
  const Node* field = PresentField(obj, key);
  if (!field) return {};
  if (field->kind != Node::Kind::kNumber) {
    return Fail(CannotDecode(key, KindName(field->kind), "integer"));
  }
  // from_chars stops at a fraction or exponent and reports a number beyond
  // 64 bits, so the value counts only when it took the whole text.
  std::string_view raw = field->raw;
  int64_t i = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail(CannotDecode(key, "number " + std::string(raw), "integer"));
  }
  out = i;
  return {};
}

Result<void> DecodeStringArray(const Node& obj, std::string_view key,
                               std::vector<std::string>& out) {
  const Node* field = PresentField(obj, key);
  if (!field) return {};
  if (field->kind != Node::Kind::kArray) {
    return Fail(CannotDecode(key, KindName(field->kind), "array"));
  }
  // Collected aside so that an element of the wrong kind leaves `out` as it was and not half
  // filled.
  std::vector<std::string> strings;
  strings.reserve(field->elements.size());
  for (const Node& e : field->elements) {
    if (e.kind != Node::Kind::kString && e.kind != Node::Kind::kNull) {
      return Fail(CannotDecode(key, KindName(e.kind), "string"));
    }
    // A null element passes the check and adds its string, which the builder never filled in:
    // ["a", null] gives "a" and an empty string.
    strings.push_back(e.string);
  }
  out = std::move(strings);
  return {};
}

// Uses Field and not PresentField, so an explicit null is copied as the text null; only an absent
// field leaves `out` alone. Any kind is accepted, so there is no error to return.
void DecodeRaw(const Node& obj, std::string_view key, std::string& out) {
  if (const Node* field = obj.Field(key)) out.assign(field->raw);
}

}  // namespace norvale::json
