// The API-key preflight of the run command: which providers' keys the
// models of a bundle's nodes need and the environment does not hold.
#pragma once

#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "llm/provider_setup.h"

namespace norvale::cli {

// One missing key, with the model strings and node ids that need it, each
// sorted in ascending byte order and listed once.
struct MissingKeyInfo {
  std::string env_var{};
  std::vector<std::string> models{};
  std::vector<std::string> nodes{};
};

// Walks the entry flow and the flows its subflow nodes call (each once) and
// collects, for every provider-prefixed top-level "model" of a node config
// whose key is unset or empty, the model and the node; and, for every
// prompt node with an output schema, the extraction model that
// NORVALE_EXTRACTION_MODEL names, when its key is missing. Sorted by envVar;
// empty when nothing is missing or the manifest's entry is malformed.
std::vector<MissingKeyInfo> CollectMissingKeys(const bundle::Bundle& bundle,
                                               const llm::EnvLookup& env = llm::ProcessEnv());

}  // namespace norvale::cli
