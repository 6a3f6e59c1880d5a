// Parsing and checking through valijson, and the wording of its findings.
// valijson reports each failed keyword with the path of the value it failed
// at, plus one summary line per enclosing property, item or combinator;
// Explainer turns the former into "<path>: <what>", with the value shown and,
// where the schema at that path says it plainly, what was wanted, and keeps a
// summary only when nothing more precise lies under it.
#include "schema/schema.h"

#include <fmt/core.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validation_visitor.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "json/json.h"
#include "schema/value_adapter.h"

namespace norvale::schema {

// Patterns compiled once, by their text, as valijson looks them up.
using Regexes = std::unordered_map<std::string, std::regex>;

struct Schema::Parsed {
  Value doc;
  valijson::Schema schema;
  Regexes regexes;
  bool checks_formats = false;  // a date, time or date-time format appears
};

namespace {

// ---- References ----

// One step of a reference's JSON pointer, unescaped: %XX as in a URI
// fragment, then ~1 and ~0.
std::string PointerToken(std::string_view raw) {
  const std::string decoded = PercentDecode(raw);
  std::string token;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '~' && i + 1 < decoded.size() &&
        (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
      token += decoded[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      token += decoded[i];
    }
  }
  return token;
}

// The value a local reference ("#/$defs/name") points at in `root`.
const Value* Resolve(const Value& root, std::string_view ref) {
  if (!ref.starts_with('#')) return nullptr;
  ref.remove_prefix(1);
  const Value* at = &root;
  while (!ref.empty()) {
    if (ref.front() != '/') return nullptr;
    ref.remove_prefix(1);
    const size_t slash = ref.find('/');
    std::string token(ref.substr(0, slash));
    ref = slash == std::string_view::npos ? std::string_view() : ref.substr(slash);
    token = PointerToken(token);
    if (const Object* obj = at->IfObject()) {
      at = obj->Find(token);
    } else if (const Array* list = at->IfArray()) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      at = ec == std::errc() && end == token.data() + token.size() && index < list->size()
               ? &(*list)[index]
               : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// ---- Vetting a schema before valijson parses it ----

// Keywords that only describe: always accepted, never checked.
constexpr std::string_view kAnnotations[] = {
    "$schema",  "$id",      "id",       "title",     "description",      "default",
    "examples", "$comment", "readOnly", "writeOnly", "contentMediaType", "contentEncoding",
};
// Keywords whose value is one schema ("items" may also be a list of them).
constexpr std::string_view kSchemaKeywords[] = {
    "items",
    "additionalItems",
    "additionalProperties",
    "contains",
    "propertyNames",
    "if",
    "then",
    "else",
    "not",
};
// Keywords whose value maps names to schemas.
constexpr std::string_view kSchemaMapKeywords[] = {
    "properties", "patternProperties", "definitions", "$defs", "dependencies",
};
// Keywords whose value is a list of schemas.
constexpr std::string_view kSchemaListKeywords[] = {"allOf", "anyOf", "oneOf"};
// The other keywords the checker applies.
constexpr std::string_view kValueKeywords[] = {
    "$ref",
    "type",
    "enum",
    "const",
    "multipleOf",
    "maximum",
    "exclusiveMaximum",
    "minimum",
    "exclusiveMinimum",
    "maxLength",
    "minLength",
    "pattern",
    "maxItems",
    "minItems",
    "uniqueItems",
    "maxProperties",
    "minProperties",
    "required",
    "format",
};
// The formats the checker knows; others would pass unchecked.
constexpr std::string_view kCheckedFormats[] = {"date", "time", "date-time"};

bool OneOf(std::span<const std::string_view> words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// `pattern` compiled for a search whose depth of recursion does not grow
// with the text: the standard library's backtracking matcher recurses once
// per character and overflows the stack on a text of some ten thousand.
// Only a pattern with a back-reference needs the backtracking matcher.
Result<std::regex> CompilePattern(const std::string& pattern, const std::string& where) {
  try {
    try {
      return std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error& e) {
      if (e.code() != std::regex_constants::error_complexity) throw;
      return std::regex(pattern);
    }
  } catch (const std::regex_error& e) {
    return Fail(fmt::format("{}: pattern {} is not a regular expression: {}", where, Quote(pattern),
                            e.what()));
  }
}

// A reference must point inside the schema, at something, and not through
// other references back to itself: valijson would look for it elsewhere, or
// follow the loop until the stack runs out.
Result<void> CheckRef(const Value& root, const std::string& ref, const std::string& where) {
  if (ref != "#" && !ref.starts_with("#/")) {
    return Fail(
        fmt::format("{}: $ref {}: only references inside the schema (\"#/...\") are "
                    "supported",
                    where, Quote(ref)));
  }
  std::set<const Value*> seen;
  std::string next = ref;
  for (;;) {
    const Value* target = Resolve(root, next);
    if (target == nullptr) {
      return Fail(fmt::format("{}: $ref {} points at nothing", where, Quote(next)));
    }
    if (!seen.insert(target).second) {
      return Fail(fmt::format("{}: $ref {} leads back to itself", where, Quote(ref)));
    }
    const Object* obj = target->IfObject();
    const Value* further = obj != nullptr ? obj->Find("$ref") : nullptr;
    if (further == nullptr || !further->IsString()) return {};
    next = further->AsString();
    if (next != "#" && !next.starts_with("#/")) return {};
  }
}

// Walks the schema at `where` ("$.properties.a") of the document `root`:
// every schema in it must be an object or a boolean and every list or map
// of schemas of its shape (valijson reads an empty object as an empty
// list), its patterns must compile (into `regexes`), its references be
// sound and, with known_keywords_only, every keyword must be one the
// checker applies. Other values of the wrong shape are left to valijson.
Result<void> Vet(const Value& root, const Value& schema, const std::string& where,
                 bool known_keywords_only, Regexes& regexes) {
  if (schema.IsBool()) return {};
  const Object* obj = schema.IfObject();
  if (obj == nullptr) {
    return Fail(
        fmt::format("{}: want a schema (an object or a boolean), got {}", where, KindName(schema)));
  }
  auto vet = [&](const Value& sub, const std::string& at) {
    return Vet(root, sub, at, known_keywords_only, regexes);
  };
  for (const auto& [key, value] : *obj) {
    const std::string at = where + "." + key;
    if (OneOf(kAnnotations, key)) continue;
    if (key == "items" && value.IsArray()) {
      const Array& list = value.AsArray();
      for (size_t i = 0; i < list.size(); ++i) {
        if (Result<void> r = vet(list[i], fmt::format("{}[{}]", at, i)); !r) return r;
      }
    } else if (OneOf(kSchemaKeywords, key)) {
      if (Result<void> r = vet(value, at); !r) return r;
    } else if (OneOf(kSchemaMapKeywords, key)) {
      const Object* members = value.IfObject();
      if (members == nullptr) return Fail(at + ": want an object");
      for (const auto& [name, sub] : *members) {
        if (key == "patternProperties") {
          if (Result<std::regex> r = CompilePattern(name, at); !r)
            return Fail(std::move(r.error()));
        }
        // A dependency may also be a list of keys.
        if (key == "dependencies" && sub.IsArray()) continue;
        if (Result<void> r = vet(sub, at + "." + name); !r) return r;
      }
    } else if (OneOf(kSchemaListKeywords, key)) {
      const Array* list = value.IfArray();
      if (list == nullptr || list->empty()) return Fail(at + ": want a non-empty array of schemas");
      for (size_t i = 0; i < list->size(); ++i) {
        if (Result<void> r = vet((*list)[i], fmt::format("{}[{}]", at, i)); !r) return r;
      }
    } else if (OneOf(kValueKeywords, key)) {
      if (key == "$ref" && value.IsString()) {
        if (Result<void> r = CheckRef(root, value.AsString(), where); !r) return r;
      }
      if (key == "pattern" && value.IsString() && !regexes.contains(value.AsString())) {
        Result<std::regex> compiled = CompilePattern(value.AsString(), where);
        if (!compiled) return Fail(std::move(compiled.error()));
        regexes.emplace(value.AsString(), *std::move(compiled));
      }
      if (key == "format" && known_keywords_only && value.IsString() &&
          !OneOf(kCheckedFormats, value.AsString())) {
        return Fail(fmt::format("{}: format {} is not checked", where, Quote(value.AsString())));
      }
    } else if (known_keywords_only) {
      return Fail(fmt::format("{}: unsupported keyword {}", where, key));
    }
  }
  return {};
}

// A library's sentence as our messages read: lower-case start (unless the
// first word is an acronym), no final full stop.
std::string AsMessage(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// ---- Where a finding is ----

// One step from a value to a member: a key of an object or an index of an
// array.
struct Step {
  bool is_index = false;
  size_t index = 0;
  std::string key;

  friend bool operator==(const Step&, const Step&) = default;
};

struct Location {
  std::vector<Step> steps;
  const Value* value = nullptr;  // what lies there; null when nothing does
};

bool IsIdentifier(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  return std::ranges::all_of(
      key, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string PathText(const std::vector<Step>& steps) {
  std::string path = "$";
  for (const Step& s : steps) {
    if (s.is_index) {
      path += fmt::format("[{}]", s.index);
    } else if (IsIdentifier(s.key)) {
      path += "." + s.key;
    } else {
      path += "[" + Quote(s.key) + "]";
    }
  }
  return path;
}

// The member of `loc` that `name` names: a key of an object, an index of an
// array.
Location Member(const Location& loc, const std::string& name) {
  Location out{.steps = loc.steps, .value = nullptr};
  if (const Array* list = loc.value != nullptr ? loc.value->IfArray() : nullptr) {
    size_t index = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (ec == std::errc() && end == name.data() + name.size()) {
      out.steps.push_back(Step{.is_index = true, .index = index, .key = {}});
      if (index < list->size()) out.value = &(*list)[index];
      return out;
    }
  }
  out.steps.push_back(Step{.is_index = false, .index = 0, .key = name});
  if (const Object* obj = loc.value != nullptr ? loc.value->IfObject() : nullptr) {
    out.value = obj->Find(name);
  }
  return out;
}

// valijson's context ("<root>", "[key]", "[0]", ...) resolved against `doc`.
Location Locate(const Value& doc, const std::vector<std::string>& context) {
  Location loc{.steps = {}, .value = &doc};
  for (size_t i = 1; i < context.size(); ++i) {
    const std::string& part = context[i];
    loc = Member(loc, part.size() >= 2 ? part.substr(1, part.size() - 2) : part);
  }
  return loc;
}

bool Under(const std::vector<Step>& path, const std::vector<Step>& base) {
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

// ---- What the schema says at a path ----

// More schemas than this at one path are not worth looking through.
constexpr size_t kMaxSchemasAt = 512;

// `schemas` with every schema they reach without moving: references and
// the branches of allOf, anyOf, oneOf and if/then/else.
void Expand(const Value& root, std::vector<const Value*>& schemas) {
  std::set<const Value*> seen(schemas.begin(), schemas.end());
  auto add = [&](const Value* s) {
    if (s != nullptr && schemas.size() < kMaxSchemasAt && seen.insert(s).second) {
      schemas.push_back(s);
    }
  };
  for (size_t i = 0; i < schemas.size(); ++i) {
    const Object* obj = schemas[i]->IfObject();
    if (obj == nullptr) continue;
    if (const Value* ref = obj->Find("$ref"); ref != nullptr && ref->IsString()) {
      add(Resolve(root, ref->AsString()));
    }
    for (std::string_view key : kSchemaListKeywords) {
      if (const Value* list = obj->Find(key); list != nullptr && list->IsArray()) {
        for (const Value& s : list->AsArray()) add(&s);
      }
    }
    add(obj->Find("then"));
    add(obj->Find("else"));
    if (const Value* deps = obj->Find("dependencies"); deps != nullptr && deps->IsObject()) {
      for (const auto& [key, dep] : deps->AsObject()) {
        if (!dep.IsArray()) add(&dep);
      }
    }
  }
}

// The schemas an object's member `key` meets in `obj`: the one
// "properties" names and those of every matching "patternProperties";
// "additionalProperties" when there are none.
void MemberSchemas(const Object& obj, const std::string& key, std::vector<const Value*>& out) {
  const size_t before = out.size();
  if (const Value* props = obj.Find("properties"); props != nullptr && props->IsObject()) {
    if (const Value* named = props->AsObject().Find(key)) out.push_back(named);
  }
  if (const Value* patterns = obj.Find("patternProperties");
      patterns != nullptr && patterns->IsObject()) {
    for (const auto& [pattern, sub] : patterns->AsObject()) {
      // Vet refused a pattern that does not compile when the schema was parsed.
      Result<std::regex> compiled = CompilePattern(pattern, "");
      if (compiled && std::regex_search(key, *compiled)) out.push_back(&sub);
    }
  }
  if (out.size() == before) {
    if (const Value* extra = obj.Find("additionalProperties")) out.push_back(extra);
  }
}

// The schemas that may apply to the value at `steps`.
std::vector<const Value*> SchemasAt(const Value& root, const std::vector<Step>& steps) {
  std::vector<const Value*> schemas = {&root};
  Expand(root, schemas);
  for (const Step& step : steps) {
    std::vector<const Value*> next;
    for (const Value* s : schemas) {
      const Object* obj = s->IfObject();
      if (obj == nullptr) continue;
      if (step.is_index) {
        const Value* items = obj->Find("items");
        if (items != nullptr && items->IsArray()) {
          const Array& list = items->AsArray();
          next.push_back(step.index < list.size() ? &list[step.index]
                                                  : obj->Find("additionalItems"));
        } else {
          next.push_back(items);
        }
      } else {
        MemberSchemas(*obj, step.key, next);
      }
    }
    std::erase(next, nullptr);
    schemas = std::move(next);
    Expand(root, schemas);
  }
  return schemas;
}

// The value of `keyword` in the schemas at `steps` when they agree on one.
std::optional<Value> Want(const Value& root, const std::vector<Step>& steps,
                          std::string_view keyword) {
  std::optional<Value> want;
  for (const Value* s : SchemasAt(root, steps)) {
    const Object* obj = s->IfObject();
    const Value* v = obj != nullptr ? obj->Find(keyword) : nullptr;
    if (v == nullptr) continue;
    if (want && !(*want == *v)) return std::nullopt;
    want = *v;
  }
  return want;
}

// ---- Showing values ----

// JSON's name for the kind of `v`; whole numbers are integers.
std::string KindOf(const Value* v) {
  if (v == nullptr) return "nothing";
  if (v->IsNull()) return "null";
  if (v->IsBool()) return "boolean";
  if (v->IsNumber()) return IsWhole(v->AsNumber()) ? "integer" : "number";
  if (v->IsString()) return "string";
  if (v->IsArray()) return "array";
  if (v->IsObject()) return "object";
  return std::string(KindName(*v));
}

// Values longer than this are cut short, at a character boundary.
constexpr size_t kShownChars = 60;

std::string Show(const Value* v) {
  if (v == nullptr) return "nothing";
  Result<std::string> text = json::Encode(*v);
  if (!text) return KindOf(v);
  if (text->size() <= kShownChars) return *text;
  size_t cut = kShownChars - 3;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  return text->substr(0, cut) + "...";
}

std::string TypesText(const Value& type) {
  if (type.IsString()) return type.AsString();
  std::string out;
  if (const Array* list = type.IfArray()) {
    for (const Value& t : *list) {
      if (!out.empty()) out += " or ";
      out += t.IsString() ? t.AsString() : Show(&t);
    }
  }
  return out;
}

size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::ranges::count_if(
      s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The size that a length limit counts: characters, items or keys.
size_t SizeOf(const Value* v) {
  if (v == nullptr) return 0;
  if (v->IsString()) return CodePoints(v->AsString());
  if (v->IsArray()) return v->AsArray().size();
  if (v->IsObject()) return v->AsObject().size();
  return 0;
}

// The first decimal number in `text`, as valijson printed it.
std::string NumberIn(std::string_view text) {
  const size_t start = text.find_first_of("-0123456789");
  if (start == std::string_view::npos) return std::string(text);
  text.remove_prefix(start);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc()) return std::string(text);
  const Value number = Value::Number(d);
  return Show(&number);
}

// The text between `open` and the last `close` of `text`.
std::string Between(std::string_view text, std::string_view open, std::string_view close) {
  const size_t start = text.find(open);
  const size_t end = text.rfind(close);
  if (start == std::string_view::npos || end == std::string_view::npos ||
      end < start + open.size()) {
    return std::string(text);
  }
  return std::string(text.substr(start + open.size(), end - start - open.size()));
}

// ---- Turning valijson's findings into ours ----

// A summary valijson adds above the findings of an enclosing keyword.
struct Summary {
  std::string_view prefix;
  enum class Child { kProperty, kItem, kHere } child;
  std::string_view alone;  // what it says when nothing under it was found
};

constexpr Summary kSummaries[] = {
    {"Failed to validate against schema associated with property name '", Summary::Child::kProperty,
     "does not match its schema"},
    {"Failed to validate item #", Summary::Child::kItem, "does not match its schema"},
    {"Failed to validate against additional properties schema", Summary::Child::kHere,
     "a key fails the additionalProperties schema"},
    {"Failed to validate against schema associated with pattern '", Summary::Child::kHere,
     "a key fails its patternProperties schema"},
    {"Failed to validate against child schema #", Summary::Child::kHere,
     "does not match every allOf schema"},
    {"Failed to validate against a conditional schema", Summary::Child::kHere,
     "does not match the if/then/else schemas"},
    {"Failed to validate against dependent schema", Summary::Child::kHere,
     "does not match a dependencies schema"},
};

class Explainer {
 public:
  Explainer(const Value& schema, const Value& doc) : schema_(schema), doc_(doc) {}

  void Add(const valijson::ValidationResults::Error& error) {
    const Location at = Locate(doc_, error.context);
    const std::string& text = error.description;
    for (const Summary& s : kSummaries) {
      if (!text.starts_with(s.prefix)) continue;
      Location child = at;
      if (s.child == Summary::Child::kProperty) {
        child = Member(at, Between(text, s.prefix, "'"));
      } else if (s.child == Summary::Child::kItem &&
                 // "against corresponding item schema" already names the item.
                 !text.ends_with("corresponding item schema.")) {
        child = Member(at, NumberIn(text));
      }
      if (std::ranges::any_of(found_,
                              [&](const Found& f) { return Under(f.steps, child.steps); })) {
        return;
      }
      Keep(child.steps, std::string(s.alone));
      return;
    }
    Word(at, text);
  }

  // The findings, each once, in the order found.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (Found& f : found_) {
      std::string line = PathText(f.steps) + ": " + f.what;
      if (std::ranges::find(out, line) == out.end()) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  struct Found {
    std::vector<Step> steps;
    std::string what;
  };

  void Keep(std::vector<Step> steps, std::string what) {
    found_.push_back(Found{.steps = std::move(steps), .what = std::move(what)});
  }

  std::optional<Value> WantHere(const Location& at, std::string_view keyword) const {
    return Want(schema_, at.steps, keyword);
  }

  // A bound of a number: the schema's when it agrees on one, else the
  // figure valijson printed.
  std::string Bound(const Location& at, std::string_view keyword, std::string_view text) const {
    std::optional<Value> want = WantHere(at, keyword);
    if (want && want->IsNumber()) return Show(&*want);
    return NumberIn(text);
  }

  // "want at most 3 items, got 4": `unit` is singular, `text` holds the
  // limit.
  void Sized(const Location& at, std::string_view text, std::string_view most_or_least,
             std::string_view unit) {
    const std::string limit = NumberIn(text);
    Keep(at.steps, fmt::format("want {} {} {}{}, got {}", most_or_least, limit, unit,
                               limit == "1" ? "" : "s", SizeOf(at.value)));
  }

  // One finding about a value, in our words.
  void Word(const Location& at, const std::string& text) {
    const std::string shown = Show(at.value);
    if (text.starts_with("Value type not permitted")) {
      std::optional<Value> want = WantHere(at, "type");
      Keep(at.steps,
           want ? fmt::format("want {}, got {}", TypesText(*want), KindOf(at.value))
                : fmt::format("got {}, a type the schema does not allow", KindOf(at.value)));
    } else if (text.starts_with("Failed to match against any enum values")) {
      Keep(at.steps, shown + " is not one of the allowed values");
    } else if (text.starts_with("Failed to match expected value set by 'const'")) {
      std::optional<Value> want = WantHere(at, "const");
      Keep(at.steps, want ? fmt::format("want {}, got {}", Show(&*want), shown)
                          : shown + " is not the value the schema requires");
    } else if (text.starts_with("Expected number greater than or equal to")) {
      Keep(at.steps, shown + " is below the minimum " + Bound(at, "minimum", text));
    } else if (text.starts_with("Expected number greater than")) {
      Keep(at.steps,
           shown + " is not above the exclusive minimum " + Bound(at, "exclusiveMinimum", text));
    } else if (text.starts_with("Expected number less than or equal to")) {
      Keep(at.steps, shown + " is above the maximum " + Bound(at, "maximum", text));
    } else if (text.starts_with("Expected number less than")) {
      Keep(at.steps,
           shown + " is not below the exclusive maximum " + Bound(at, "exclusiveMaximum", text));
    } else if (text.starts_with("Value should be a multiple of")) {
      Keep(at.steps, shown + " is not a multiple of " + Bound(at, "multipleOf", text));
    } else if (text.starts_with("String should be no fewer than")) {
      Sized(at, text, "at least", "character");
    } else if (text.starts_with("String should be no more than")) {
      Sized(at, text, "at most", "character");
    } else if (text.starts_with("Array should contain no fewer than")) {
      Sized(at, text, "at least", "item");
    } else if (text.starts_with("Array should contain no more than") ||
               text.starts_with("Cannot validate item #")) {
      Sized(at, text, "at most", "item");
    } else if (text.starts_with("Object should have no fewer than")) {
      Sized(at, text, "at least", "key");
    } else if (text.starts_with("Object should have no more than")) {
      Sized(at, text, "at most", "key");
    } else if (text.starts_with("Array contains more items than allowed by items")) {
      std::optional<Value> items = WantHere(at, "items");
      Keep(at.steps, items && items->IsArray()
                         ? fmt::format("want at most {} items, got {}", items->AsArray().size(),
                                       SizeOf(at.value))
                         : "holds more items than the schema lists");
    } else if (text.starts_with("Missing required property '")) {
      Keep(at.steps, "missing required key " + Between(text, "'", "'"));
    } else if (text.starts_with("Missing dependency '")) {
      Keep(at.steps, "missing key " + Between(text, "'", "'") + ", which a present key depends on");
    } else if (text.starts_with("Object contains a property that could not be validated")) {
      for (std::string& key : ExtraKeys(at, Between(text, ": '", "'"))) {
        Keep(at.steps, "key " + key + " is not allowed");
      }
    } else if (text.starts_with("Failed to match regex specified by 'pattern'")) {
      std::optional<Value> pattern = WantHere(at, "pattern");
      Keep(at.steps, pattern && pattern->IsString()
                         ? shown + " does not match the pattern " + Quote(pattern->AsString())
                         : shown + " does not match the schema's pattern");
    } else if (text.starts_with("Target should not validate against schema specified in 'not'")) {
      Keep(at.steps, "matches the \"not\" schema, which it must not");
    } else if (text.starts_with("Failed to validate against any schemas allowed by anyOf")) {
      Keep(at.steps, "matches none of the anyOf schemas");
    } else if (text.starts_with("Failed to validate against any child schemas allowed by oneOf")) {
      Keep(at.steps, "matches none of the oneOf schemas");
    } else if (text.starts_with("Failed to validate against exactly one child schema")) {
      Keep(at.steps, "matches more than one of the oneOf schemas, want exactly 1");
    } else if (text.starts_with("Elements at indexes #")) {
      Keep(at.steps, fmt::format("items {} and {} are equal, want unique items", NumberIn(text),
                                 NumberIn(Between(text, " and ", " "))));
    } else if (text.starts_with("Failed to any values against subschema in 'contains'")) {
      Keep(at.steps, "no item matches the \"contains\" schema");
    } else if (text.starts_with("String should be a valid ")) {
      // valijson names date-time for every impossible day of the month.
      std::optional<Value> format = WantHere(at, "format");
      Keep(at.steps,
           shown + " is not a valid " +
               (format && format->IsString() ? format->AsString() : AsMessage(text.substr(25))));
    } else {
      Keep(at.steps, AsMessage(text));
    }
  }

  // The keys of the object at `at` that its schema does not allow, when the
  // schema there plainly lists the allowed ones; else `first`, the one
  // valijson named.
  std::vector<std::string> ExtraKeys(const Location& at, std::string first) const {
    const Object* obj = at.value != nullptr ? at.value->IfObject() : nullptr;
    const Object* closed = nullptr;
    for (const Value* s : SchemasAt(schema_, at.steps)) {
      const Object* o = s->IfObject();
      const Value* extra = o != nullptr ? o->Find("additionalProperties") : nullptr;
      if (extra == nullptr || !extra->IsBool() || extra->AsBool()) continue;
      if (closed != nullptr || o->Contains("patternProperties")) return {std::move(first)};
      closed = o;
    }
    if (obj == nullptr || closed == nullptr) return {std::move(first)};
    const Value* props = closed->Find("properties");
    std::vector<std::string> keys;
    for (const auto& [key, value] : *obj) {
      if (props == nullptr || !props->IsObject() || !props->AsObject().Contains(key)) {
        keys.push_back(key);
      }
    }
    if (keys.empty()) keys.push_back(std::move(first));
    return keys;
  }

  const Value& schema_;
  const Value& doc_;
  std::vector<Found> found_;
};

// ---- Formats over long strings ----

// valijson matches the date and time formats with std::regex, whose search
// recurses once per character: a long string would overflow the stack.
// Documents holding one are checked on a thread whose stack fits it.
constexpr size_t kLongString = 4096;
constexpr size_t kStackPerChar = 2048;
constexpr size_t kBaseStack = size_t{8} << 20;
// Past this no string can be checked: a date or time is never so long.
constexpr size_t kLongestCheckable = size_t{1} << 20;

bool ChecksFormats(const Value& schema) {
  if (const Object* o = schema.IfObject()) {
    for (const auto& [key, value] : *o) {
      if (key == "format" && value.IsString() && OneOf(kCheckedFormats, value.AsString())) {
        return true;
      }
      if (ChecksFormats(value)) return true;
    }
  } else if (const Array* a = schema.IfArray()) {
    return std::ranges::any_of(*a, ChecksFormats);
  }
  return false;
}

size_t LongestString(const Value& v) {
  if (const std::string* text = v.IfString()) return text->size();
  size_t longest = 0;
  if (const Object* o = v.IfObject()) {
    for (const auto& [key, value] : *o)
      longest = std::max({longest, key.size(), LongestString(value)});
  } else if (const Array* a = v.IfArray()) {
    for (const Value& item : *a) longest = std::max(longest, LongestString(item));
  }
  return longest;
}

// Runs `check` on a thread with a stack of `stack_bytes`; false when no
// such thread could be made.
bool RunWithStack(size_t stack_bytes, const std::function<void()>& check) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                    pthread_create(
                        &thread, &attr,
                        [](void* arg) -> void* {
                          (*static_cast<const std::function<void()>*>(arg))();
                          return nullptr;
                        },
                        const_cast<std::function<void()>*>(&check)) == 0;
  pthread_attr_destroy(&attr);
  if (made) pthread_join(thread, nullptr);
  return made;
}

}  // namespace

Result<Schema> Schema::Parse(const Value& doc, const Options& options) {
  if (!doc.IsObject() && !doc.IsBool()) {
    return Fail("a schema must be an object or a boolean, not " + KindOf(&doc));
  }
  auto parsed = std::make_shared<Parsed>();
  if (Result<void> vetted = Vet(doc, doc, "$", options.known_keywords_only, parsed->regexes);
      !vetted) {
    return Fail(std::move(vetted.error()));
  }
  parsed->doc = doc;
  parsed->checks_formats = ChecksFormats(doc);
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(ValueAdapter(parsed->doc), parsed->schema);
  } catch (const std::exception& e) {
    return Fail(AsMessage(e.what()));
  }
  return Schema(std::move(parsed));
}

std::vector<std::string> Schema::Check(const Value& doc) const {
  if (parsed_->checks_formats) {
    const size_t longest = LongestString(doc);
    if (longest > kLongestCheckable) {
      return {
          fmt::format("$: holds a string of {} characters, too long to check its format", longest)};
    }
    if (longest > kLongString) {
      std::vector<std::string> problems;
      if (!RunWithStack(kBaseStack + longest * kStackPerChar, [&] { problems = CheckHere(doc); })) {
        return {"$: cannot be checked: no thread for its long strings"};
      }
      return problems;
    }
  }
  return CheckHere(doc);
}

std::vector<std::string> Schema::CheckHere(const Value& doc) const {
  valijson::ValidationResults results;
  // What valijson's Validator does, with our compiled patterns in its cache
  // (which it may add to, so each check has its own).
  Regexes regexes = parsed_->regexes;
  const ValueAdapter target(doc);
  valijson::ValidationVisitor<ValueAdapter> visitor(target, {"<root>"}, /*strictTypes=*/true,
                                                    &results, regexes);
  bool valid = false;
  try {
    valid = visitor.validateSchema(parsed_->schema);
  } catch (const std::exception& e) {
    return {"$: cannot be checked: " + AsMessage(e.what())};
  }
  if (valid) return {};
  Explainer explainer(parsed_->doc, doc);
  for (const valijson::ValidationResults::Error& e : results) explainer.Add(e);
  std::vector<std::string> problems = explainer.Take();
  // A false schema fails without a word, and so does propertyNames.
  if (problems.empty()) problems.push_back("$: does not match the schema");
  return problems;
}

const Value& Schema::Document() const { return parsed_->doc; }

}  // namespace norvale::schema
