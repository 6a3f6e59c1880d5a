#include "testing/json_schema.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/file.h"
#include "base/mutex.h"
#include "json/json.h"
#include "testing/paths.h"

namespace norvale::testing {
namespace {

constexpr std::string_view kAnnotations[] = {"$schema", "$id", "title", "description"};

std::string KindOf(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "boolean";
  if (v.IsNumber()) {
    const double d = v.AsNumber();
    return std::trunc(d) == d ? "integer" : "number";
  }
  if (v.IsString()) return "string";
  if (v.IsArray()) return "array";
  return "object";
}

bool HasType(const Value& v, std::string_view type) {
  const std::string kind = KindOf(v);
  return kind == type || (type == "number" && kind == "integer");
}

std::string Child(const std::string& path, std::string_view key) {
  return fmt::format("{}.{}", path, key);
}

// Walks a schema and fails on the first keyword the checker does not know.
Result<void> Vet(const Value& schema, const std::string& where) {
  if (schema.IsBool()) return {};
  const Object* obj = schema.IfObject();
  if (obj == nullptr)
    return Fail(fmt::format("{}: a schema must be an object or a boolean", where));
  for (const auto& [key, value] : *obj) {
    if (std::ranges::find(kAnnotations, key) != std::end(kAnnotations)) continue;
    if (key == "properties" || key == "$defs") {
      const Object* members = value.IfObject();
      if (members == nullptr) return Fail(fmt::format("{}.{}: want an object", where, key));
      for (const auto& [name, sub] : *members) {
        if (Result<void> r = Vet(sub, Child(Child(where, key), name)); !r) return r;
      }
    } else if (key == "items" || key == "additionalProperties" || key == "if" || key == "then" ||
               key == "else") {
      if (Result<void> r = Vet(value, Child(where, key)); !r) return r;
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      const Array* list = value.IfArray();
      if (list == nullptr) return Fail(fmt::format("{}.{}: want an array", where, key));
      for (size_t i = 0; i < list->size(); ++i) {
        if (Result<void> r = Vet((*list)[i], fmt::format("{}.{}[{}]", where, key, i)); !r) {
          return r;
        }
      }
    } else if (key == "$ref") {
      if (!value.IsString() || !value.AsString().starts_with("#/$defs/")) {
        return Fail(fmt::format("{}.$ref: only \"#/$defs/<name>\" is supported", where));
      }
    } else if (key != "type" && key != "enum" && key != "const" && key != "required" &&
               key != "minimum") {
      return Fail(fmt::format("{}: unsupported keyword {}", where, key));
    }
  }
  return {};
}

class Checker {
 public:
  explicit Checker(const Value& root) : root_(root) {}

  void Check(const Value& doc, const Value& schema, const std::string& path,
             std::vector<std::string>& errors) const {
    if (schema.IsBool()) {
      if (!schema.AsBool()) errors.push_back(path + ": not allowed here");
      return;
    }
    const Object& s = schema.AsObject();
    if (const Value* ref = s.Find("$ref")) {
      const std::string name = ref->AsString().substr(std::string_view("#/$defs/").size());
      const Value* target = Defs() ? Defs()->Find(name) : nullptr;
      if (target == nullptr) {
        errors.push_back(fmt::format("{}: the schema has no definition {}", path, name));
      } else {
        Check(doc, *target, path, errors);
      }
    }
    if (const Value* type = s.Find("type")) CheckType(doc, *type, path, errors);
    if (const Value* options = s.Find("enum")) {
      if (std::ranges::find(options->AsArray(), doc) == options->AsArray().end()) {
        errors.push_back(fmt::format("{}: {} is not one of the allowed values", path, Show(doc)));
      }
    }
    if (const Value* want = s.Find("const"); want != nullptr && !(doc == *want)) {
      errors.push_back(fmt::format("{}: want {}, got {}", path, Show(*want), Show(doc)));
    }
    if (const Value* min = s.Find("minimum");
        min != nullptr && doc.IsNumber() && doc.AsNumber() < min->AsNumber()) {
      errors.push_back(fmt::format("{}: {} is below the minimum {}", path, Show(doc), Show(*min)));
    }
    if (const Object* obj = doc.IfObject()) CheckObject(*obj, s, path, errors);
    if (const Value* items = s.Find("items"); items != nullptr && doc.IsArray()) {
      const Array& list = doc.AsArray();
      for (size_t i = 0; i < list.size(); ++i) {
        Check(list[i], *items, fmt::format("{}[{}]", path, i), errors);
      }
    }
    CheckCombinators(doc, s, path, errors);
  }

 private:
  const Object* Defs() const {
    const Value* defs = root_.AsObject().Find("$defs");
    return defs ? defs->IfObject() : nullptr;
  }

  static std::string Show(const Value& v) {
    Result<std::string> text = json::Encode(v);
    if (!text) return KindOf(v);
    return text->size() > 60 ? text->substr(0, 57) + "..." : *text;
  }

  static void CheckType(const Value& doc, const Value& type, const std::string& path,
                        std::vector<std::string>& errors) {
    std::vector<std::string> wanted;
    if (type.IsString()) {
      wanted.push_back(type.AsString());
    } else {
      for (const Value& t : type.AsArray()) wanted.push_back(t.AsString());
    }
    if (std::ranges::none_of(wanted, [&](const std::string& t) { return HasType(doc, t); })) {
      errors.push_back(
          fmt::format("{}: want {}, got {}", path, fmt::join(wanted, " or "), KindOf(doc)));
    }
  }

  void CheckObject(const Object& obj, const Object& s, const std::string& path,
                   std::vector<std::string>& errors) const {
    if (const Value* required = s.Find("required")) {
      for (const Value& key : required->AsArray()) {
        if (!obj.Contains(key.AsString())) {
          errors.push_back(fmt::format("{}: missing required key {}", path, key.AsString()));
        }
      }
    }
    const Value* props = s.Find("properties");
    const Value* extra = s.Find("additionalProperties");
    for (const auto& [key, value] : obj) {
      const Value* sub = props ? props->AsObject().Find(key) : nullptr;
      if (sub != nullptr) {
        Check(value, *sub, Child(path, key), errors);
      } else if (extra != nullptr) {
        if (extra->IsBool() && !extra->AsBool()) {
          errors.push_back(fmt::format("{}: key {} is not allowed", path, key));
        } else {
          Check(value, *extra, Child(path, key), errors);
        }
      }
    }
  }

  bool Passes(const Value& doc, const Value& schema, const std::string& path) const {
    std::vector<std::string> errors;
    Check(doc, schema, path, errors);
    return errors.empty();
  }

  void CheckCombinators(const Value& doc, const Object& s, const std::string& path,
                        std::vector<std::string>& errors) const {
    if (const Value* all = s.Find("allOf")) {
      for (const Value& sub : all->AsArray()) Check(doc, sub, path, errors);
    }
    if (const Value* any = s.Find("anyOf")) {
      if (std::ranges::none_of(any->AsArray(),
                               [&](const Value& sub) { return Passes(doc, sub, path); })) {
        errors.push_back(path + ": matches none of the anyOf schemas");
      }
    }
    if (const Value* one = s.Find("oneOf")) {
      const auto n = std::ranges::count_if(
          one->AsArray(), [&](const Value& sub) { return Passes(doc, sub, path); });
      if (n != 1) {
        errors.push_back(
            fmt::format("{}: matches {} of the oneOf schemas, want exactly 1", path, n));
      }
    }
    if (const Value* cond = s.Find("if")) {
      const Value* branch = Passes(doc, *cond, path) ? s.Find("then") : s.Find("else");
      if (branch != nullptr) Check(doc, *branch, path, errors);
    }
  }

  const Value& root_;
};

}  // namespace

Result<JsonSchema> JsonSchema::Parse(std::string_view text) {
  Result<Value> root = json::Parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (Result<void> vetted = Vet(*root, "$"); !vetted) return std::unexpected(vetted.error());
  return JsonSchema(std::move(*root));
}

std::vector<std::string> JsonSchema::Check(const Value& doc) const {
  std::vector<std::string> errors;
  Checker(root_).Check(doc, root_, "$", errors);
  // A key two schemas require (an event's own and the common one) is
  // reported once.
  std::vector<std::string> unique;
  for (std::string& e : errors) {
    if (std::ranges::find(unique, e) == unique.end()) unique.push_back(std::move(e));
  }
  return unique;
}

const JsonSchema& PublishedSchema(std::string_view name) {
  struct Cache {
    Mutex mu;
    std::map<std::string, JsonSchema, std::less<>> loaded GUARDED_BY(mu);
  };
  static Cache cache;
  MutexLock lock(cache.mu);
  if (auto it = cache.loaded.find(name); it != cache.loaded.end()) return it->second;
  const std::string path = fmt::format("{}/{}.schema.json", SchemaDir(), name);
  Result<std::string> text = ReadFile(path);
  Result<JsonSchema> schema =
      text ? JsonSchema::Parse(*text) : std::unexpected(std::move(text.error()));
  if (!schema) {
    ADD_FAILURE() << schema.error().Message();
    schema = JsonSchema::Parse("true");
  }
  return cache.loaded.emplace(std::string(name), std::move(*schema)).first->second;
}

std::vector<std::string> CheckTraceLines(std::string_view text) {
  const JsonSchema& schema = PublishedSchema("trace-event");
  std::vector<std::string> problems;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      problems.push_back(fmt::format("line {}: no line break at the end", line_no + 1));
      break;
    }
    const std::string_view line = text.substr(0, end);
    text = text.substr(end + 1);
    ++line_no;
    Result<Value> event = json::Parse(line);
    if (!event) {
      problems.push_back(fmt::format("line {}: {}", line_no, event.error().Message()));
      continue;
    }
    for (std::string& p : schema.Check(*event)) {
      problems.push_back(fmt::format("line {}: {}", line_no, p));
    }
  }
  return problems;
}

namespace {

// The value of `--name value` or `--name=value` in `args`, or "".
std::string FlagValue(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(name) && args[i].size() > name.size() && args[i][name.size()] == '=') {
      return args[i].substr(name.size() + 1);
    }
  }
  return "";
}

// The whole lines of `text`: a line a failed write cut short is no event.
std::string_view WholeLines(std::string_view text) {
  const size_t last = text.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

void ExpectTraceMatches(std::string_view what, std::string_view text) {
  for (const std::string& problem : CheckTraceLines(WholeLines(text))) {
    ADD_FAILURE() << what << ": trace event off its schema: " << problem;
  }
}

void ExpectFileMatches(const std::string& path, std::string_view schema) {
  Result<std::string> text = ReadFile(path);
  if (!text) return;
  Result<Value> doc = json::Parse(*text);
  if (!doc) {
    ADD_FAILURE() << path << ": " << doc.error().Message();
    return;
  }
  for (const std::string& problem : PublishedSchema(schema).Check(*doc)) {
    ADD_FAILURE() << path << " off its schema: " << problem;
  }
}

}  // namespace

void ExpectRunFilesMatchSchemas(const std::vector<std::string>& args,
                                std::string_view stdout_text) {
  if (args.empty() || args[0] != "run") return;
  const std::string data_dir = FlagValue(args, "--data-dir");
  if (!data_dir.empty()) {
    ExpectTraceMatches("standard output", stdout_text);
    const std::string run_dir = data_dir + "/runs/" + FlagValue(args, "--run-id");
    ExpectFileMatches(run_dir + "/meta.json", "meta");
    ExpectFileMatches(run_dir + "/output.json", "output");
    return;
  }
  if (const std::string trace = FlagValue(args, "--trace"); !trace.empty()) {
    if (Result<std::string> text = ReadFile(trace)) ExpectTraceMatches(trace, *text);
  }
}

}  // namespace norvale::testing
