// Node inputs and config values: converting flow inputs to their declared
// types, resolving a node's input bindings (loading files where a binding
// asks for it), the typed readers of a node's raw `config` settings, the
// argument templates of tool_call nodes, and the node_start trace summary of
// a node's inputs.
// Pure functions apart from reading files; safe on any task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "exec/state.h"

namespace norvale::exec {

// Binding types that load files.
inline constexpr std::string_view kBindingFilePath = "file_path";
inline constexpr std::string_view kBindingFilePathArray = "file_path_array";

using DeclaredInputs = std::map<std::string, bundle::FlowInputField, std::less<>>;

// For every declared input of type number, integer, boolean, object or array
// (its schema's "type" when the field gives none) whose value is a string, replaces the string by
// its JSON decoding when it decodes (of any kind); otherwise the string stays. Returns `inputs`.
Object& CoerceDeclaredInputs(Object& inputs, const DeclaredInputs& declared);

// One entry per input binding of `node`, resolved against `ctx`. An optional
// binding whose path fails to resolve gives null. Fails with
// "resolving input %q: ..." on the first binding that cannot be resolved or
// loaded.
Result<Object> ResolveNodeInputs(const bundle::Node& node, const ExecutionContext& ctx);

// Reads the file whose path `value` holds into a FileValue (base name, bytes,
// detected media type).
Result<FileValue> LoadFileValue(const Value& value);

// config[key] as a 64-bit integer: nullopt when absent, 0 for JSON null.
Result<std::optional<int64_t>> ConfigInt(const bundle::RawMap& config, std::string_view key);
// config[key] as a required string; JSON null gives "".
Result<std::string> ConfigString(const bundle::RawMap& config, std::string_view key);
// config[key] as a string: nullopt when absent, "" for JSON null.
Result<std::optional<std::string>> ConfigOptionalString(const bundle::RawMap& config,
                                                        std::string_view key);

// The argument object of a tool_call node from config.args: string (and null)
// arguments are rendered as templates against `vars`, every other value is
// passed unchanged. No args gives an empty object.
Result<Object> RenderArgs(const bundle::RawMap& config, const Object& vars);

// The node_start summary of a node's inputs: nullopt for a node without
// bindings; file bindings as {"type":"file","path":...} or
// {"type":"file_array","paths":...} without reading a file, other values
// summarized for the trace. Bindings that fail to resolve are left out.
std::optional<Object> TraceNodeInputs(const bundle::Node& node, const ExecutionContext& ctx);

}  // namespace norvale::exec
