// Load: reads a bundle directory into a Bundle, and ParseRef. Every file is
// decoded with the same reading rules: unknown keys are ignored, a key
// matches a field regardless of letter case when no exact match exists, null
// leaves a field empty (raw fields keep the text "null"), and a value of the
// wrong JSON kind fails the whole file with a message naming the field.
#include <functional>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "bundle/bundle.h"
#include "json/json.h"

namespace norvale::bundle {
namespace {

using JsonNode = json::Node;
using Kind = JsonNode::Kind;

Error KindError(Kind got, std::string_view wanted) {
  std::string msg = "cannot decode ";
  msg.append(json::KindName(got)).append(" as ").append(wanted);
  return Error::New(std::move(msg));
}

std::string FieldPrefix(std::string_view key) { return "field " + Quote(key); }

// Decodes `v` as a record whose fields `Fields` reads: an object gives its
// fields, null leaves the record empty, another kind fails.
template <auto Fields, class T>
Result<void> DecodeRecord(const JsonNode& v, T& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kObject) return Fail(KindError(v.kind, "object"));
  return Fields(v, out);
}

// The member of `obj` that field `key` reads, when it is present and not
// null; nullptr otherwise. Fails when it is not of kind `want`.
Result<const JsonNode*> ContainerField(const JsonNode& obj, std::string_view key, Kind want) {
  const JsonNode* f = obj.Field(key);
  if (f == nullptr || f->kind == Kind::kNull) return nullptr;
  if (f->kind != want) {
    return FailWrap(FieldPrefix(key), KindError(f->kind, json::KindName(want)));
  }
  return f;
}

// Decodes the object field `key` into `out`, one entry per member, each value
// through `decode`. Of duplicate keys the later wins.
template <class T, class Decode>
Result<void> DecodeMap(const JsonNode& obj, std::string_view key,
                       std::map<std::string, T, std::less<>>& out, Decode decode) {
  Result<const JsonNode*> field = ContainerField(obj, key, Kind::kObject);
  if (!field) return Fail(std::move(field.error()));
  if (*field == nullptr) return {};
  for (const auto& [name, value] : (*field)->members) {
    T item{};
    if (Result<void> r = decode(value, item); !r) {
      return FailWrap(FieldPrefix(key) + "[" + Quote(name) + "]", std::move(r.error()));
    }
    out.insert_or_assign(name, std::move(item));
  }
  return {};
}

Result<void> DecodeStringValue(const JsonNode& v, std::string& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kString) return Fail(KindError(v.kind, "string"));
  out = v.string;
  return {};
}

Result<void> DecodeRawValue(const JsonNode& v, std::string& out) {
  out = std::string(v.raw);
  return {};
}

Result<void> FlowInputFieldFields(const JsonNode& v, FlowInputField& out) {
  return json::DecodeString(v, "type", out.type);
}

Result<void> FlowOutputBindingFields(const JsonNode& v, FlowOutputBinding& out) {
  if (Result<void> r = json::DecodeString(v, "from", out.from); !r) return r;
  // Absent or null from_any stays unset; an empty array is kept as one.
  const JsonNode* any = v.Field("from_any");
  if (any == nullptr || any->kind == Kind::kNull) return {};
  std::vector<std::string> paths;
  if (Result<void> r = json::DecodeStringArray(v, "from_any", paths); !r) return r;
  out.from_any = std::move(paths);
  return {};
}

Result<void> EdgeFields(const JsonNode& v, Edge& out) {
  if (Result<void> r = json::DecodeString(v, "from", out.from); !r) return r;
  return json::DecodeString(v, "to", out.to);
}

Result<void> InputBindingFields(const JsonNode& v, InputBinding& out) {
  if (Result<void> r = json::DecodeString(v, "from", out.from); !r) return r;
  if (const JsonNode* fixed = v.Field("value")) out.value = json::ToValue(*fixed);
  if (Result<void> r = json::DecodeString(v, "type", out.type); !r) return r;
  return json::DecodeBool(v, "optional", out.optional);
}

Result<void> DecodeEdges(const JsonNode& obj, std::vector<Edge>& out) {
  Result<const JsonNode*> field = ContainerField(obj, "edges", Kind::kArray);
  if (!field) return Fail(std::move(field.error()));
  if (*field == nullptr) return {};
  out.reserve((*field)->elements.size());
  for (size_t i = 0; i < (*field)->elements.size(); ++i) {
    Edge e;
    if (Result<void> r = DecodeRecord<EdgeFields>((*field)->elements[i], e); !r) {
      return FailWrap(FieldPrefix("edges") + "[" + std::to_string(i) + "]", std::move(r.error()));
    }
    out.push_back(std::move(e));
  }
  return {};
}

// Parses one bundle file into a record whose fields `Fields` reads. The
// file's top value must be an object; null leaves the record empty.
template <auto Fields, class T>
Result<T> ParseRecord(std::string_view text) {
  Result<JsonNode> tree = json::ParseTree(text);
  if (!tree) return Fail(std::move(tree.error()));
  T out{};
  if (Result<void> r = DecodeRecord<Fields>(*tree, out); !r) return Fail(std::move(r.error()));
  return out;
}

Result<void> ManifestFields(const JsonNode& v, Manifest& m) {
  if (Result<void> r = json::DecodeString(v, "bundle_version", m.bundle_version); !r) return r;
  if (Result<void> r = json::DecodeString(v, "runtime_version", m.runtime_version); !r) return r;
  if (Result<void> r = json::DecodeString(v, "name", m.name); !r) return r;
  if (Result<void> r = json::DecodeString(v, "description", m.description); !r) return r;
  if (Result<void> r = json::DecodeString(v, "entry", m.entry); !r) return r;
  return json::DecodeStringArray(v, "tools_required", m.tools_required);
}

Result<void> FlowFields(const JsonNode& v, Flow& f) {
  if (Result<void> r = json::DecodeString(v, "description", f.description); !r) return r;
  if (Result<void> r =
          DecodeMap(v, "inputs", f.inputs, DecodeRecord<FlowInputFieldFields, FlowInputField>);
      !r)
    return r;
  if (Result<void> r = DecodeMap(v, "outputs", f.outputs,
                                 DecodeRecord<FlowOutputBindingFields, FlowOutputBinding>);
      !r)
    return r;
  if (Result<void> r = json::DecodeString(v, "entry", f.entry); !r) return r;
  if (Result<void> r = DecodeMap(v, "nodes", f.nodes, DecodeStringValue); !r) return r;
  return DecodeEdges(v, f.edges);
}

Result<void> NodeFields(const JsonNode& v, Node& n) {
  if (Result<void> r = json::DecodeString(v, "type", n.type); !r) return r;
  if (Result<void> r = json::DecodeString(v, "description", n.description); !r) return r;
  if (Result<void> r =
          DecodeMap(v, "inputs", n.inputs, DecodeRecord<InputBindingFields, InputBinding>);
      !r)
    return r;
  if (Result<void> r = DecodeMap(v, "output_schema", n.output_schema, DecodeRawValue); !r) return r;
  if (Result<void> r = DecodeMap(v, "config", n.config, DecodeRawValue); !r) return r;
  return json::DecodeString(v, "on_error", n.on_error);
}

Result<void> ToolSignatureFields(const JsonNode& v, ToolSignature& t) {
  if (Result<void> r = json::DecodeString(v, "description", t.description); !r) return r;
  json::DecodeRaw(v, "input_schema", t.input_schema);
  json::DecodeRaw(v, "output_schema", t.output_schema);
  return json::DecodeInt(v, "timeout_seconds", t.timeout_seconds);
}

using StoreFunc = std::function<Result<void>(const std::string& name, const std::string& version,
                                             const std::string& bytes)>;

// The folder every file of the bundle at `path` must lie in.
std::string SealRoot(const std::string& path) { return path.empty() ? "." : path; }

// Walks dir/<name>/<version>/<file_name> in ascending byte order, handing each
// file to `store`; stops at the first error. Entries that are not
// directories (symbolic links included) are skipped; a missing `dir` holds
// nothing. `dir` must lie inside `root` once links are followed (the name
// and version folders below it are never links), and so must each file,
// which must also be a regular file within kBundleFileLimit.
Result<void> LoadVersionedEntities(const SealedFolder& root, const std::string& dir,
                                   const StoreFunc& store, std::string_view file_name) {
  Result<std::vector<DirEntry>> names = ListDir(dir);
  if (!names) {
    if (names.error().Is(kNotFound)) return {};
    return Fail(std::move(names.error()));
  }
  // A node's folder holds the files its executor reads, so the folders may
  // not lead out of the bundle either.
  if (Result<void> sealed = CheckWithin(root, dir); !sealed) return sealed;
  for (const DirEntry& name : *names) {
    if (!name.is_dir) continue;
    const std::string name_dir = JoinPath(dir, name.name);
    Result<std::vector<DirEntry>> versions = ListDir(name_dir);
    if (!versions) return Fail(std::move(versions.error()));
    for (const DirEntry& version : *versions) {
      if (!version.is_dir) continue;
      const std::string file = JoinPath(JoinPath(name_dir, version.name), file_name);
      Result<std::string> bytes = ReadFileWithin(root, file, kBundleFileLimit);
      if (!bytes) return FailWrap("reading " + file, std::move(bytes.error()));
      if (Result<void> r = store(name.name, version.name, *bytes); !r) return r;
    }
  }
  return {};
}

// Files the records of one top-level folder (`flows`, `nodes` or `tools`)
// into `out`. Parse errors name the file by the folder's literal word, so
// they read the same on every platform.
template <auto Fields, class T>
Result<void> LoadKind(const SealedFolder& root, const std::string& path, std::string_view folder,
                      std::string_view file_name, Store<T>& out) {
  StoreFunc store = [&](const std::string& name, const std::string& version,
                        const std::string& bytes) -> Result<void> {
    Result<T> rec = ParseRecord<Fields, T>(bytes);
    if (!rec) {
      std::string prefix(folder);
      prefix.append("/").append(name).append("/").append(version).append("/").append(file_name);
      return FailWrap(prefix, std::move(rec.error()));
    }
    out[name].insert_or_assign(version, std::move(*rec));
    return {};
  };
  return LoadVersionedEntities(root, JoinPath(path, folder), store, file_name);
}

Result<void> LoadManifest(const std::string& path, Bundle& b) {
  Result<std::string> bytes =
      ReadFileWithin(SealRoot(path), JoinPath(path, "manifest.json"), kBundleFileLimit);
  if (!bytes) return FailWrap("manifest.json", std::move(bytes.error()));
  Result<Manifest> m = ParseRecord<ManifestFields, Manifest>(*bytes);
  if (!m) return Fail(std::move(m.error()));
  b.manifest = std::move(*m);
  return {};
}

Result<void> LoadFlows(const SealedFolder& root, const std::string& path, Bundle& b) {
  return LoadKind<FlowFields>(root, path, "flows", "flow.json", b.flows);
}

Result<void> LoadNodes(const SealedFolder& root, const std::string& path, Bundle& b) {
  return LoadKind<NodeFields>(root, path, "nodes", "node.json", b.nodes);
}

Result<void> LoadTools(const SealedFolder& root, const std::string& path, Bundle& b) {
  return LoadKind<ToolSignatureFields>(root, path, "tools", "signature.json", b.tools);
}

template <class T>
const T* Find(const Store<T>& store, std::string_view ref) {
  Ref r = ParseRef(ref);
  if (!r.ok) return nullptr;
  auto name = store.find(r.name);
  if (name == store.end()) return nullptr;
  auto version = name->second.find(r.version);
  return version == name->second.end() ? nullptr : &version->second;
}

}  // namespace

Ref ParseRef(std::string_view ref) {
  const size_t at = ref.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == ref.size()) return {};
  return Ref{std::string(ref.substr(0, at)), std::string(ref.substr(at + 1)), true};
}

const Flow* Bundle::FindFlow(std::string_view ref) const { return Find(flows, ref); }
const Node* Bundle::FindNode(std::string_view ref) const { return Find(nodes, ref); }
const ToolSignature* Bundle::FindTool(std::string_view ref) const { return Find(tools, ref); }

Result<Bundle> Load(const std::string& path) {
  Bundle b;
  b.path = path;
  if (Result<void> r = LoadManifest(path, b); !r) return Fail(std::move(r.error()));
  // Resolved once for every file below it.
  Result<SealedFolder> root = SealFolder(SealRoot(path));
  if (!root) return Fail(std::move(root.error()));
  if (Result<void> r = LoadFlows(*root, path, b); !r) return Fail(std::move(r.error()));
  if (Result<void> r = LoadNodes(*root, path, b); !r) return Fail(std::move(r.error()));
  if (Result<void> r = LoadTools(*root, path, b); !r) return Fail(std::move(r.error()));
  // Settings, prompt files and digests once per node, after the flows that
  // subflow nodes name. None of them fails the load.
  const std::string nodes_dir = JoinPath(path, "nodes");
  for (auto& [name, versions] : b.nodes) {
    for (auto& [version, node] : versions) {
      PrepareNode(node, JoinPath(JoinPath(nodes_dir, name), version), b);
    }
  }
  return b;
}

}  // namespace norvale::bundle
