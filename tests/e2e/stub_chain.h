// A bundle the end-to-end tests share: a chain of stub tool_call nodes that
// needs no provider, for runs that only exercise the runner and its files.
#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace norvale::e2e {

// Writes under <dir>/chain a flow of `n` nodes n0 -> n1 -> ... that each call
// the stub tool s@1 (register it with --tool 's@1={...}'); the flow's
// outputs `first` and `last` are the first and the last node's outputs.
inline std::string WriteStubChain(const testing::TempDir& dir, int n) {
  dir.Write("chain/manifest.json",
            R"({"name":"chain","bundle_version":"1","entry":"main@1","tools_required":["s@1"]})");
  dir.Write("chain/nodes/step/1/node.json", R"({"type":"tool_call","config":{"tool":"s@1"}})");
  std::string nodes, edges;
  for (int i = 0; i < n; ++i) {
    nodes += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\":\"step@1\"";
    if (i > 0) {
      edges += (i > 1 ? "," : "") + std::string("{\"from\":\"n") + std::to_string(i - 1) +
               "\",\"to\":\"n" + std::to_string(i) + "\"}";
    }
  }
  dir.Write("chain/flows/main/1/flow.json",
            "{\"entry\":\"n0\",\"nodes\":{" + nodes + "},\"edges\":[" + edges +
                "],\"outputs\":{\"first\":{\"from\":\"$.n0.output\"},\"last\":{\"from\":\"$.n" +
                std::to_string(n - 1) + ".output\"}}}");
  return dir.Path("chain");
}

}  // namespace norvale::e2e
