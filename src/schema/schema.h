// Schema: a JSON Schema (draft 7) parsed once and checked against any number
// of values, with every problem reported as "<json path>: <what>". The
// checking is valijson's, over our own Value.
// Immutable after Parse; copies share the parsed schema, and Check may run on
// many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace norvale::schema {

class Schema {
 public:
  struct Options {
    // Refuse a keyword the checker does not apply, so that a schema never
    // silently checks less than it says. Annotations (title, description,
    // $comment, examples, default, ...) are always accepted. Off: unknown
    // keywords are ignored, as JSON Schema itself asks.
    bool known_keywords_only = false;
  };

  // Parses the schema `doc` (an object or a boolean). Fails on a schema
  // that does not parse: a keyword of the wrong shape, a "$ref" outside the
  // document, a pattern that is no regular expression.
  static Result<Schema> Parse(const Value& doc, const Options& options);
  static Result<Schema> Parse(const Value& doc) { return Parse(doc, Options{}); }

  // Every place where `doc` breaks the schema, each once, in the order
  // found: "$.score: want number, got string", "$: missing required key
  // name", "$.tags[1]: \"c\" is not one of the allowed values". Empty when
  // `doc` conforms.
  std::vector<std::string> Check(const Value& doc) const;

  // The schema document as parsed.
  const Value& Document() const;

 private:
  // Check on the calling thread.
  std::vector<std::string> CheckHere(const Value& doc) const;

  struct Parsed;
  explicit Schema(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace norvale::schema
