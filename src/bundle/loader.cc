// Load: reads a bundle directory into a Bundle, and ParseRef. Every file is
// decoded with the same reading rules: unknown keys are ignored, a key
// matches a field regardless of letter case when no exact match exists, null
// leaves a field empty (raw fields keep the text "null"), and a value of the
// wrong JSON kind fails the whole file with a message naming the field.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "base/run_context.h"
#include "base/task_group.h"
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
  if (Result<void> r = json::DecodeString(v, "type", out.type); !r) return r;
  if (const JsonNode* schema = v.Field("schema");
      schema != nullptr && schema->kind != Kind::kNull) {
    out.schema = json::ToValue(*schema);
  }
  if (const JsonNode* fallback = v.Field("default")) out.default_value = json::ToValue(*fallback);
  if (Result<void> r = json::DecodeBool(v, "required", out.required); !r) return r;
  return json::DecodeString(v, "description", out.description);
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

// The folder every file of the bundle at `path` must lie in.
std::string SealRoot(const std::string& path) { return path.empty() ? "." : path; }

// Runs `work(i)` for every i below `count`, on up to one thread per core
// when there is enough work to pay for starting them.
void ForEachIndex(size_t count, const std::function<void(size_t)>& work) {
  constexpr size_t kPerThread = 64;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t threads = std::min(cores, count / kPerThread);
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  if (threads <= 1) {
    drain();
    return;
  }
  TaskGroup group(RunContext(), threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    group.Go([&](const RunContext&) -> Result<void> {
      drain();
      return {};
    });
  }
  drain();
  (void)group.Wait();
}

// What one version folder gave: its record, or the error that stops the
// load there. A node also keeps its folder as listed, for PrepareNode.
template <class T>
struct Version {
  std::string name;
  Result<T> record;
  std::optional<ListedNodeFolder> listed;
};

// What one <name> folder gave: its versions in ascending order, up to and
// including the first that failed, or the error of listing it.
template <class T>
struct NameFolder {
  std::string name;
  std::optional<Error> list_error;
  std::vector<Version<T>> versions;
};

// Walks <root>/<folder>/<name>/<version>/<file_name> in ascending byte order
// and parses each file with `Fields`: the names are listed first, then each
// name folder is listed, read and parsed on its own, several at once; the
// results are kept in walk order so that the first error in that order is
// the one reported. Entries that are not directories (symbolic links
// included) are skipped; a missing folder holds nothing. The folder must
// lie inside the bundle once links are followed (the name and version
// folders below it are never links), and so must each file, which must
// also be a regular file within kBundleFileLimit. Node folders are listed
// as well, for their digests.
template <auto Fields, class T>
Result<std::vector<NameFolder<T>>> WalkKind(const FolderHandle& root, const std::string& path,
                                            std::string_view folder, std::string_view file_name) {
  const std::string dir = JoinPath(path, folder);
  Result<std::vector<DirEntry>> names = ListDirBelow(root, folder, dir);
  if (!names) {
    if (names.error().Is(kNotFound)) return std::vector<NameFolder<T>>();
    return Fail(std::move(names.error()));
  }
  // A node's folder holds the files its executor reads, so the folders may
  // not lead out of the bundle either.
  if (Result<void> sealed = CheckWithin(root.Sealed(), dir); !sealed) return Fail(sealed.error());
  constexpr bool kNodes = std::is_same_v<T, Node>;
  // Where the node folders resolve: below where the folder itself does.
  std::string dir_real;
  if constexpr (kNodes) {
    Result<SealedFolder> sealed = SealFolder(dir);
    if (!sealed) return Fail(std::move(sealed.error()));
    dir_real = std::move(sealed->real);
  }
  std::vector<NameFolder<T>> out;
  for (DirEntry& name : *names) {
    if (name.is_dir) out.push_back(NameFolder<T>{std::move(name.name), std::nullopt, {}});
  }
  ForEachIndex(out.size(), [&](size_t i) {
    NameFolder<T>& found = out[i];
    const std::string rel_name = std::string(folder) + "/" + found.name;
    const std::string name_dir = JoinPath(dir, found.name);
    Result<std::vector<DirEntry>> versions = ListDirBelow(root, rel_name, name_dir);
    if (!versions) {
      found.list_error = std::move(versions.error());
      return;
    }
    for (const DirEntry& version : *versions) {
      if (!version.is_dir) continue;
      const std::string rel_version = rel_name + "/" + version.name;
      const std::string version_dir = JoinPath(name_dir, version.name);
      const std::string file = JoinPath(version_dir, file_name);
      Version<T>& v = found.versions.emplace_back(Version<T>{version.name, T{}, std::nullopt});
      bool direct = false;
      Result<std::string> bytes = ReadFileBelow(root, rel_version + "/" + std::string(file_name),
                                                file, kBundleFileLimit, &direct);
      if (!bytes) {
        v.record = FailWrap("reading " + file, std::move(bytes.error()));
        return;
      }
      v.record = ParseRecord<Fields, T>(*bytes);
      if (!v.record) {
        std::string prefix(folder);
        prefix.append("/").append(found.name).append("/").append(version.name).append("/");
        prefix.append(file_name);
        v.record = FailWrap(prefix, std::move(v.record.error()));
        return;
      }
      // The node's digests may come from these bytes when node.json lies
      // in the node's folder itself (a link could lead elsewhere in the
      // bundle); a folder that cannot be listed is left to PrepareNode's
      // own reading, which reports it in the digests.
      if constexpr (kNodes) {
        if (!direct) continue;
        Result<std::vector<DirEntry>> entries = ListDirBelow(root, rel_version, version_dir);
        if (!entries) continue;
        v.listed = ListedNodeFolder{
            SealedFolder{version_dir, dir_real + "/" + found.name + "/" + version.name},
            *std::move(entries), *std::move(bytes)};
      }
    }
  });
  return out;
}

// Files the records of one top-level folder (`flows`, `nodes` or `tools`)
// into `store`, stopping at the first error in walk order. Parse errors
// name the file by the folder's literal word, so they read the same on
// every platform.
template <auto Fields, class T>
Result<std::vector<NameFolder<T>>> LoadKind(const FolderHandle& root, const std::string& path,
                                            std::string_view folder, std::string_view file_name,
                                            Store<T>& store) {
  Result<std::vector<NameFolder<T>>> walked = WalkKind<Fields, T>(root, path, folder, file_name);
  if (!walked) return walked;
  for (NameFolder<T>& found : *walked) {
    if (found.list_error) return Fail(std::move(*found.list_error));
    for (Version<T>& v : found.versions) {
      if (!v.record) return Fail(std::move(v.record.error()));
      store[found.name].insert_or_assign(v.name, *std::move(v.record));
    }
  }
  return walked;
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

// Settings, prompt files and digests once per node, after the flows that
// subflow nodes name, several nodes at once. None of them fails the load.
void PrepareNodes(const std::string& path, const std::vector<NameFolder<Node>>& walked, Bundle& b) {
  struct Pending {
    Node* node;
    const std::string* name;
    const Version<Node>* version;
  };
  std::vector<Pending> pending;
  for (const NameFolder<Node>& found : walked) {
    for (const Version<Node>& v : found.versions) {
      pending.push_back(Pending{&b.nodes.find(found.name)->second.at(v.name), &found.name, &v});
    }
  }
  const std::string nodes_dir = JoinPath(path, "nodes");
  ForEachIndex(pending.size(), [&](size_t i) {
    const Pending& p = pending[i];
    if (p.version->listed) {
      PrepareNode(*p.node, *p.version->listed, b);
    } else {
      PrepareNode(*p.node, JoinPath(JoinPath(nodes_dir, *p.name), p.version->name), b);
    }
  });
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
  // Resolved and opened once for every file below it.
  Result<SealedFolder> sealed = SealFolder(SealRoot(path));
  if (!sealed) return Fail(std::move(sealed.error()));
  const FolderHandle root = OpenFolder(*sealed);
  if (auto r = LoadKind<FlowFields>(root, path, "flows", "flow.json", b.flows); !r) {
    return Fail(std::move(r.error()));
  }
  auto nodes = LoadKind<NodeFields>(root, path, "nodes", "node.json", b.nodes);
  if (!nodes) return Fail(std::move(nodes.error()));
  if (auto r = LoadKind<ToolSignatureFields>(root, path, "tools", "signature.json", b.tools); !r) {
    return Fail(std::move(r.error()));
  }
  PrepareNodes(path, *nodes, b);
  return b;
}

}  // namespace norvale::bundle
