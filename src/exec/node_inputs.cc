/*
 * Turns a node's declared bindings and raw JSON config into the values it runs with. Bindings are
 * resolved against the execution context, and those of a file type are loaded from disk; the
 * tracing variant repeats the lookup but records paths in place of file contents. The config
 * readers parse raw JSON text on each call and word their errors around the field name. RenderArgs
 * joins the two sides by filling argument templates from already resolved inputs.
 */
#include "exec/node_inputs.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/mime.h"
#include "base/quote.h"
#include "exec/path_expr.h"
#include "json/json.h"
#include "trace/trace_payload.h"

namespace norvale::exec {
namespace {

// Types whose values can arrive as JSON text and need decoding. "string" is left out on purpose,
// so the text "4" stays text for a string input.
bool IsConvertingType(std::string_view type) {
  return type == "number" || type == "integer" || type == "boolean" || type == "object" ||
         type == "array";
}

std::string InputPrefix(std::string_view name) { return "resolving input " + Quote(name); }

// The value a binding gives: its fixed value, or what its path names.
Result<Value> Bind(const bundle::InputBinding& binding, const ExecutionContext& ctx) {
  // A fixed value wins over a path. ResolveNodeInputs refuses a binding with both before it gets
  // here.
  if (binding.value) return *binding.value;
  return Resolve(ctx, binding.from);
}

// "cannot decode <kind> as <wanted>", the decoder message of the config
// readers (numbers also show their text).
Error DecodeError(const json::Node& node, std::string_view wanted) {
  std::string msg = "cannot decode ";
  msg += json::KindName(node.kind);
  // A number's own text is added, as in "cannot decode number 3 as string".
  if (node.kind == json::Node::Kind::kNumber) msg.append(" ").append(node.raw);
  msg.append(" as ").append(wanted);
  return Error::New(std::move(msg));
}

// A JSON integer literal that fits in 64 bits: JSON allows only "-" and
// digits here, so a fraction or an exponent is left over by from_chars.
Result<int64_t> DecodeInt64(const json::Node& node) {
  if (node.kind != json::Node::Kind::kNumber) return Fail(DecodeError(node, "integer"));
  int64_t value = 0;
  const char* end = node.raw.data() + node.raw.size();
  auto [ptr, ec] = std::from_chars(node.raw.data(), end, value);
  // Both tests are needed. "1.5" parses as 1 but stops at the dot, so ptr is not at the end;
  // 9223372036854775808 is read to the end but sets ec, being one above the largest value.
  if (ec != std::errc() || ptr != end) return Fail(DecodeError(node, "integer"));
  return value;
}

Result<std::string> DecodeConfigString(std::string_view raw, std::string_view key) {
  std::string prefix = "config field " + Quote(key) + " must be a string";
  Result<json::Node> node = json::ParseTree(raw);
  if (!node) return FailWrap(prefix, std::move(node.error()));
  switch (node->kind) {
    case json::Node::Kind::kNull:
      // A null counts as an empty string, not as a missing field or a wrong type.
      return std::string();
    case json::Node::Kind::kString:
      return std::move(node->string);
    default:
      return FailWrap(prefix, DecodeError(*node, "string"));
  }
}

}  // namespace

Object& CoerceDeclaredInputs(Object& inputs, const DeclaredInputs& declared) {
  for (const auto& [name, field] : declared) {
    // A field without a type of its own takes its schema's.
    const Value schema_type =
        field.schema && field.schema->IsObject() ? field.schema->AsObject().Get("type") : Value();
    // The view may point into schema_type, which is why that is a named local living to the end of
    // this round of the loop.
    const std::string_view type = !field.type.empty() || !schema_type.IsString()
                                      ? std::string_view(field.type)
                                      : std::string_view(schema_type.AsString());
    if (!IsConvertingType(type)) continue;
    const Value* value = inputs.Find(name);
    if (value == nullptr || !value->IsString()) continue;
    Result<Value> decoded = json::Parse(value->AsString());
    // Text that is not JSON stays as given: "many" for an integer remains a string, and a schema
    // check can then report it. What the text decodes to is not compared with the declared type
    // here.
    if (decoded) inputs.Set(name, *std::move(decoded));
  }
  return inputs;
}

// Reads at most kFileInputLimit through ReadFile and adds a base name and a media type. The errors
// do not name the input; the callers put that in front.
Result<FileValue> LoadFileValue(const Value& value) {
  if (!value.IsString()) {
    return Fail("type \"file_path\" requires a string, got " + std::string(KindName(value)));
  }
  const std::string& path = value.AsString();
  if (path.empty()) return Fail("type \"file_path\" path must not be empty");
  Result<std::string> data = ReadFile(path, kFileInputLimit);
  if (!data) return FailWrap("reading file " + Quote(path), std::move(data.error()));
  FileValue file;
  file.name = BaseName(path);
  // Must come before the next line, which moves the data away.
  file.media_type = DetectMIMEType(path, *data);
  file.data = MakeBytes(*std::move(data));
  return file;
}

// Stops at the first input that fails, so the result holds an entry for every binding or is an
// error.
Result<Object> ResolveNodeInputs(const bundle::Node& node, const ExecutionContext& ctx) {
  std::vector<Object::Entry> entries;
  entries.reserve(node.inputs.size());
  for (const auto& [name, binding] : node.inputs) {
    // Refused even when optional: it is a fault of the bundle, not of the run.
    if (binding.value && !binding.from.empty()) {
      return Fail(InputPrefix(name) + ": " + std::string(bundle::kBothFromAndValue));
    }
    Result<Value> resolved = Bind(binding, ctx);
    if (!resolved) {
      if (!binding.optional) return FailWrap(InputPrefix(name), std::move(resolved.error()));
      // The name stays present with a null, so later steps find the input instead of an unknown
      // one. Optional covers the lookup alone: a path that resolves to an unreadable file still
      // fails below.
      entries.emplace_back(name, Value());
      continue;
    }
    if (binding.type == kBindingFilePath) {
      Result<FileValue> file = LoadFileValue(*resolved);
      if (!file) return FailWrap(InputPrefix(name), std::move(file.error()));
      entries.emplace_back(name, Value::File(*std::move(file)));
    } else if (binding.type == kBindingFilePathArray) {
      const Array* paths = resolved->IfArray();
      if (paths == nullptr) {
        return Fail(InputPrefix(name) + ": \"file_path_array\" requires an array, got " +
                    std::string(KindName(*resolved)));
      }
      FileArray files;
      files.reserve(paths->size());
      for (size_t i = 0; i < paths->size(); ++i) {
        Result<FileValue> file = LoadFileValue((*paths)[i]);
        if (!file) {
          // The index tells which element failed, as in: resolving input "docs"[1]. One bad file
          // fails the whole input.
          return FailWrap(InputPrefix(name) + "[" + std::to_string(i) + "]",
                          std::move(file.error()));
        }
        files.push_back(*std::move(file));
      }
      // An empty array is accepted and gives an empty file list.
      entries.emplace_back(name, Value::Files(std::move(files)));
    } else {
      entries.emplace_back(name, *std::move(resolved));
    }
  }
  return Object::FromEntries(std::move(entries));
}

// Tells three cases apart: a missing key gives nullopt, a null gives 0, and anything else must be
// a 64-bit integer literal.
Result<std::optional<int64_t>> ConfigInt(const bundle::RawMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  std::string prefix = "config field " + Quote(key) + " must be an integer";
  Result<json::Node> node = json::ParseTree(it->second);
  if (!node) return FailWrap(prefix, std::move(node.error()));
  if (node->kind == json::Node::Kind::kNull) return int64_t{0};
  Result<int64_t> value = DecodeInt64(*node);
  if (!value) return FailWrap(prefix, std::move(value.error()));
  return *value;
}

// A missing key is an error here, but a null passes as an empty string, so callers that need text
// must check for that.
Result<std::string> ConfigString(const bundle::RawMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return Fail("config missing required field " + Quote(key));
  return DecodeConfigString(it->second, key);
}

// Differs from ConfigString in the missing key alone, which gives nullopt.
Result<std::optional<std::string>> ConfigOptionalString(const bundle::RawMap& config,
                                                        std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  Result<std::string> value = DecodeConfigString(it->second, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return *std::move(value);
}

// Builds a tool's arguments from config.args. Missing and null args both give an empty object, and
// the first argument that fails to render ends the work with its name in the error.
Result<Object> RenderArgs(const bundle::RawMap& config, const Object& vars) {
  auto it = config.find("args");
  if (it == config.end()) return Object();
  Result<json::Node> args = json::ParseTree(it->second);
  if (!args) return FailWrap("config.args must be an object", std::move(args.error()));
  if (args->kind == json::Node::Kind::kNull) return Object();
  if (args->kind != json::Node::Kind::kObject) {
    return FailWrap("config.args must be an object", DecodeError(*args, "object"));
  }
  // Of repeated names the last wins; arguments are rendered in name order.
  std::map<std::string_view, const json::Node*> members;
  for (const auto& [name, value] : args->members) members.insert_or_assign(name, &value);

  std::vector<Object::Entry> entries;
  entries.reserve(members.size());
  for (const auto& [name, value] : members) {
    // A null takes the template path as well, so it reaches the tool as a string and not as null.
    if (value->kind == json::Node::Kind::kString || value->kind == json::Node::Kind::kNull) {
      Result<std::string> text = Render(value->string, vars);
      if (!text) return FailWrap("arg " + Quote(name), std::move(text.error()));
      entries.emplace_back(std::string(name), Value::String(*std::move(text)));
    } else {
      // Other kinds are converted without the vars, so a placeholder inside a nested list or
      // object stays as written.
      entries.emplace_back(std::string(name), json::ToValue(*value));
    }
  }
  return Object::FromEntries(std::move(entries));
}

// Meant for the trace, so it never fails: inputs that do not resolve are left out. A node without
// inputs gives nullopt, while one whose inputs all fail gives an empty object.
std::optional<Object> TraceNodeInputs(const bundle::Node& node, const ExecutionContext& ctx) {
  if (node.inputs.empty()) return std::nullopt;
  std::vector<Object::Entry> entries;
  entries.reserve(node.inputs.size());
  for (const auto& [name, binding] : node.inputs) {
    Result<Value> resolved = Bind(binding, ctx);
    if (!resolved) continue;
    if (binding.type == kBindingFilePath) {
      // The file is not opened; the trace shows the resolved path, even where loading that file
      // would fail.
      entries.emplace_back(name, Value::FromObject(Object::FromEntries(
                                     {{"type", Value::String("file")}, {"path", *resolved}})));
    } else if (binding.type == kBindingFilePathArray) {
      entries.emplace_back(name,
                           Value::FromObject(Object::FromEntries(
                               {{"type", Value::String("file_array")}, {"paths", *resolved}})));
    } else {
      // Other values go through the sanitizer instead of being traced as they are.
      entries.emplace_back(name, trace::SanitizeTraceValue(*resolved));
    }
  }
  return Object::FromEntries(std::move(entries));
}

}  // namespace norvale::exec
