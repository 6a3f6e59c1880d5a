#include "cli/run_command.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/clock.h"
#include "base/file.h"
#include "base/quote.h"
#include "bundle/bundle.h"
#include "cli/run_flags.h"
#include "engine/flow.h"
#include "exec/snapshot.h"
#include "exec/tools.h"
#include "json/json.h"
#include "llm/provider_setup.h"
#include "net/http_client.h"
#include "reuse/memo.h"
#include "trace/trace.h"

namespace norvale::cli {

namespace {

constexpr std::string_view kRunUsage =
    "usage: norvale run <bundle-path> [--input key=value ...] [--trace <file>] [--tool "
    "name@version=https://... ...]\n";

constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;

// The run record of SDK mode, written to <run dir>/meta.json.
struct RunMeta {
  std::string run_id{};
  std::string bundle{};
  int64_t started_at = 0;
  int64_t finished_at = 0;  // left out while 0
  std::string status{};     // running, done or error
  std::string error{};      // left out while empty
};

Result<void> writeMeta(const std::string& run_dir, const RunMeta& meta) {
  json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("run_id");
  w.String(meta.run_id);
  w.Key("bundle");
  w.String(meta.bundle);
  w.Key("started_at");
  w.Int(meta.started_at);
  if (meta.finished_at != 0) {
    w.Key("finished_at");
    w.Int(meta.finished_at);
  }
  w.Key("status");
  w.String(meta.status);
  if (!meta.error.empty()) {
    w.Key("error");
    w.String(meta.error);
  }
  w.EndObject();
  return AtomicWriteFile(JoinPath(run_dir, "meta.json"), w.text(), kFileMode);
}

// The run id names a folder under <data-dir>/runs/, so it must be one plain
// path component: anything else could write outside the data folder.
bool isPlainComponent(std::string_view id) {
  return id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void printErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Registers the command-line tools, each with the bundle's signature for its
// ref when the bundle has one, so descriptions, schemas and time limits
// under tools/ take effect. A malformed ref is silently left out.
void registerTools(exec::Registry& registry, const RunFlags& flags, const bundle::Bundle& b) {
  for (const auto& [ref, tool] : flags.tools) {
    const bundle::ToolSignature* sig = b.FindTool(ref);
    (void)registry.Register(ref, tool, sig != nullptr ? *sig : bundle::ToolSignature{});
  }
}

// Checks --from and --to against the entry flow. Returns false after
// reporting a problem.
bool checkPartialRun(const bundle::Bundle& b, const RunFlags& flags) {
  const std::string& entry = b.Manifest.Entry;
  if (!bundle::ParseRef(entry).ok) {
    printErr(fmt::format("error: manifest.entry {}: invalid name@version format\n", Quote(entry)));
    return false;
  }
  const bundle::Flow* flow = b.FindFlow(entry);
  if (flow == nullptr) {
    printErr(fmt::format("error: entry flow {} not found in bundle\n", Quote(entry)));
    return false;
  }
  for (auto [flag, node] : {std::pair<std::string_view, const std::string*>{"--from", &flags.from},
                            {"--to", &flags.to}}) {
    if (!node->empty() && !flow->Nodes.contains(*node)) {
      printErr(fmt::format("error: {} {}: node not found in flow {}\n", flag, Quote(*node),
                           Quote(entry)));
      return false;
    }
  }
  return true;
}

// The report of missing API keys: per key, the models and nodes that need
// it, how to fix it, and one "missing-api-key:" line for programs to read.
std::string missingKeyReport(const bundle::Bundle& b,
                             const std::vector<llm::MissingKeyInfo>& missing) {
  std::string report = fmt::format("error: missing API key(s) required to run bundle {}\n\n",
                                   Quote(b.Manifest.Name));
  for (const llm::MissingKeyInfo& info : missing) {
    report += fmt::format("  {}\n", info.envVar);
    report += fmt::format("    models : {}\n", fmt::join(info.models, ", "));
    report += fmt::format("    nodes  : {}\n", fmt::join(info.nodes, ", "));
    report += fmt::format("    fix    : export {}=<your-key>\n\n", info.envVar);
    report += fmt::format("missing-api-key: {}\n", info.envVar);
  }
  return report;
}

}  // namespace

int CmdRun(const std::vector<std::string>& args) {
  if (args.empty()) {
    printErr(kRunUsage);
    return 1;
  }
  const std::string& bundle_path = args[0];
  auto http = std::make_shared<const net::HttpClient>();

  Result<RunFlags> parsed = parseRunFlags({args.begin() + 1, args.end()}, http);
  if (!parsed) {
    printErr(fmt::format("error parsing flags: {}\n", parsed.error().message()));
    return 1;
  }
  RunFlags& flags = *parsed;

  Result<bundle::Bundle> loaded = bundle::Load(bundle_path);
  if (!loaded) {
    printErr(fmt::format("error loading bundle: {}\n", loaded.error().message()));
    return 1;
  }
  const bundle::Bundle& b = *loaded;
  if (std::vector<Error> errs = bundle::Validate(b); !errs.empty()) {
    std::string report = fmt::format("{} validation error(s):\n", errs.size());
    for (const Error& e : errs) report += fmt::format("  - {}\n", e.message());
    printErr(report);
    return 1;
  }

  exec::Registry registry;
  registerTools(registry, flags, b);
  if (std::vector<std::string> missing = registry.MissingTools(b); !missing.empty()) {
    std::string report =
        fmt::format("error: {} required tool(s) not registered:\n", missing.size());
    for (const std::string& ref : missing) report += fmt::format("  - {}\n", ref);
    report +=
        "hint: use --tool name@version='{\"key\":\"value\"}' for a stub or --tool "
        "name@version=https://... for an HTTP service\n";
    printErr(report);
    return 1;
  }

  if ((!flags.from.empty() || !flags.to.empty()) && !checkPartialRun(b, flags)) return 1;

  if (std::vector<llm::MissingKeyInfo> missing = llm::collectMissingKeys(b); !missing.empty()) {
    printErr(missingKeyReport(b, missing));
    return 1;
  }

  RunMeta meta{.run_id = flags.runID, .bundle = bundle_path, .started_at = UnixMillis()};

  const bool sdk_mode = !flags.dataDir.empty();
  std::string run_dir;
  if (sdk_mode) {
    if (flags.runID.empty()) {
      printErr("error: --run-id is required when --data-dir is set\n");
      return 1;
    }
    if (!isPlainComponent(flags.runID)) {
      printErr(fmt::format(
          "error: --run-id {}: must be a single path component (no \"/\" or \"\\\", not "
          "\".\" or \"..\")\n",
          Quote(flags.runID)));
      return 1;
    }
    run_dir = JoinPath(JoinPath(flags.dataDir, "runs"), flags.runID);
    if (Result<void> made = MakeDirs(run_dir, kDirMode); !made) {
      printErr(fmt::format("error creating run directory: {}\n", made.error().message()));
      return 1;
    }
    meta.status = "running";
    if (Result<void> written = writeMeta(run_dir, meta); !written) {
      printErr(fmt::format("error writing meta: {}\n", written.error().message()));
      return 1;
    }
  }

  std::unique_ptr<trace::FileSink> trace_file;
  std::unique_ptr<trace::FileSink> stdout_sink;
  std::unique_ptr<trace::TeeSink> tee;
  trace::Sink* json_sink = nullptr;
  if (sdk_mode || !flags.traceFile.empty()) {
    auto opened = sdk_mode ? trace::FileSink::Append(JoinPath(run_dir, "trace.jsonl"))
                           : trace::FileSink::Create(flags.traceFile);
    if (!opened) {
      printErr(fmt::format("error creating trace file: {}\n", opened.error().message()));
      return 1;
    }
    trace_file = std::move(*opened);
    json_sink = trace_file.get();
    if (sdk_mode) {
      stdout_sink = std::make_unique<trace::FileSink>(STDOUT_FILENO);
      tee = std::make_unique<trace::TeeSink>(stdout_sink.get(), trace_file.get());
      json_sink = tee.get();
    }
  }
  trace::FileSink stderr_sink(STDERR_FILENO);
  trace::Tracer tracer(json_sink, &stderr_sink, /*buffered=*/true);
  RunContext ctx = trace::ContextWithTracer(RunContext(), &tracer);
  llm::ProviderRegistry providers = llm::buildProviderRegistry();

  if (!flags.resumeFile.empty() &&
      (!flags.inputs.empty() || !flags.from.empty() || !flags.seedFile.empty())) {
    printErr(
        "error: --resume cannot be combined with --input, --inputs-file, --from, or --seed "
        "(state is in the snapshot)\n");
    return 1;
  }

  std::optional<engine::RunOptions> options;
  if (!flags.from.empty() || !flags.to.empty()) {
    options.emplace();
    options->From = flags.from;
    options->To = flags.to;
  }
  if (!flags.seedFile.empty()) {
    Result<std::string> text = ReadFile(flags.seedFile);
    if (!text) {
      printErr(fmt::format("error reading seed file: {}\n", text.error().message()));
      return 1;
    }
    Result<std::optional<Object>> seeds = json::ReadObjectField(*text, "seed_outputs");
    if (!seeds) {
      printErr(fmt::format("error parsing seed file {}: {}\n", Quote(flags.seedFile),
                           seeds.error().message()));
      return 1;
    }
    if (!options) options.emplace();
    options->SeedOutputs = std::move(*seeds).value_or(Object());
  }
  std::unique_ptr<reuse::PriorOutputs> pool;
  if (!flags.priorOutputsFile.empty() || !flags.priorOutputsOutFile.empty()) {
    pool = reuse::LoadPriorOutputs(flags.priorOutputsFile);
    if (!options) options.emplace();
    options->PriorOutputs = pool.get();
    options->Advisory = flags.advisory;
  } else if (!flags.advisory.empty()) {
    printErr("error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n");
    return 1;
  }
  if (!flags.checkpointFile.empty()) {
    if (!options) options.emplace();
    options->Checkpoint = exec::CheckpointWriter(flags.checkpointFile);
  }
  if (!flags.resumeFile.empty() && !flags.to.empty()) {
    if (!options) options.emplace();
    options->To = flags.to;
  }

  const engine::RunOptions* opts = options ? &*options : nullptr;
  Result<Object> outputs = Object();
  if (!flags.resumeFile.empty()) {
    Result<std::string> text = ReadFile(flags.resumeFile);
    if (!text) {
      printErr(fmt::format("error reading snapshot file: {}\n", text.error().message()));
      return 1;
    }
    Result<exec::Snapshot> snapshot = exec::DecodeSnapshot(*text);
    if (!snapshot) {
      printErr(fmt::format("error parsing snapshot file {}: {}\n", Quote(flags.resumeFile),
                           snapshot.error().message()));
      return 1;
    }
    if (sdk_mode && flags.runID != snapshot->RunID) {
      printErr(fmt::format("error: --run-id {} does not match snapshot run_id {}\n",
                           Quote(flags.runID), Quote(snapshot->RunID)));
      return 1;
    }
    outputs = engine::RunFlowResume(ctx, b, registry, &providers, opts, *snapshot);
  } else {
    outputs = engine::RunFlow(ctx, b, flags.inputs, registry, &providers, opts);
  }

  if (!flags.priorOutputsOutFile.empty()) {
    if (Result<void> saved = pool->Save(flags.priorOutputsOutFile); !saved) {
      printErr(
          fmt::format("warning: could not write prior outputs: {}\n", saved.error().message()));
    } else {
      printErr(fmt::format("prior-outputs: banked {} node output(s)\n", pool->Added()));
    }
  }

  if (sdk_mode) {
    meta.finished_at = UnixMillis();
    if (outputs) {
      Result<std::string> text = json::Encode(Value::FromObject(*outputs), /*indent=*/true);
      if (text) (void)AtomicWriteFile(JoinPath(run_dir, "output.json"), *text, kFileMode);
      meta.status = "done";
    } else {
      meta.status = "error";
      meta.error = outputs.error().message();
    }
    (void)writeMeta(run_dir, meta);
  }

  if (!outputs) {
    printErr(fmt::format("error running flow: {}\n", outputs.error().message()));
    return 1;
  }
  if (!sdk_mode) {
    Result<std::string> text = json::Encode(Value::FromObject(*outputs), /*indent=*/true);
    if (!text) {
      printErr(fmt::format("error encoding output: {}\n", text.error().message()));
      return 1;
    }
    text->push_back('\n');
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace norvale::cli
