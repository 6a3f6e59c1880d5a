// The bundle: a directory of JSON records (manifest, versioned flows, nodes
// and tool signatures) and the in-memory Bundle built from it by Load.
// A Bundle is built once and then only read; it is shared by every part of
// a run without locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "bundle/node_settings.h"

namespace norvale::bundle {

// Ordered maps: every walk over a bundle map runs in ascending key order.
template <class T>
using Versions = std::map<std::string, T, std::less<>>;
template <class T>
using Store = std::map<std::string, Versions<T>, std::less<>>;

struct Manifest {
  std::string bundle_version;
  std::string runtime_version;
  std::string name;
  std::string description;
  std::string entry;  // ref of the entry flow
  std::vector<std::string> tools_required;
};

struct FlowInputField {
  std::string type{};
  // The input's declaration, all optional, so that a flow that gives only
  // types loads and runs as before: a JSON Schema its value must meet,
  // whether a run must be given it, the value it has when not given.
  std::optional<Value> schema{};
  bool required = false;
  std::optional<Value> default_value{};  // key "default"
  std::string description{};

  // Whether the field says more than a type: a flow with such a field
  // declares its inputs in full, and a run given another input is refused.
  bool Declares() const { return schema || required || default_value; }
};

struct FlowOutputBinding {
  std::string from;
  // Absent (or null) is distinct from an empty array.
  std::optional<std::vector<std::string>> from_any;
};

struct Edge {
  std::string from;
  std::string to;
};

struct Flow {
  std::string description;
  std::map<std::string, FlowInputField, std::less<>> inputs;
  std::map<std::string, FlowOutputBinding, std::less<>> outputs;
  std::string entry;
  std::map<std::string, std::string, std::less<>> nodes;  // node id -> ref
  std::vector<Edge> edges;
};

// What a binding with both a path and a fixed value is told.
inline constexpr std::string_view kBothFromAndValue = "give either from or value, not both";

struct InputBinding {
  std::string from;
  std::string type;
  bool optional = false;
  // A fixed value ({"value": <any JSON>}, null included) in place of `from`.
  std::optional<Value> value = std::nullopt;
};

// Raw JSON: the exact text of a value as written in the file; `null` stays
// the text "null", an absent key is no entry.
using RawMap = std::map<std::string, std::string, std::less<>>;

struct Node {
  std::string type;
  std::string description;
  std::map<std::string, InputBinding, std::less<>> inputs;
  RawMap output_schema;
  RawMap config;
  std::string on_error;

  // Built once from the fields above by Load (or PrepareNode). A failure is
  // the error the node's executor reports when the node runs.
  Result<NodeSettings> settings;
  Result<OnErrorPolicy> on_error_policy;
  Result<NodeDigests> digests;
};

struct ToolSignature {
  std::string description;
  std::string input_schema;   // raw JSON, empty when absent
  std::string output_schema;  // raw JSON, empty when absent
  int64_t timeout_seconds = 0;
};

struct Bundle {
  std::string path;  // as passed to Load, not cleaned
  bundle::Manifest manifest;
  Store<Flow> flows;
  Store<Node> nodes;
  Store<ToolSignature> tools;

  // Lookups by ref; nullptr when the ref is malformed or not in the bundle.
  const Flow* FindFlow(std::string_view ref) const;
  const Node* FindNode(std::string_view ref) const;
  const ToolSignature* FindTool(std::string_view ref) const;
};

struct Ref {
  std::string name;
  std::string version;
  bool ok = false;
};
// Splits `ref` at the first "@"; well-formed only when both parts are non-empty.
Ref ParseRef(std::string_view ref);

// Loads the bundle directory at `path`. Checks only that each required file
// exists and parses; Validate checks how the records fit together.
Result<Bundle> Load(const std::string& path);

// Every problem of the bundle, in a fixed order; empty when valid.
std::vector<Error> Validate(const Bundle& b);

// Whether `rel`, the path of a file a node names relative to its own folder
// (a router's "./file" prompt without the "./"), stays inside that folder as
// written: it is not absolute and has no ".." component. Where symbolic
// links lead is checked when the file is opened.
bool StaysInNodeFolder(std::string_view rel);

// The error for a path that fails StaysInNodeFolder: "<what> <path quoted>:
// path must stay inside the node folder", tagged kNodeFolderEscape.
inline constexpr ErrorTag kNodeFolderEscape{"path leaves the node folder"};
Error NodeFolderEscape(std::string_view what, std::string_view path);

}  // namespace norvale::bundle
