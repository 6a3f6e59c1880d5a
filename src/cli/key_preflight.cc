#include "cli/key_preflight.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "engine/extract.h"
#include "json/json.h"

namespace norvale::cli {
namespace {

// A variable that is unset or empty gives "".
std::string Get(const llm::EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

std::optional<std::string_view> EnvVarOf(std::string_view provider) {
  for (const llm::ProviderEnvVar& p : llm::kProviderEnvVars) {
    if (p.provider == provider) return p.env_var;
  }
  return std::nullopt;
}

// The string a raw JSON config value holds, or nullopt when it is not a string.
std::optional<std::string> RawString(const bundle::RawMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  Result<Value> v = json::Parse(it->second);
  if (!v || !v->IsString()) return std::nullopt;
  return v->AsString();
}

struct Detail {
  std::set<std::string> models;
  std::set<std::string> nodes;
};

class KeyCollector {
 public:
  KeyCollector(const bundle::Bundle& b, const llm::EnvLookup& env) : bundle_(b), env_(env) {}

  void Visit(const std::string& name, const std::string& version) {
    if (!visited_.insert(name + "@" + version).second) return;
    const bundle::Flow* flow = bundle_.FindFlow(name + "@" + version);
    if (flow == nullptr) return;
    for (const auto& [node_id, ref] : flow->nodes) {
      const bundle::Node* node = bundle_.FindNode(ref);
      if (node == nullptr) continue;
      if (std::optional<std::string> model = RawString(node->config, "model")) {
        NoteModel(*model, node_id);
      }
      // A node with an output schema may fall back to the extraction model:
      // by default Anthropic's or the node's own provider's, whose keys the
      // run has, unless the environment names another.
      if (node->type == "prompt" && !node->output_schema.empty()) {
        if (std::string chosen = Get(env_, engine::kExtractionModelVar); !chosen.empty()) {
          NoteModel(chosen, node_id);
        }
      }
      if (node->type == "subflow") {
        if (std::optional<std::string> sub = RawString(node->config, "flow")) {
          bundle::Ref r = bundle::ParseRef(*sub);
          if (r.ok) Visit(r.name, r.version);
        }
      }
    }
  }

  std::vector<MissingKeyInfo> Result() const {
    std::vector<MissingKeyInfo> out;  // the map keeps them sorted by variable
    for (const auto& [var, d] : missing_) {
      out.push_back({var, {d.models.begin(), d.models.end()}, {d.nodes.begin(), d.nodes.end()}});
    }
    return out;
  }

 private:
  void NoteModel(const std::string& model, const std::string& node_id) {
    size_t slash = model.find('/');
    if (slash == std::string::npos) return;
    std::optional<std::string_view> var = EnvVarOf(std::string_view(model).substr(0, slash));
    if (!var || !Get(env_, *var).empty()) return;
    Detail& d = missing_[std::string(*var)];
    d.models.insert(model);
    d.nodes.insert(node_id);
  }

  const bundle::Bundle& bundle_;
  const llm::EnvLookup& env_;
  std::set<std::string> visited_;
  std::map<std::string, Detail> missing_;
};

}  // namespace

std::vector<MissingKeyInfo> CollectMissingKeys(const bundle::Bundle& bundle,
                                               const llm::EnvLookup& env) {
  bundle::Ref entry = bundle::ParseRef(bundle.manifest.entry);
  if (!entry.ok) return {};
  KeyCollector collector(bundle, env);
  collector.Visit(entry.name, entry.version);
  return collector.Result();
}

}  // namespace norvale::cli
