// Test support: checks JSON documents against the schemas the project
// publishes under schemas/ (trace events, SDK mode's meta.json and
// output.json), so every trace a test produces is held to them.
//
// The checking is the schema library's (valijson, draft 7). A schema may use
// only the keywords it applies; annotations ($schema, $id, title,
// description, ...) are ignored, and any other keyword fails the schema's
// load, so a schema never silently checks less than it says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "schema/schema.h"

namespace norvale::testing {

class JsonSchema {
 public:
  // Parses and checks a schema text.
  static Result<JsonSchema> Parse(std::string_view text);

  // Every place where `doc` breaks the schema, as "<json path>: <what>"
  // ("$.inputs.n: want integer, got string"); empty when it conforms.
  std::vector<std::string> Check(const Value& doc) const { return schema_.Check(doc); }

 private:
  explicit JsonSchema(schema::Schema schema) : schema_(std::move(schema)) {}

  schema::Schema schema_;
};

// The published schema `name` ("trace-event", "meta", "output"), read from
// the source tree's schemas/ folder once; a schema that does not load fails
// the calling test.
const JsonSchema& PublishedSchema(std::string_view name);

// Checks each line of a JSON-lines trace against the trace-event schema and
// returns the problems, each prefixed with its line number ("line 3: ...").
std::vector<std::string> CheckTraceLines(std::string_view text);

// After `norvale run <args>` wrote `stdout_text`: adds a test failure for
// each problem of the files the run wrote that have a schema: the --trace
// file and, in SDK mode, the events on standard output and the run's
// meta.json and output.json. A file that is missing or unreadable (a test
// of a failing write) is skipped, and so is a last line cut short.
void ExpectRunFilesMatchSchemas(const std::vector<std::string>& args, std::string_view stdout_text);

}  // namespace norvale::testing
