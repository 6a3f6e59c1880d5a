// A picture of a bundle: one flow drawn as a Mermaid flowchart or a
// Graphviz DOT graph, with every node labelled by its id and type (and the
// model it calls), the edges the runner follows, routers' branches with
// their conditions, map and loop bodies, parallel branches and the flows of
// subflow nodes as nested clusters. Pure: reads the bundle, writes text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "bundle/bundle.h"

namespace norvale::bundle {

enum class GraphFormat { kMermaid, kDot };

// "mermaid" or "dot"; anything else fails with
// "unknown graph format <name quoted> (want mermaid or dot)".
Result<GraphFormat> ParseGraphFormat(std::string_view name);

// The flow `flow_ref` (name@version; empty: the manifest's entry flow) of
// `b` in `format`, ending in a line break. The same bundle always gives the
// same text. Fails when the flow is not in the bundle, with the runner's
// messages ("flow \"x\" not found in bundle", ...).
Result<std::string> DrawFlow(const Bundle& b, std::string_view flow_ref, GraphFormat format);

}  // namespace norvale::bundle
