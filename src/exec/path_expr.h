// Path expressions ($.inputs.<field>, $.<node>.output[.<path>], $.<iter_var>)
// that name values in an ExecutionContext, {{ name }} templates filled from a
// node's resolved inputs, and the text form of a value.
// Pure functions: they only read the context and may run on any task.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "exec/state.h"

namespace norvale::exec {

// Evaluates `path` against `ctx`. A node that has not run resolves to null
// without an error. Precedence after "$.": "inputs", then iteration
// variables, then node outputs.
Result<Value> Resolve(const ExecutionContext& ctx, std::string_view path);

// Walks object keys from `value`. `path` is the whole expression, used only in
// messages; `keys` are its trailing segments.
Result<Value> Traverse(Value value, std::span<const std::string_view> keys, std::string_view path);

// Replaces every placeholder matching \{\{\s*(\w+)\s*\}\} (ASCII \w and
// \s = [\t\n\f\r ]), leftmost first, with the text form of vars[name].
// Inserted text is never scanned again. Fails on the first placeholder whose
// name is not in `vars` or whose value has no text form.
Result<std::string> Render(std::string_view tmpl, const Object& vars);

// The text form of a value: null is empty, strings unquoted, numbers in
// positional notation without exponent, a FileValue its Name, and every other
// kind its compact JSON.
Result<std::string> ValueToString(const Value& value);

}  // namespace norvale::exec
