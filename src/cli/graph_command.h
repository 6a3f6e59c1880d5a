// The `graph` command: prints one flow of a bundle as a Mermaid flowchart
// or a Graphviz DOT graph. Reads the bundle only; runs and calls nothing.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "graph": the bundle path, then
// "--flow name@version" (default: the entry flow) and "--format mermaid|dot"
// (default mermaid), each taking one value. The picture goes to standard
// output; a bad argument, a bundle that does not load or a flow it lacks is
// reported on standard error with status 1.
int CmdGraph(const std::vector<std::string>& args);

}  // namespace norvale::cli
