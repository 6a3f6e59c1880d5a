/*
 * Builds the reduced payloads that trace events carry in place of files and images. Inputs pass
 * through SanitizeTraceValue one by one, while outputs have only their images replaced. Both map
 * functions collect the entries in a vector and build a new Object from it, leaving the argument
 * untouched.
 */
#include "trace/trace_payload.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norvale::trace {

namespace {

Value FileSummary(const FileValue& file) {
  return Value::FromObject(Object::FromEntries({
      {"type", Value::String("file")},
      {"name", Value::String(file.name)},
      {"mediaType", Value::String(file.media_type)},
      {"size", Value::Int(static_cast<int64_t>(file.size()))},
  }));
}

Value ImageSummary(const ToolImageOutput& image) {
  return Value::FromObject(Object::FromEntries({
      {"type", Value::String("image")},
      {"mediaType", Value::String(image.media_type)},
      {"size", Value::Int(static_cast<int64_t>(image.size()))},
  }));
}

}  // namespace

Value SanitizeTraceValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kFile:
      return FileSummary(value.AsFile());
    case Value::Kind::kFileArray: {
      Array summaries;
      summaries.reserve(value.AsFiles().size());
      // One summary is made per file, so an empty file array stays an empty array.
      for (const FileValue& file : value.AsFiles()) summaries.push_back(FileSummary(file));
      return Value::FromArray(std::move(summaries));
    }
    case Value::Kind::kImage:
      return ImageSummary(value.AsImage());
    default:
      return value;
  }
}

Object SanitizeInputMapForTrace(const Object& inputs) {
  std::vector<Object::Entry> entries;
  entries.reserve(inputs.size());
  // Keys are kept and only values change: for a file under "doc" and 3 under "n", "doc" becomes a
  // four-key summary and "n" stays 3.
  for (const auto& [key, value] : inputs) entries.emplace_back(key, SanitizeTraceValue(value));
  return Object::FromEntries(std::move(entries));
}

Object SanitizeOutputForTrace(const Object& output) {
  std::vector<Object::Entry> entries;
  entries.reserve(output.size());
  for (const auto& [key, value] : output) {
    // Does not go through SanitizeTraceValue, which would also reduce files and file arrays.
    entries.emplace_back(key, value.IsImage() ? ImageSummary(value.AsImage()) : value);
  }
  return Object::FromEntries(std::move(entries));
}

}  // namespace norvale::trace
