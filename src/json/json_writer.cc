// The one JSON writer of the program: string escaping, number forms, the
// compact and indented layouts, and Value encoding.
//
// Strings are the bulk of most outputs, so AppendString copies runs of
// plain ASCII whole and looks at single bytes only where something must be
// escaped or checked as UTF-8.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "json/json.h"

namespace norvale::json {

namespace {

// What AppendString does with each byte: copy it, escape it, or check a
// UTF-8 sequence starting at it.
enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kNonAscii;
    } else {
      classes[c] = kPlain;
    }
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();
constexpr char kHex[] = "0123456789abcdef";
// Each byte that is not part of valid UTF-8 becomes U+FFFD, written escaped so
// that the text stays valid whatever the input held.
constexpr std::string_view kReplacement = "\\ufffd";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (2 to 4 bytes), or 0:
// overlong forms, surrogates and code points above U+10FFFF are not
// well-formed, and neither is a sequence cut short.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && IsContinuation(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !IsContinuation(p[1]) || !IsContinuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !IsContinuation(p[1]) || !IsContinuation(p[2]) || !IsContinuation(p[3])) {
      return 0;
    }
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// U+2028 and U+2029 are valid in JSON but end a line in JavaScript.
bool IsLineSeparator(const unsigned char* p, size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Handles the non-ASCII byte at `p`; returns the number of bytes consumed.
size_t AppendNonAscii(std::string& out, const unsigned char* p, const unsigned char* end) {
  size_t len = SequenceLength(p, end);
  if (len == 0) {
    out += kReplacement;
    return 1;
  }
  if (IsLineSeparator(p, len)) {
    out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
  } else {
    out.append(reinterpret_cast<const char*>(p), len);
  }
  return len;
}

void Newline(std::string& out, size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

const char* Unsupported(double d) {
  if (std::isnan(d)) return "json: unsupported value: NaN";
  return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

// Writes a Value straight into the output. Containers write their own
// separators, which keeps the per-element work of a large Value small.
class ValueWriter {
 public:
  ValueWriter(std::string& out, std::string& error, bool indent)
      : out_(out), error_(error), indent_(indent) {}

  void Value(const Value& v, size_t depth) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out_ += "null";
        return;
      case Value::Kind::kBool:
        out_ += v.AsBool() ? "true" : "false";
        return;
      case Value::Kind::kNumber:
        Number(v.AsNumber());
        return;
      case Value::Kind::kInt: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
        out_.append(buf, r.ptr);
        return;
      }
      case Value::Kind::kString:
        AppendString(out_, v.AsString());
        return;
      case Value::Kind::kArray:
        Array(v.AsArray(), depth);
        return;
      case Value::Kind::kObject:
        Object(v.AsObject(), depth);
        return;
      case Value::Kind::kFile:
        File(v.AsFile(), depth);
        return;
      case Value::Kind::kFileArray: {
        const FileArray& files = v.AsFiles();
        if (files.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        for (size_t i = 0; i < files.size(); ++i) {
          Separate(i, depth + 1);
          File(files[i], depth + 1);
        }
        Close(']', depth);
        return;
      }
      case Value::Kind::kImage: {
        const ToolImageOutput& image = v.AsImage();
        out_ += '{';
        Separate(0, depth + 1);
        Key("Data");
        Bytes(image.data);
        Separate(1, depth + 1);
        Key("MediaType");
        AppendString(out_, image.media_type);
        Close('}', depth);
        return;
      }
    }
  }

 private:
  // The nodes of a large Value lie wherever the allocator put them, so a
  // walk would wait on memory at almost every node. Asking early for the
  // node a few elements ahead hides most of that wait.
  static constexpr ptrdiff_t kAhead = 4;
  static void Prefetch(const class Value& v) {
    if (const std::string* s = v.IfString()) {
      __builtin_prefetch(s);
    } else if (const ::norvale::Array* a = v.IfArray()) {
      __builtin_prefetch(a);
    } else if (const class Object* o = v.IfObject()) {
      __builtin_prefetch(o);
    }
  }

  void Number(double d) {
    if (!std::isfinite(d)) {
      if (error_.empty()) error_ = Unsupported(d);
      out_ += "null";
      return;
    }
    AppendNumber(out_, d);
  }

  void Array(const Array& elements, size_t depth) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i + kAhead < elements.size()) Prefetch(elements[i + kAhead]);
      Separate(i, depth + 1);
      Value(elements[i], depth + 1);
    }
    Close(']', depth);
  }

  void Object(const Object& obj, size_t depth) {
    if (obj.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    size_t i = 0;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const auto& [k, v] = *it;
      if (obj.end() - it > kAhead) Prefetch(it[kAhead].second);
      Separate(i++, depth + 1);
      Key(k);
      Value(v, depth + 1);
    }
    Close('}', depth);
  }

  void File(const FileValue& f, size_t depth) {
    out_ += '{';
    Separate(0, depth + 1);
    Key("Name");
    AppendString(out_, f.name);
    Separate(1, depth + 1);
    Key("Data");
    Bytes(f.data);
    Separate(2, depth + 1);
    Key("MediaType");
    AppendString(out_, f.media_type);
    Close('}', depth);
  }

  void Bytes(const Bytes& data) {
    out_ += '"';
    if (data) AppendBase64(out_, *data);
    out_ += '"';
  }

  // Before element `i` of a container whose elements sit at `depth`.
  void Separate(size_t i, size_t depth) {
    if (i > 0) out_ += ',';
    if (indent_) Newline(out_, depth);
  }

  void Key(std::string_view k) {
    AppendString(out_, k);
    out_ += indent_ ? ": " : ":";
  }

  // Closes a non-empty container that sits at `depth`.
  void Close(char c, size_t depth) {
    if (indent_) Newline(out_, depth);
    out_ += c;
  }

  std::string& out_;
  std::string& error_;
  bool indent_;
};

// An estimate of the encoded size of `v`, meant to be on the high side, so
// the output can be reserved once: growing a large string step by step
// copies it again and touches fresh memory at every step. Structure, keys
// and Base64 are counted exactly; strings get room for a few escapes and
// numbers their widest form. A long array is judged by its first elements,
// since walking a large tree twice costs more than the reserve saves.
size_t EncodedSize(const Value& v, bool indent, size_t depth) {
  constexpr size_t kSampled = 32;
  auto text = [](size_t n) { return n + 2 + n / 16; };
  auto base64 = [](const Bytes& b) { return (b ? (b->size() + 2) / 3 * 4 : 0) + 2; };
  // Separator, newline and indentation before an element at `depth`.
  size_t element = 1 + (indent ? 1 + 2 * (depth + 1) : 0);
  size_t size = 0;
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return 5;
    case Value::Kind::kNumber:
    case Value::Kind::kInt:
      return 24;
    case Value::Kind::kString:
      return text(v.AsString().size());
    case Value::Kind::kArray: {
      const Array& elements = v.AsArray();
      size_t sampled = std::min(elements.size(), kSampled);
      for (size_t i = 0; i < sampled; ++i) {
        size += element + EncodedSize(elements[i], indent, depth + 1);
      }
      // The rest like the sampled ones, with a quarter more for safety.
      if (sampled < elements.size()) size = size / sampled * elements.size() / 4 * 5;
      return size + 2 + (indent ? 1 + 2 * depth : 0);
    }
    case Value::Kind::kObject:
      size = 2 + (indent ? 1 + 2 * depth : 0);
      for (const auto& [k, e] : v.AsObject()) {
        size += element + text(k.size()) + 2 + EncodedSize(e, indent, depth + 1);
      }
      return size;
    case Value::Kind::kFile: {
      const FileValue& f = v.AsFile();
      return 64 + 8 * element + text(f.name.size()) + base64(f.data) + text(f.media_type.size());
    }
    case Value::Kind::kFileArray:
      size = 2 + (indent ? 1 + 2 * depth : 0);
      for (const FileValue& f : v.AsFiles()) {
        size += element + 64 + 8 * element + text(f.name.size()) + base64(f.data) +
                text(f.media_type.size());
      }
      return size;
    case Value::Kind::kImage: {
      const ToolImageOutput& image = v.AsImage();
      return 64 + 8 * element + base64(image.data) + text(image.media_type.size());
    }
  }
  return 0;
}

// Bytes inside a string of JSON text that need a closer look: its end, an
// escape sequence, the characters every output escapes, and the lead byte
// of U+2028 and U+2029.
constexpr std::array<bool, 256> MakeRawStringStops() {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '\\', '<', '>', '&', '\xE2'}) stops[c] = true;
  return stops;
}

constexpr std::array<bool, 256> kRawStringStops = MakeRawStringStops();

// Copies the JSON string whose opening quote is at `p`, escaping what every
// output escapes; returns the position after its closing quote.
const unsigned char* CopyRawString(std::string& out, const unsigned char* p,
                                   const unsigned char* end) {
  auto append = [&out](const unsigned char* from, const unsigned char* to) {
    out.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
  };
  const unsigned char* run = p++;
  while (true) {
    while (p < end && !kRawStringStops[*p]) ++p;
    if (p == end) break;
    if (*p == '"') {
      append(run, ++p);
      return p;
    }
    if (*p == '\\') {  // an escape sequence stays as written
      p += std::min<ptrdiff_t>(2, end - p);
      continue;
    }
    if (*p == 0xE2) {
      if (end - p < 3 || !IsLineSeparator(p, 3)) {
        ++p;
        continue;
      }
      append(run, p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      append(run, p);
      AppendEscape(out, *p++);
    }
    run = p;
  }
  append(run, p);
  return p;
}

// Copies valid JSON text without its insignificant white space, escaping
// <, >, & and U+2028/U+2029 in strings like every other output, and lays it
// out at `depth` when `indent` is set.
void AppendNormalized(std::string& out, std::string_view json, bool indent, size_t depth) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* end = p + json.size();
  auto next_significant = [&](const unsigned char* q) {
    while (q < end && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
    return q;
  };
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++p;
        break;
      case '"':
        p = CopyRawString(out, p, end);
        break;
      case '{':
      case '[': {
        const unsigned char* next = next_significant(p + 1);
        out += static_cast<char>(c);
        if (next < end && (*next == '}' || *next == ']')) {
          out += static_cast<char>(*next);
          p = next + 1;
          break;
        }
        ++depth;
        if (indent) Newline(out, depth);
        ++p;
        break;
      }
      case '}':
      case ']':
        --depth;
        if (indent) Newline(out, depth);
        out += static_cast<char>(c);
        ++p;
        break;
      case ',':
        out += ',';
        if (indent) Newline(out, depth);
        ++p;
        break;
      case ':':
        out += indent ? ": " : ":";
        ++p;
        break;
      default: {
        const unsigned char* run = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ',' &&
               *p != '}' && *p != ']') {
          ++p;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        break;
      }
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kByteClasses[*p] == kPlain) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (kByteClasses[*p] == kEscape) {
      AppendEscape(out, *p++);
    } else {
      p += AppendNonAscii(out, p, end);
    }
  }
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  char buf[32];
  double abs = std::fabs(d);
  // Integers below 2^53 print their digits, which is also the shortest form.
  if (abs < 9007199254740992.0 && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  // The shortest digits that read back exactly, as d.ddde±XX. (to_chars in
  // fixed form may print every digit of a large number, not the shortest.)
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e_at = sci.find('e');
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Drop the exponent's padding zero: 1e-07 becomes 1e-7.
    if (sci.size() - e_at == 4 && sci[e_at + 2] == '0') {
      out.append(sci.substr(0, e_at + 2));
      out += sci.back();
    } else {
      out.append(sci);
    }
    return;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string_view mantissa = sci.substr(0, e_at);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (n <= static_cast<size_t>(exp) + 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_element_.push_back(false);
}

void Writer::EndObject() {
  bool had_element = has_element_.back();
  has_element_.pop_back();
  if (indent_ && had_element) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_element_.push_back(false);
}

void Writer::EndArray() {
  bool had_element = has_element_.back();
  has_element_.pop_back();
  if (indent_ && had_element) Newline();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Number(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    if (error_.empty()) error_ = Unsupported(d);
    out_ += "null";
    return;
  }
  AppendNumber(out_, d);
}

void Writer::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bytes(std::string_view data) {
  BeforeValue();
  out_ += '"';
  AppendBase64(out_, data);
  out_ += '"';
}

void Writer::Write(const Value& v) {
  BeforeValue();
  out_.reserve(out_.size() + EncodedSize(v, indent_, has_element_.size()));
  ValueWriter(out_, error_, indent_).Value(v, has_element_.size());
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.reserve(out_.size() + json.size() + json.size() / 16);
  AppendNormalized(out_, json, indent_, has_element_.size());
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_ += ',';
  has_element_.back() = true;
  if (indent_) Newline();
}

void Writer::Newline() { ::norvale::json::Newline(out_, has_element_.size()); }

Result<std::string> Encode(const Value& v, bool indent) {
  Writer w(indent);
  w.Write(v);
  if (!w.Ok()) return Fail(w.Error());
  return w.Take();
}

}  // namespace norvale::json
