#include "cli/run_command.h"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/lint.h"
#include "cli/cassette_setup.h"
#include "cli/command_output.h"
#include "cli/interrupt.h"
#include "cli/run_flags.h"
#include "cli/run_once.h"
#include "net/http_client.h"
#include "tools/tools.h"

namespace norvale::cli {

namespace {

constexpr std::string_view kRunUsage =
    "usage: norvale run <bundle-path> [--input key=value ...] [--trace <file>] [--tool "
    "name@version=https://... ...]\n";

}  // namespace

int CmdRun(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintErr(kRunUsage);
    return 1;
  }
  // Before any other thread starts, so that every thread leaves SIGINT and
  // SIGTERM to the watcher. The run's calls all descend from `root`.
  const RunContext root = RunContext().WithCancel();
  WatchInterrupts(root);

  const std::string& bundle_path = args[0];
  auto http = std::make_shared<net::HttpClient>();

  Result<RunFlags> parsed = ParseRunFlags({args.begin() + 1, args.end()}, http);
  if (!parsed) {
    PrintErr(fmt::format("error parsing flags: {}\n", parsed.error().Message()));
    return 1;
  }
  RunFlags& flags = *parsed;
  if (Result<void> taped = UseCassette(*http, flags); !taped) {
    PrintErr(fmt::format("error: {}\n", taped.error().Message()));
    return 1;
  }

  const std::optional<bundle::Bundle> loaded = LoadValidBundle(bundle_path);
  if (!loaded) return 1;
  const bundle::Bundle& b = *loaded;
  // A strict run refuses what lint finds; any other run is warned of it
  // before the flow starts.
  if (flags.strict) {
    if (!PassesLint(b)) return 1;
  } else {
    for (const Error& e : bundle::Lint(b).errors)
      PrintErr(fmt::format("warning: {}\n", e.Message()));
  }

  tools::Registry registry;
  if (!PrepareRun(b, flags, registry)) return 1;
  RunOnceOptions setup;
  setup.http = http;
  return RunOnce(root, bundle_path, b, registry, flags, setup).status;
}

}  // namespace norvale::cli
