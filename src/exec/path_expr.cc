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

}  // namespace

Result<Value> Resolve(const ExecutionContext& ctx, std::string_view path) {
  if (path.size() < 2 || !path.starts_with("$.")) {
    return Fail(PathPrefix(path) + "must start with $.");
  }
  std::vector<std::string_view> segments = SplitDots(path.substr(2));
  std::span<const std::string_view> all(segments);

  if (segments.size() == 1) {
    if (std::optional<Value> v = ctx.IterVar(segments[0])) return *std::move(v);
    return Fail(PathPrefix(path) +
                "too short \u2014 expected $.inputs.<field>, $.<node>.output[.<path>], or "
                "$.<iter_var>");
  }

  if (segments[0] == "inputs") {
    if (segments[1].empty()) return Fail(PathPrefix(path) + "$.inputs requires a field name");
    const Value* input = ctx.Inputs().Find(segments[1]);
    if (input == nullptr) {
      return Fail(PathPrefix(path) + "input field " + Quote(segments[1]) + " not found");
    }
    if (segments.size() == 2) return *input;
    return Traverse(*input, all.subspan(2), path);
  }

  if (std::optional<Value> v = ctx.IterVar(segments[0])) {
    return Traverse(*std::move(v), all.subspan(1), path);
  }

  if (segments[1] == "output") {
    std::optional<Value> output = ctx.NodeOutput(segments[0]);
    if (!output) return Value();
    if (segments.size() == 2) return *std::move(output);
    return Traverse(*std::move(output), all.subspan(2), path);
  }

  return Fail(PathPrefix(path) + "node reference must be $.<node>.output[.<path>]");
}

Result<Value> Traverse(Value value, std::span<const std::string_view> keys, std::string_view path) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const Object* obj = value.IfObject();
    if (obj == nullptr) {
      // The keys are the path's last segments: cut them off, each with the
      // dot before it, to name the value that could not be indexed.
      size_t suffix = 0;
      for (size_t j = i; j < keys.size(); ++j) suffix += keys[j].size() + 1;
      std::string_view at = path.substr(0, path.size() - std::min(suffix, path.size()));
      return Fail(PathPrefix(path) + "cannot index into " + std::string(KindName(value)) + " at " +
                  Quote(at));
    }
    const Value* next = obj->Find(keys[i]);
    if (next == nullptr) return Fail(PathPrefix(path) + "key " + Quote(keys[i]) + " not found");
    value = *next;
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
    const Value* value = vars.Find(*name);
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
