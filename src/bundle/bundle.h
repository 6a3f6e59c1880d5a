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
#include "bundle/node_settings.h"

namespace norvale::bundle {

// Ordered maps: every walk over a bundle map runs in ascending key order.
template <class T>
using Versions = std::map<std::string, T, std::less<>>;
template <class T>
using Store = std::map<std::string, Versions<T>, std::less<>>;

struct Manifest {
  std::string BundleVersion;
  std::string RuntimeVersion;
  std::string Name;
  std::string Description;
  std::string Entry;  // ref of the entry flow
  std::vector<std::string> ToolsRequired;
};

struct FlowInputField {
  std::string Type;
};

struct FlowOutputBinding {
  std::string From;
  // Absent (or null) is distinct from an empty array.
  std::optional<std::vector<std::string>> FromAny;
};

struct Edge {
  std::string From;
  std::string To;
};

struct Flow {
  std::string Description;
  std::map<std::string, FlowInputField, std::less<>> Inputs;
  std::map<std::string, FlowOutputBinding, std::less<>> Outputs;
  std::string Entry;
  std::map<std::string, std::string, std::less<>> Nodes;  // node id -> ref
  std::vector<Edge> Edges;
};

struct InputBinding {
  std::string From;
  std::string Type;
  bool Optional = false;
};

// Raw JSON: the exact text of a value as written in the file; `null` stays
// the text "null", an absent key is no entry.
using RawMap = std::map<std::string, std::string, std::less<>>;

struct Node {
  std::string Type;
  std::string Description;
  std::map<std::string, InputBinding, std::less<>> Inputs;
  RawMap OutputSchema;
  RawMap Config;
  std::string OnError;

  // Built once from the fields above by Load (or PrepareNode). A failure is
  // the error the node's executor reports when the node runs.
  Result<NodeSettings> settings;
  Result<OnErrorPolicy> on_error_policy;
  Result<NodeDigests> digests;
};

struct ToolSignature {
  std::string Description;
  std::string InputSchema;   // raw JSON, empty when absent
  std::string OutputSchema;  // raw JSON, empty when absent
  int64_t TimeoutSeconds = 0;
};

struct Bundle {
  std::string Path;  // as passed to Load, not cleaned
  bundle::Manifest Manifest;
  Store<Flow> Flows;
  Store<Node> Nodes;
  Store<ToolSignature> Tools;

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
