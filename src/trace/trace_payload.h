// Trace payloads: the summaries that stand in for bulky values in trace
// events. Files and images become small descriptive objects with their size,
// so a trace line never carries a file's content.
// Pure functions: they build new maps and arrays that share the unchanged
// values with their arguments, and may run on any task.
#pragma once

#include "base/value.h"

namespace norvale::trace {

// The summary of a FileValue ({"type":"file","name","mediaType","size"}), of
// a file array (an array of those, in order) or of a ToolImageOutput
// ({"type":"image","mediaType","size"}); `size` is an integer count of bytes.
// Any other value is returned unchanged: objects and arrays are not looked
// into.
Value SanitizeTraceValue(const Value& value);

// A new map with sanitizeTraceValue applied to every value, for the inputs of
// flow_start. An empty map gives an empty map, which the event leaves out.
Object SanitizeInputMapForTrace(const Object& inputs);

// A new map in which every top-level ToolImageOutput is replaced by its
// summary; everything else, FileValue included, is copied unchanged. For the
// output of tool_done and of a tool_call node's node_done.
Object SanitizeOutputForTrace(const Object& output);

}  // namespace norvale::trace
