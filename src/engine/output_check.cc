/*
 * Decides what becomes of an output object once it has been read from a node's answer.
 * EnforceOutputSchema hands the object back unchanged when there is nothing to check or nothing
 * wrong. Otherwise the mode selects a warning, an error or one round trip through the repair
 * callback, whose answer is checked against the same parsed schema. MismatchMessage words the
 * problems for warnings and errors alike.
 */
#include "engine/output_check.h"

#include <cstdio>
#include <utility>

#include "base/quote.h"
#include "engine/extract.h"
#include "json/json.h"

namespace norvale::engine {
namespace {

// The line is built whole first, so the callback and stderr receive the same text in a single
// call.
void Warn(const OutputCheck& check, std::string_view node, const std::string& message) {
  const std::string line = "warning: node " + Quote(node) + ": " + message + "\n";
  if (check.warn) {
    check.warn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

std::optional<SchemaCheck> ParseSchemaCheck(std::string_view word) {
  if (word == "repair") return SchemaCheck::kRepair;
  if (word == "fail") return SchemaCheck::kFail;
  if (word == "warn") return SchemaCheck::kWarn;
  if (word == "off") return SchemaCheck::kOff;
  return std::nullopt;
}

std::string MismatchMessage(const std::vector<std::string>& problems) {
  std::string msg = "output does not match output_schema: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += problems[i];
  }
  return msg;
}

std::string RepairPrompt(const Object& output, const std::vector<std::string>& problems) {
  std::string prompt =
      "Your answer does not match the JSON schema of the output.\nThe object read from your "
      "answer:\n";
  // An object that cannot be encoded is shown as {} and the repair call still goes ahead.
  prompt += json::Encode(Value::FromObject(output)).value_or("{}");
  prompt += "\nProblems:\n";
  for (const std::string& p : problems) prompt += "- " + p + "\n";
  prompt +=
      "Reply with the corrected JSON object only, conforming to the schema: no explanation, no "
      "code fences.";
  return prompt;
}

Result<Object> EnforceOutputSchema(const bundle::OutputSchema& schema, const OutputCheck& check,
                                   std::string_view node, Object output, const RepairCall& repair) {
  // An unset schema.check also skips the check; this test has to stay ahead of the dereference
  // below.
  if (check.mode == SchemaCheck::kOff || !schema.check) return output;
  const Result<schema::Schema>& parsed = *schema.check;
  if (!parsed) {
    Error cannot = Error::Wrap("cannot check the output", parsed.error());
    // Repair mode fails here too: without a parsed schema there are no problems to show the model.
    if (check.mode != SchemaCheck::kWarn) return Fail(std::move(cannot));
    Warn(check, node, cannot.Message());
    return output;
  }
  const std::vector<std::string> problems = parsed->Check(Value::FromObject(output));
  if (problems.empty()) return output;
  const std::string mismatch = MismatchMessage(problems);
  if (check.mode == SchemaCheck::kWarn) {
    Warn(check, node, mismatch);
    return output;
  }
  if (check.mode == SchemaCheck::kFail) return Fail(mismatch);
  Result<llm::CompletionResponse> answer = repair(RepairPrompt(output, problems));
  // The provider's error stays wrapped as the cause, so callers can still recognise a spent
  // budget.
  if (!answer) return FailWrap(mismatch + "; the repair call failed", std::move(answer.error()));
  std::optional<Object> repaired = UnwrapSchemaEcho(ParseJsonFlexible(answer->content), schema);
  // With no new object to check, the message repeats the first answer's problems.
  if (!repaired) return Fail(mismatch + " (the repair answer holds no JSON object)");
  const std::vector<std::string> left = parsed->Check(Value::FromObject(*repaired));
  if (!left.empty()) return Fail(MismatchMessage(left) + " (after a repair call)");
  return *std::move(repaired);
}

}  // namespace norvale::engine
