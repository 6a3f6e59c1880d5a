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

Error kindError(Kind got, std::string_view wanted) {
  std::string msg = "cannot decode ";
  msg.append(json::KindName(got)).append(" as ").append(wanted);
  return Error::New(std::move(msg));
}

std::string fieldPrefix(std::string_view key) { return "field " + Quote(key); }

// Decodes `v` as a record whose fields `Fields` reads: an object gives its
// fields, null leaves the record empty, another kind fails.
template <auto Fields, class T>
Result<void> decodeRecord(const JsonNode& v, T& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kObject) return Fail(kindError(v.kind, "object"));
  return Fields(v, out);
}

// The member of `obj` that field `key` reads, when it is present and not
// null; nullptr otherwise. Fails when it is not of kind `want`.
Result<const JsonNode*> containerField(const JsonNode& obj, std::string_view key, Kind want) {
  const JsonNode* f = obj.Field(key);
  if (f == nullptr || f->kind == Kind::kNull) return nullptr;
  if (f->kind != want) {
    return FailWrap(fieldPrefix(key), kindError(f->kind, json::KindName(want)));
  }
  return f;
}

// Decodes the object field `key` into `out`, one entry per member, each value
// through `decode`. Of duplicate keys the later wins.
template <class T, class Decode>
Result<void> decodeMap(const JsonNode& obj, std::string_view key,
                       std::map<std::string, T, std::less<>>& out, Decode decode) {
  Result<const JsonNode*> field = containerField(obj, key, Kind::kObject);
  if (!field) return Fail(std::move(field.error()));
  if (*field == nullptr) return {};
  for (const auto& [name, value] : (*field)->members) {
    T item{};
    if (Result<void> r = decode(value, item); !r) {
      return FailWrap(fieldPrefix(key) + "[" + Quote(name) + "]", std::move(r.error()));
    }
    out.insert_or_assign(name, std::move(item));
  }
  return {};
}

Result<void> decodeStringValue(const JsonNode& v, std::string& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kString) return Fail(kindError(v.kind, "string"));
  out = v.string;
  return {};
}

Result<void> decodeRawValue(const JsonNode& v, std::string& out) {
  out = std::string(v.raw);
  return {};
}

Result<void> flowInputFieldFields(const JsonNode& v, FlowInputField& out) {
  return json::DecodeString(v, "type", out.Type);
}

Result<void> flowOutputBindingFields(const JsonNode& v, FlowOutputBinding& out) {
  if (Result<void> r = json::DecodeString(v, "from", out.From); !r) return r;
  // Absent or null from_any stays unset; an empty array is kept as one.
  const JsonNode* any = v.Field("from_any");
  if (any == nullptr || any->kind == Kind::kNull) return {};
  std::vector<std::string> paths;
  if (Result<void> r = json::DecodeStringArray(v, "from_any", paths); !r) return r;
  out.FromAny = std::move(paths);
  return {};
}

Result<void> edgeFields(const JsonNode& v, Edge& out) {
  if (Result<void> r = json::DecodeString(v, "from", out.From); !r) return r;
  return json::DecodeString(v, "to", out.To);
}

Result<void> inputBindingFields(const JsonNode& v, InputBinding& out) {
  if (Result<void> r = json::DecodeString(v, "from", out.From); !r) return r;
  if (Result<void> r = json::DecodeString(v, "type", out.Type); !r) return r;
  return json::DecodeBool(v, "optional", out.Optional);
}

Result<void> decodeEdges(const JsonNode& obj, std::vector<Edge>& out) {
  Result<const JsonNode*> field = containerField(obj, "edges", Kind::kArray);
  if (!field) return Fail(std::move(field.error()));
  if (*field == nullptr) return {};
  out.reserve((*field)->elements.size());
  for (size_t i = 0; i < (*field)->elements.size(); ++i) {
    Edge e;
    if (Result<void> r = decodeRecord<edgeFields>((*field)->elements[i], e); !r) {
      return FailWrap(fieldPrefix("edges") + "[" + std::to_string(i) + "]", std::move(r.error()));
    }
    out.push_back(std::move(e));
  }
  return {};
}

// Parses one bundle file into a record whose fields `Fields` reads. The
// file's top value must be an object; null leaves the record empty.
template <auto Fields, class T>
Result<T> parseRecord(std::string_view text) {
  Result<JsonNode> tree = json::ParseTree(text);
  if (!tree) return Fail(std::move(tree.error()));
  T out{};
  if (Result<void> r = decodeRecord<Fields>(*tree, out); !r) return Fail(std::move(r.error()));
  return out;
}

Result<void> manifestFields(const JsonNode& v, Manifest& m) {
  if (Result<void> r = json::DecodeString(v, "bundle_version", m.BundleVersion); !r) return r;
  if (Result<void> r = json::DecodeString(v, "runtime_version", m.RuntimeVersion); !r) return r;
  if (Result<void> r = json::DecodeString(v, "name", m.Name); !r) return r;
  if (Result<void> r = json::DecodeString(v, "description", m.Description); !r) return r;
  if (Result<void> r = json::DecodeString(v, "entry", m.Entry); !r) return r;
  return json::DecodeStringArray(v, "tools_required", m.ToolsRequired);
}

Result<void> flowFields(const JsonNode& v, Flow& f) {
  if (Result<void> r = json::DecodeString(v, "description", f.Description); !r) return r;
  if (Result<void> r =
          decodeMap(v, "inputs", f.Inputs, decodeRecord<flowInputFieldFields, FlowInputField>);
      !r)
    return r;
  if (Result<void> r = decodeMap(v, "outputs", f.Outputs,
                                 decodeRecord<flowOutputBindingFields, FlowOutputBinding>);
      !r)
    return r;
  if (Result<void> r = json::DecodeString(v, "entry", f.Entry); !r) return r;
  if (Result<void> r = decodeMap(v, "nodes", f.Nodes, decodeStringValue); !r) return r;
  return decodeEdges(v, f.Edges);
}

Result<void> nodeFields(const JsonNode& v, Node& n) {
  if (Result<void> r = json::DecodeString(v, "type", n.Type); !r) return r;
  if (Result<void> r = json::DecodeString(v, "description", n.Description); !r) return r;
  if (Result<void> r =
          decodeMap(v, "inputs", n.Inputs, decodeRecord<inputBindingFields, InputBinding>);
      !r)
    return r;
  if (Result<void> r = decodeMap(v, "output_schema", n.OutputSchema, decodeRawValue); !r) return r;
  if (Result<void> r = decodeMap(v, "config", n.Config, decodeRawValue); !r) return r;
  return json::DecodeString(v, "on_error", n.OnError);
}

Result<void> toolSignatureFields(const JsonNode& v, ToolSignature& t) {
  if (Result<void> r = json::DecodeString(v, "description", t.Description); !r) return r;
  json::DecodeRaw(v, "input_schema", t.InputSchema);
  json::DecodeRaw(v, "output_schema", t.OutputSchema);
  return json::DecodeInt(v, "timeout_seconds", t.TimeoutSeconds);
}

using StoreFunc = std::function<Result<void>(const std::string& name, const std::string& version,
                                             const std::string& bytes)>;

// The folder every file of the bundle at `path` must lie in.
std::string sealRoot(const std::string& path) { return path.empty() ? "." : path; }

// Walks dir/<name>/<version>/<file_name> in ascending byte order, handing each
// file to `store`; stops at the first error. Entries that are not
// directories (symbolic links included) are skipped; a missing `dir` holds
// nothing. `dir` must lie inside `root` once links are followed (the name
// and version folders below it are never links), and so must each file,
// which must also be a regular file within kBundleFileLimit.
Result<void> loadVersionedEntities(const SealedFolder& root, const std::string& dir,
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
Result<void> loadKind(const SealedFolder& root, const std::string& path, std::string_view folder,
                      std::string_view file_name, Store<T>& out) {
  StoreFunc store = [&](const std::string& name, const std::string& version,
                        const std::string& bytes) -> Result<void> {
    Result<T> rec = parseRecord<Fields, T>(bytes);
    if (!rec) {
      std::string prefix(folder);
      prefix.append("/").append(name).append("/").append(version).append("/").append(file_name);
      return FailWrap(prefix, std::move(rec.error()));
    }
    out[name].insert_or_assign(version, std::move(*rec));
    return {};
  };
  return loadVersionedEntities(root, JoinPath(path, folder), store, file_name);
}

Result<void> loadManifest(const std::string& path, Bundle& b) {
  Result<std::string> bytes =
      ReadFileWithin(sealRoot(path), JoinPath(path, "manifest.json"), kBundleFileLimit);
  if (!bytes) return FailWrap("manifest.json", std::move(bytes.error()));
  Result<Manifest> m = parseRecord<manifestFields, Manifest>(*bytes);
  if (!m) return Fail(std::move(m.error()));
  b.Manifest = std::move(*m);
  return {};
}

Result<void> loadFlows(const SealedFolder& root, const std::string& path, Bundle& b) {
  return loadKind<flowFields>(root, path, "flows", "flow.json", b.Flows);
}

Result<void> loadNodes(const SealedFolder& root, const std::string& path, Bundle& b) {
  return loadKind<nodeFields>(root, path, "nodes", "node.json", b.Nodes);
}

Result<void> loadTools(const SealedFolder& root, const std::string& path, Bundle& b) {
  return loadKind<toolSignatureFields>(root, path, "tools", "signature.json", b.Tools);
}

template <class T>
const T* find(const Store<T>& store, std::string_view ref) {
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

const Flow* Bundle::FindFlow(std::string_view ref) const { return find(Flows, ref); }
const Node* Bundle::FindNode(std::string_view ref) const { return find(Nodes, ref); }
const ToolSignature* Bundle::FindTool(std::string_view ref) const { return find(Tools, ref); }

Result<Bundle> Load(const std::string& path) {
  Bundle b;
  b.Path = path;
  if (Result<void> r = loadManifest(path, b); !r) return Fail(std::move(r.error()));
  // Resolved once for every file below it.
  Result<SealedFolder> root = SealFolder(sealRoot(path));
  if (!root) return Fail(std::move(root.error()));
  if (Result<void> r = loadFlows(*root, path, b); !r) return Fail(std::move(r.error()));
  if (Result<void> r = loadNodes(*root, path, b); !r) return Fail(std::move(r.error()));
  if (Result<void> r = loadTools(*root, path, b); !r) return Fail(std::move(r.error()));
  // Settings, prompt files and digests once per node, after the flows that
  // subflow nodes name. None of them fails the load.
  const std::string nodes_dir = JoinPath(path, "nodes");
  for (auto& [name, versions] : b.Nodes) {
    for (auto& [version, node] : versions) {
      PrepareNode(node, JoinPath(JoinPath(nodes_dir, name), version), b);
    }
  }
  return b;
}

}  // namespace norvale::bundle
