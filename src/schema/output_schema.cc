/*
 * Turns the raw JSON members of an output_schema into one schema document, then into a parsed
 * Schema. The members are parsed first, because the choice between the two shapes rests on their
 * values as well as their keys. A whole schema passes through with nothing added, while a map of
 * keys is wrapped in an object schema that requires each key.
 */
#include "schema/output_schema.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace norvale::schema {
namespace {

// The keywords a whole schema of an object may hold beside "properties".
constexpr std::array<std::string_view, 22> kObjectSchemaWords = {
    "$schema",
    "$id",
    "$comment",
    "$defs",
    "definitions",
    "title",
    "description",
    "examples",
    "default",
    "type",
    "properties",
    "required",
    "additionalProperties",
    "patternProperties",
    "propertyNames",
    "minProperties",
    "maxProperties",
    "dependencies",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
};

bool IsTypeKeyword(const Value& type) {
  if (type.IsString()) return true;
  const Array* list = type.IfArray();
  // An empty list has to be refused explicitly, since all_of holds for no elements and would
  // accept [].
  return list != nullptr && !list->empty() &&
         std::ranges::all_of(*list, [](const Value& t) { return t.IsString(); });
}

// Whether `schema`, read as output keys to schemas, is rather a whole
// schema of the object.
bool IsWholeSchema(const Object& schema) {
  // With {"type": {"type": "string"}} the value is an object, so this test fails and "type" can
  // still be an output key.
  if (const Value* type = schema.Find("type"); type != nullptr && IsTypeKeyword(*type)) {
    return true;
  }
  const Value* props = schema.Find("properties");
  if (props == nullptr || !props->IsObject()) return false;
  // {"type": "array"} fails here because "array" is a string, not a schema; an empty map passes.
  const bool props_are_schemas = std::ranges::all_of(props->AsObject(), [](const auto& member) {
    return member.second.IsObject() || member.second.IsBool();
  });
  const bool keywords_only = std::ranges::all_of(schema, [](const auto& member) {
    return std::ranges::find(kObjectSchemaWords, member.first) != kObjectSchemaWords.end();
  });
  return props_are_schemas && keywords_only;
}

}  // namespace

Result<Value> OutputSchemaDocument(const std::map<std::string, std::string, std::less<>>& members) {
  Object schema;
  for (const auto& [key, raw] : members) {
    Result<Value> value = json::Parse(raw);
    if (!value) return FailWrap(key, std::move(value.error()));
    schema.Set(key, *std::move(value));
  }
  if (IsWholeSchema(schema)) return Value::FromObject(std::move(schema));
  Array required;
  // The keys must be copied out before schema is moved into "properties" below.
  for (const auto& [key, value] : schema) required.push_back(Value::String(key));
  Object whole;
  whole.Set("type", Value::String("object"));
  whole.Set("properties", Value::FromObject(std::move(schema)));
  whole.Set("required", Value::FromArray(std::move(required)));
  return Value::FromObject(std::move(whole));
}

Result<Schema> ParseOutputSchema(const std::map<std::string, std::string, std::less<>>& members) {
  Result<Value> doc = OutputSchemaDocument(members);
  if (!doc) return FailWrap("output_schema", std::move(doc.error()));
  // A malformed member schema, such as a bare string, is still valid JSON and is refused only
  // here.
  Result<Schema> parsed = Schema::Parse(*doc);
  if (!parsed) return FailWrap("output_schema", std::move(parsed.error()));
  return parsed;
}

}  // namespace norvale::schema
