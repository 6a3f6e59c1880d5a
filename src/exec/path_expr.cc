#include "exec/path_expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "base/quote.h"
#include "json/json.h"

namespace norvale::exec {
namespace {

std::string PathPrefix(std::string_view path) { return "path " + Quote(path) + ": "; }

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      segments.push_back(s.substr(start));
      return segments;
    }
    segments.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A list index written after a key: its value and its text ("[-1]"), a view
// into the path.
struct Index {
  int64_t value;
  std::string_view text;
};

// A path segment split into its key and the list indices after it:
// "hits[0][-1]" is the key "hits" and the indices 0 and -1. A segment whose
// brackets do not hold whole numbers has no indices: it is a key as written.
struct Segment {
  std::string_view key;
  std::vector<Index> indices;
};

Segment SplitIndices(std::string_view text) {
  Segment out{text, {}};
  std::vector<Index> indices;
  std::string_view rest = text;
  while (rest.ends_with(']')) {
    const size_t open = rest.rfind('[');
    if (open == std::string_view::npos) return out;
    const std::string_view digits = rest.substr(open + 1, rest.size() - open - 2);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return out;
    indices.push_back(Index{value, rest.substr(open)});
    rest = rest.substr(0, open);
  }
  std::reverse(indices.begin(), indices.end());
  return Segment{rest, std::move(indices)};
}

// The element `index` of a list counts from the front, or from the back
// when negative (-1 is the last).
const Value* Element(const Array& list, int64_t index) {
  const auto size = static_cast<int64_t>(list.size());
  if (index < 0) index += size;
  if (index < 0 || index >= size) return nullptr;
  return &list[static_cast<size_t>(index)];
}

// The path up to the end of `part`, a view into it.
std::string_view Through(std::string_view path, std::string_view part) {
  return path.substr(0, static_cast<size_t>(part.data() + part.size() - path.data()));
}

Error CannotIndex(std::string_view path, const Value& value, std::string_view reached) {
  return Error::New(PathPrefix(path) + "cannot index into " + std::string(KindName(value)) +
                    " at " + Quote(reached));
}

// Takes `indices` from `value`, which the path names up to `reached`.
Result<Value> TakeIndices(Value value, std::span<const Index> indices, std::string_view path,
                          std::string_view reached) {
  for (const Index& index : indices) {
    const Array* list = value.IfArray();
    if (list == nullptr) return Fail(CannotIndex(path, value, reached));
    const Value* element = Element(*list, index.value);
    if (element == nullptr) {
      return Fail(PathPrefix(path) + "index " + std::to_string(index.value) +
                  " not found in a list of " + std::to_string(list->size()));
    }
    Value next = *element;
    value = std::move(next);
    reached = Through(path, index.text);
  }
  return value;
}

// Walks `segments` (views into `path`) from `value`, which the path names up
// to `reached`: each an object key, then the list indices written after it.
// A key spelled exactly as the segment, brackets and all, is taken as it is.
Result<Value> Traverse(Value value, std::span<const std::string_view> segments,
                       std::string_view path, std::string_view reached) {
  for (const std::string_view text : segments) {
    const Object* obj = value.IfObject();
    if (obj == nullptr) return Fail(CannotIndex(path, value, reached));
    if (const Value* next = obj->Find(text)) {
      Value taken = *next;
      value = std::move(taken);
      reached = Through(path, text);
      continue;
    }
    const Segment segment = SplitIndices(text);
    const Value* next = obj->Find(segment.key);
    if (next == nullptr) return Fail(PathPrefix(path) + "key " + Quote(segment.key) + " not found");
    Result<Value> taken = TakeIndices(*next, segment.indices, path, Through(path, segment.key));
    if (!taken) return taken;
    value = *std::move(taken);
    reached = Through(path, text);
  }
  return value;
}

// The character classes of the placeholder pattern: RE2's ASCII \s and \w.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsPatternWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches \{\{\s*(\w+)\s*\}\} at `pos`. Since \s and \w share no character
// and neither holds a brace, each repetition must take all it can, so one
// greedy pass decides the match. On success returns the captured name and
// sets `*end` just past the closing braces.
std::optional<std::string_view> MatchPlaceholder(std::string_view s, size_t pos, size_t* end) {
  if (s.compare(pos, 2, "{{") != 0) return std::nullopt;
  size_t i = pos + 2;
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  size_t name_start = i;
  while (i < s.size() && IsPatternWord(s[i])) ++i;
  if (i == name_start) return std::nullopt;
  // List indices may follow the name: {{ hits[0] }}, {{ rows[-1][2] }}.
  while (i < s.size() && s[i] == '[') {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '-') ++j;
    const size_t digits = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == digits || j >= s.size() || s[j] != ']') break;
    i = j + 1;
  }
  size_t name_end = i;
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  if (s.compare(i, 2, "}}") != 0) return std::nullopt;
  *end = i + 2;
  return s.substr(name_start, name_end - name_start);
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation with no precision gives the shortest digits that read back
  // exactly; the largest double needs 309 digits, the smallest 326 places.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, ptr);
}

// Takes the indices of `head`, the segment that named `value`, then walks
// the segments after it.
Result<Value> Walk(Value value, const Segment& head, std::span<const std::string_view> rest,
                   std::string_view path) {
  Result<Value> taken = TakeIndices(std::move(value), head.indices, path, Through(path, head.key));
  if (!taken || rest.empty()) return taken;
  const std::string_view reached =
      head.indices.empty() ? Through(path, head.key) : Through(path, head.indices.back().text);
  return Traverse(*std::move(taken), rest, path, reached);
}

}  // namespace

Result<Value> Resolve(const ExecutionContext& ctx, std::string_view path) {
  if (path.size() < 2 || !path.starts_with("$.")) {
    return Fail(PathPrefix(path) + "must start with $.");
  }
  std::vector<std::string_view> segments = SplitDots(path.substr(2));
  std::span<const std::string_view> all(segments);
  const Segment head = SplitIndices(segments[0]);

  if (segments.size() == 1) {
    if (std::optional<Value> v = ctx.IterVar(head.key)) {
      return TakeIndices(*std::move(v), head.indices, path, Through(path, head.key));
    }
    return Fail(PathPrefix(path) +
                "too short \u2014 expected $.inputs.<field>, $.<node>.output[.<path>], or "
                "$.<iter_var>");
  }

  if (segments[0] == "inputs") {
    if (segments[1].empty()) return Fail(PathPrefix(path) + "$.inputs requires a field name");
    Segment field{segments[1], {}};
    const Value* input = ctx.Inputs().Find(field.key);
    if (input == nullptr) {
      field = SplitIndices(segments[1]);
      input = ctx.Inputs().Find(field.key);
    }
    if (input == nullptr) {
      return Fail(PathPrefix(path) + "input field " + Quote(field.key) + " not found");
    }
    return Walk(*input, field, all.subspan(2), path);
  }

  if (std::optional<Value> v = ctx.IterVar(head.key)) {
    return Walk(*std::move(v), head, all.subspan(1), path);
  }

  const Segment output = SplitIndices(segments[1]);
  if (output.key == "output") {
    std::optional<Value> value = ctx.NodeOutput(segments[0]);
    if (!value) return Value();
    return Walk(*std::move(value), output, all.subspan(2), path);
  }

  return Fail(PathPrefix(path) + "node reference must be $.<node>.output[.<path>]");
}

const Value* Lookup(const Object& vars, std::string_view name) {
  if (const Value* exact = vars.Find(name)) return exact;
  const Segment segment = SplitIndices(name);
  const Value* value = segment.indices.empty() ? nullptr : vars.Find(segment.key);
  for (size_t i = 0; value != nullptr && i < segment.indices.size(); ++i) {
    const Array* list = value->IfArray();
    value = list == nullptr ? nullptr : Element(*list, segment.indices[i].value);
  }
  return value;
}

Result<std::string> Render(std::string_view tmpl, const Object& vars) {
  std::string out;
  size_t copied = 0;  // tmpl[0, copied) is already in `out`
  size_t pos = tmpl.find("{{");
  while (pos != std::string_view::npos) {
    size_t end = 0;
    std::optional<std::string_view> name = MatchPlaceholder(tmpl, pos, &end);
    if (!name) {
      pos = tmpl.find("{{", pos + 1);
      continue;
    }
    const Value* value = Lookup(vars, *name);
    if (value == nullptr) {
      return Fail("template placeholder {{ " + std::string(*name) +
                  " }} has no corresponding input");
    }
    Result<std::string> text = ValueToString(*value);
    if (!text) {
      return FailWrap("template placeholder {{ " + std::string(*name) + " }}",
                      std::move(text.error()));
    }
    if (out.empty()) out.reserve(tmpl.size() + text->size());
    out.append(tmpl.substr(copied, pos - copied));
    out.append(*text);
    copied = end;
    pos = tmpl.find("{{", end);
  }
  if (copied == 0) return std::string(tmpl);
  out.append(tmpl.substr(copied));
  return out;
}

Result<std::string> ValueToString(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return std::string();
    case Value::Kind::kString:
      return value.AsString();
    case Value::Kind::kBool:
      return std::string(value.AsBool() ? "true" : "false");
    case Value::Kind::kInt:
      return std::to_string(value.AsInt());
    case Value::Kind::kNumber:
      return FormatDouble(value.AsNumber());
    case Value::Kind::kFile:
      return value.AsFile().name;
    case Value::Kind::kArray:
    case Value::Kind::kObject:
    case Value::Kind::kFileArray:
    case Value::Kind::kImage:
      break;
  }
  Result<std::string> json = json::Encode(value);
  if (!json) {
    return FailWrap("cannot marshal value of type " + std::string(KindName(value)) + " to string",
                    std::move(json.error()));
  }
  return json;
}

}  // namespace norvale::exec
