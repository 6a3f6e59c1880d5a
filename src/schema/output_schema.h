// How a prompt node's output_schema reads as a JSON Schema of its output
// object. A node writes it in one of two shapes:
//   a whole JSON Schema of the object, recognised by a top-level "type"
//   that is a JSON Schema type ({"type": "object", "properties": {...},
//   "required": [...]}), or by a "properties" map of schemas beside nothing
//   but other JSON Schema keywords;
//   otherwise a map from each output key to the JSON Schema of its value
//   ({"score": {"type": "number"}}), every key of it required.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "schema/schema.h"

namespace norvale::schema {

// The JSON Schema that `members` (the output_schema's top-level keys, each
// with its raw JSON) describe. Fails on a member that is no JSON.
Result<Value> OutputSchemaDocument(const std::map<std::string, std::string, std::less<>>& members);

// OutputSchemaDocument parsed as a Schema. Its errors read
// "output_schema: <cause>".
Result<Schema> ParseOutputSchema(const std::map<std::string, std::string, std::less<>>& members);

}  // namespace norvale::schema
