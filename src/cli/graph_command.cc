/*
 * Turns the arguments into a flow reference and a picture format, loads the bundle, has the bundle
 * layer draw the flow and prints the picture. Each stage reports its own failure and returns 1,
 * and the flags are settled before the bundle is loaded.
 */
#include "cli/graph_command.h"

#include <fmt/core.h>

#include <optional>
#include <string>

#include "base/quote.h"
#include "bundle/bundle.h"
#include "bundle/graph.h"
#include "cli/command_output.h"

namespace norvale::cli {

int CmdGraph(const std::vector<std::string>& args) {
  if (args.empty()) {
    fmt::print(stderr,
               "usage: norvale graph <bundle-path> [--flow name@version] [--format mermaid|dot]\n");
    return 1;
  }
  std::string flow;
  std::string format_name = "mermaid";
  // Flags start at index 1, after the path, and are read in pairs; a repeated flag replaces the
  // earlier value.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    std::string* target = flag == "--flow" ? &flow : flag == "--format" ? &format_name : nullptr;
    if (target == nullptr) {
      fmt::print(stderr, "error parsing flags: unexpected argument {}\n", Quote(flag));
      return 1;
    }
    // A flag in last place has no value, so this must come before args[i + 1] is read.
    if (i + 1 == args.size()) {
      fmt::print(stderr, "error parsing flags: {} requires {}\n", flag,
                 target == &flow ? "a name@version argument" : "mermaid or dot");
      return 1;
    }
    *target = args[i + 1];
  }
  Result<bundle::GraphFormat> format = bundle::ParseGraphFormat(format_name);
  if (!format) {
    fmt::print(stderr, "error parsing flags: --format: {}\n", format.error().Message());
    return 1;
  }
  std::optional<bundle::Bundle> b = LoadBundleArgument(args, "graph");
  if (!b) return 1;
  Result<std::string> picture = bundle::DrawFlow(*b, flow, *format);
  if (!picture) {
    fmt::print(stderr, "error: {}\n", picture.error().Message());
    return 1;
  }
  return PrintResult(*picture);
}

}  // namespace norvale::cli
