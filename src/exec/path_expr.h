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
// without an error. Any segment may end in list indices: "$.n.output.hits[0]",
// "$.inputs.rows[-1][2]", "$.item[1]"; an index beyond the list fails as a
// missing key does. Precedence after "$.": "inputs", then iteration
// variables, then node outputs.
Result<Value> Resolve(const ExecutionContext& ctx, std::string_view path);

// Looks `name` up in `vars`. The name may end in list indices, "hits[0]" or
// "rows[-1][2]" (negative ones count from the back); a key spelled exactly
// as the name wins. nullptr when there is no such key or element.
const Value* Lookup(const Object& vars, std::string_view name);

// Replaces every placeholder matching \{\{\s*(\w+(\[-?\d+\])*)\s*\}\} (ASCII
// \w and \s = [\t\n\f\r ]), leftmost first, with the text form of the value
// Lookup(vars, name) finds.
// Inserted text is never scanned again. Fails on the first placeholder whose
// name is not in `vars` or whose value has no text form.
Result<std::string> Render(std::string_view tmpl, const Object& vars);

// The text form of a value: null is empty, strings unquoted, numbers in
// positional notation without exponent, a FileValue its Name, and every other
// kind its compact JSON.
Result<std::string> ValueToString(const Value& value);

}  // namespace norvale::exec
