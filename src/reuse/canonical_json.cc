/*
 * Writes a Value as JSON text whose bytes depend only on the value. EncodeCanonical starts with an
 * empty string and hands it to AppendCanonicalJSON, which walks the value recursively and appends
 * as it goes. Strings and object keys alike pass through AppendCanonicalString, which sorts bytes
 * by a lookup table and checks UTF-8 by hand. Only a number that isn't finite makes the walk fail,
 * and that error passes up through each level of recursion.
 */
#include "reuse/canonical_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "exec/snapshot.h"
#include "json/json.h"

namespace norvale::reuse {

namespace {

// What AppendCanonicalString does with each byte: copy it as part of a run,
// escape it, or check the UTF-8 sequence that starts with it.
enum ByteClass : uint8_t { kPlain, kEscape, kNonAscii };

// Built at compile time and indexed by unsigned bytes, so each lookup is in range. 0x7F falls
// through to kPlain and is copied unescaped.
constexpr std::array<uint8_t, 256> kByteClasses = [] {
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
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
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
    default:
      break;
  }
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (2 to 4 bytes), or 0
// for a byte that starts none: overlong forms, surrogates, code points above
// U+10FFFF and sequences cut short are not well-formed.
size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto avail = static_cast<size_t>(end - p);
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. Each branch tests the
  // length before it reads further bytes, so nothing past `end` is touched.
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3])) {
      return 0;
    }
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

Error unsupported(double d) {
  if (std::isnan(d)) return Error::New("json: unsupported value: NaN");
  return Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Plain bytes are gathered and appended in one call. The run may be empty, as when two escapes
    // follow each other.
    const unsigned char* run = p;
    while (p < end && kByteClasses[*p] == kPlain) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (kByteClasses[*p] == kEscape) {
      appendEscape(out, *p++);
      continue;
    }
    const size_t len = sequenceLength(p, end);
    if (len == 0) {
      out += "\\ufffd";
      ++p;
    } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += len;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  out += '"';
}

Result<void> AppendCanonicalJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Value::Kind::kNumber:
      // Tested before anything is appended for this number, since JSON has no form for NaN or the
      // infinities.
      if (!std::isfinite(v.AsNumber())) return Fail(unsupported(v.AsNumber()));
      json::AppendNumber(out, v.AsNumber());
      return {};
    case Value::Kind::kInt: {
      // A 64-bit integer needs at most 20 characters, sign included, so the buffer suffices.
      // to_chars writes no terminator, hence the append up to r.ptr.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return {};
    }
    case Value::Kind::kString:
      AppendCanonicalString(out, v.AsString());
      return {};
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        // Returns at once on failure, leaving the bracket open in `out`; callers must drop the
        // text.
        if (auto r = AppendCanonicalJSON(out, e); !r) return r;
      }
      out += ']';
      return {};
    }
    case Value::Kind::kObject: {
      // Objects are kept sorted by key, the order this text needs.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.AsObject()) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(out, key);
        out += ':';
        if (auto r = AppendCanonicalJSON(out, member); !r) return r;
      }
      out += '}';
      return {};
    }
    case Value::Kind::kFile:
    case Value::Kind::kFileArray:
    case Value::Kind::kImage:
      // The marshalled form must be of another kind than these three, or the recursion would not
      // end. Files and images become objects with a "__type" member and are written by the kObject
      // case.
      return AppendCanonicalJSON(out, exec::marshalAnyValue(v));
  }
  return {};
}

Result<std::string> EncodeCanonical(const Value& v) {
  std::string out;
  if (auto r = AppendCanonicalJSON(out, v); !r) return Fail(std::move(r.error()));
  return out;
}

}  // namespace norvale::reuse
