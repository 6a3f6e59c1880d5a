// Holding a prompt node's output object to its output_schema: checked as it
// comes out of the final answer; on a mismatch, per the run's setting, one
// repair call that shows the model the problems, a node error, a warning,
// or nothing at all.
// Thread-safe: no state is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "bundle/node_settings.h"
#include "llm/provider.h"

namespace norvale::engine {

enum class SchemaCheck {
  kRepair,  // one repair call, then fail
  kFail,    // fail at once
  kWarn,    // warn and pass the object on
  kOff,     // no check
};

// "repair", "fail", "warn" or "off"; nullopt for any other word.
std::optional<SchemaCheck> ParseSchemaCheck(std::string_view word);

// How the prompt nodes of a run hold their output to its schema.
struct OutputCheck {
  SchemaCheck mode = SchemaCheck::kRepair;
  // Takes each warning line (with its line break); empty: standard error.
  std::function<void(std::string_view)> warn;
};

// "output does not match output_schema: <problem>; <problem>".
std::string MismatchMessage(const std::vector<std::string>& problems);

// The user turn of the repair call: the object read from the answer, its
// problems and the request for a corrected object.
std::string RepairPrompt(const Object& output, const std::vector<std::string>& problems);

// Makes the repair call with `prompt` as the next user turn after the
// answer, and gives the model's reply.
using RepairCall = std::function<Result<llm::CompletionResponse>(const std::string& prompt)>;

// `output`, read from the final answer of node `node`, held to `schema` as
// `check` says. In repair mode a mismatch makes one call through `repair`,
// whose answer is read as the answer was (code fences, surrounding prose, a
// schema echo) and must match: the node fails otherwise, listing the
// problems that are left. A schema that cannot be parsed fails the node
// (or, in warn mode, is warned about) whenever there is output to check.
Result<Object> EnforceOutputSchema(const bundle::OutputSchema& schema, const OutputCheck& check,
                                   std::string_view node, Object output, const RepairCall& repair);

}  // namespace norvale::engine
