#include "trace/trace_payload.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norvale::trace {

namespace {

Value fileSummary(const FileValue& file) {
  return Value::FromObject(Object::FromEntries({
      {"type", Value::String("file")},
      {"name", Value::String(file.Name)},
      {"mediaType", Value::String(file.MediaType)},
      {"size", Value::Int(static_cast<int64_t>(file.size()))},
  }));
}

Value imageSummary(const ToolImageOutput& image) {
  return Value::FromObject(Object::FromEntries({
      {"type", Value::String("image")},
      {"mediaType", Value::String(image.MediaType)},
      {"size", Value::Int(static_cast<int64_t>(image.size()))},
  }));
}

}  // namespace

Value sanitizeTraceValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kFile:
      return fileSummary(value.AsFile());
    case Value::Kind::kFileArray: {
      Array summaries;
      summaries.reserve(value.AsFiles().size());
      for (const FileValue& file : value.AsFiles()) summaries.push_back(fileSummary(file));
      return Value::FromArray(std::move(summaries));
    }
    case Value::Kind::kImage:
      return imageSummary(value.AsImage());
    default:
      return value;
  }
}

Object sanitizeInputMapForTrace(const Object& inputs) {
  std::vector<Object::Entry> entries;
  entries.reserve(inputs.size());
  for (const auto& [key, value] : inputs) entries.emplace_back(key, sanitizeTraceValue(value));
  return Object::FromEntries(std::move(entries));
}

Object sanitizeOutputForTrace(const Object& output) {
  std::vector<Object::Entry> entries;
  entries.reserve(output.size());
  for (const auto& [key, value] : output) {
    entries.emplace_back(key, value.is_image() ? imageSummary(value.AsImage()) : value);
  }
  return Object::FromEntries(std::move(entries));
}

}  // namespace norvale::trace
