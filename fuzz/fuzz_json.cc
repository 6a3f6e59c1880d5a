// Fuzzes the JSON reader and writer: whatever the bytes, parsing returns a
// value or an error, and a parsed document written out and read again gives
// the same text (the writer's output is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<Value> parsed = json::Parse(text);
  Result<json::Node> tree = json::ParseTree(text);
  // Both readers accept the same documents.
  Check(parsed.has_value() == tree.has_value());
  // The outline reader reads ahead of the last byte: give it the padding.
  std::string padded;
  padded.reserve(size + json::kPadding);
  padded.assign(text);
  for (int levels = 0; levels <= 2; ++levels) {
    Result<json::Outline> outline = json::ParseOutline(padded, levels);
    Check(outline.has_value() == parsed.has_value());
  }
  if (!parsed) return 0;

  Result<std::string> once = json::Encode(*parsed);
  if (!once) return 0;  // a number with no JSON form
  Result<Value> again = json::Parse(*once);
  Check(again.has_value());
  Result<std::string> twice = json::Encode(*again);
  Check(twice.has_value() && *twice == *once);
  Result<std::string> indented = json::Encode(*parsed, /*indent=*/true);
  Check(indented.has_value());
  return 0;
}
