// Fuzzes the JSON reader and writer: whatever the bytes, parsing returns a
// value or an error, every reader accepts the same documents (Pick may
// leave one to Parse, never take one Parse refuses) and reads the same
// values, and a parsed document written out and read again gives the same
// text (the writer's output is a fixed point).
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

// The value Parse gives at a dotted path, or null when there is none.
const norvale::Value* At(const norvale::Value& root, std::string_view path) {
  const norvale::Value* at = &root;
  while (at != nullptr && !path.empty()) {
    size_t dot = path.find('.');
    std::string step(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (const norvale::Object* obj = at->IfObject()) {
      at = obj->Find(step);
    } else if (const norvale::Array* arr = at->IfArray(); arr != nullptr && step == "0") {
      at = arr->empty() ? nullptr : &(*arr)[0];
    } else {
      at = nullptr;
    }
  }
  return at;
}

// What Pick read at `path` is what Parse gives there.
void CheckPicked(const norvale::Value& root, std::string_view path,
                 const norvale::json::Picked& p) {
  using norvale::Value;
  using Kind = norvale::json::Node::Kind;
  const Value* at = At(root, path);
  Check(p.found == (at != nullptr));
  if (at == nullptr) return;
  switch (at->kind()) {
    case Value::Kind::kNull:
      Check(p.kind == Kind::kNull);
      break;
    case Value::Kind::kBool:
      Check(p.kind == Kind::kBool && p.boolean == at->AsBool());
      break;
    case Value::Kind::kNumber:
      Check(p.kind == Kind::kNumber && p.number == at->AsNumber());
      break;
    case Value::Kind::kString:
      Check(p.kind == Kind::kString && p.string == at->AsString());
      break;
    case Value::Kind::kArray:
      Check(p.kind == Kind::kArray && p.size == at->AsArray().size());
      break;
    case Value::Kind::kObject:
      Check(p.kind == Kind::kObject && p.size >= at->AsObject().size());
      break;
    default:
      Check(false);
  }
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
  // Pick reads the root, a member of it, and values below.
  std::string first_key;
  if (parsed && parsed->IsObject() && !parsed->AsObject().empty()) {
    first_key = parsed->AsObject().begin()->first;
  }
  const std::string below = first_key + ".0";
  const std::string_view paths[] = {"", "0", "a", "a.0", "0.a", first_key, below};
  json::Picked picked[std::size(paths)];
  if (json::Pick(text, paths, picked)) {
    Check(parsed.has_value());
    for (size_t i = 0; i < std::size(paths); ++i) CheckPicked(*parsed, paths[i], picked[i]);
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
