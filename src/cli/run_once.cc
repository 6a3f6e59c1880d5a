#include "cli/run_once.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "base/clock.h"
#include "base/file.h"
#include "base/quote.h"
#include "cli/cassette_setup.h"
#include "cli/interrupt.h"
#include "cli/key_preflight.h"
#include "engine/flow.h"
#include "exec/flow_inputs.h"
#include "json/json.h"
#include "llm/provider_setup.h"
#include "llm/usage.h"
#include "runstate/item_journal.h"
#include "runstate/snapshot.h"
#include "trace/otlp_export.h"
#include "trace/progress_line.h"
#include "trace/trace.h"

namespace norvale::cli {

namespace {

constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;

// The run record of SDK mode, written to <run dir>/meta.json.
struct RunMeta {
  std::string run_id{};
  std::string bundle{};
  int64_t started_at = 0;
  int64_t finished_at = 0;        // left out while 0
  std::string status{};           // running, done or error
  std::string error{};            // left out while empty
  std::optional<Object> usage{};  // the model calls of a finished run
};

Result<void> WriteMeta(const std::string& run_dir, const RunMeta& meta) {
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
  if (meta.usage) {
    w.Key("usage");
    w.Write(Value::FromObject(*meta.usage));
  }
  w.EndObject();
  return AtomicWriteFile(JoinPath(run_dir, "meta.json"), w.Text(), kFileMode);
}

// The run id names a folder under <data-dir>/runs/, so it must be one plain
// path component: anything else could write outside the data folder.
bool IsPlainComponent(std::string_view id) {
  return id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// "<op> standard output: <reason>", in the words file errors use.
std::string StdoutError(std::string_view op, int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return fmt::format("{} standard output: {}", op, reason);
}

// Whether two pool paths name one file: the same text, or, when both exist,
// the same file on disk.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// `word` as one shell word: as it is when it holds only characters no
// shell treats specially, else in single quotes.
std::string ShellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./:=@+,%") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The command that continues an interrupted run from its checkpoint.
std::string ResumeCommand(const std::string& bundle_path, const RunFlags& flags) {
  std::string cmd = "norvale run " + ShellWord(bundle_path) + " --resume " +
                    ShellWord(flags.checkpoint_file) + " --checkpoint " +
                    ShellWord(flags.checkpoint_file);
  if (!flags.to.empty()) cmd += " --to " + ShellWord(flags.to);
  if (flags.checkpoint_sync != runstate::CheckpointSync::kInterval) {
    cmd += " --checkpoint-sync " + std::string(runstate::CheckpointSyncName(flags.checkpoint_sync));
  }
  if (!flags.data_dir.empty()) {
    cmd += " --data-dir " + ShellWord(flags.data_dir) + " --run-id " + ShellWord(flags.run_id);
  }
  // The resumed part gets the same prices and a budget of its own.
  if (!flags.prices_file.empty()) cmd += " --prices " + ShellWord(flags.prices_file);
  if (flags.budget.max_cost_usd) cmd += fmt::format(" --max-cost {}", *flags.budget.max_cost_usd);
  if (flags.budget.max_total_tokens) {
    cmd += fmt::format(" --max-total-tokens {}", *flags.budget.max_total_tokens);
  }
  if (flags.budget.max_model_calls) {
    cmd += fmt::format(" --max-model-calls {}", *flags.budget.max_model_calls);
  }
  return cmd;
}

// Registers the command-line tools, each with the bundle's signature for its
// ref when the bundle has one, so descriptions, schemas and time limits
// under tools/ take effect. A malformed ref is silently left out.
void RegisterTools(tools::Registry& registry, const RunFlags& flags, const bundle::Bundle& b) {
  for (const auto& [ref, tool] : flags.tools) {
    const bundle::ToolSignature* sig = b.FindTool(ref);
    (void)registry.Register(ref, tool, sig != nullptr ? *sig : bundle::ToolSignature{});
  }
}

// Checks --from and --to against the entry flow. Returns false after
// reporting a problem.
bool CheckPartialRun(const bundle::Bundle& b, const RunFlags& flags) {
  const std::string& entry = b.manifest.entry;
  if (!bundle::ParseRef(entry).ok) {
    PrintErr(fmt::format("error: manifest.entry {}: invalid name@version format\n", Quote(entry)));
    return false;
  }
  const bundle::Flow* flow = b.FindFlow(entry);
  if (flow == nullptr) {
    PrintErr(fmt::format("error: entry flow {} not found in bundle\n", Quote(entry)));
    return false;
  }
  for (auto [flag, node] : {std::pair<std::string_view, const std::string*>{"--from", &flags.from},
                            {"--to", &flags.to}}) {
    if (!node->empty() && !flow->nodes.contains(*node)) {
      PrintErr(fmt::format("error: {} {}: node not found in flow {}\n", flag, Quote(*node),
                           Quote(entry)));
      return false;
    }
  }
  return true;
}

// The report of missing API keys: per key, the models and nodes that need
// it, how to fix it, and one "missing-api-key:" line for programs to read.
std::string MissingKeyReport(const bundle::Bundle& b, const std::vector<MissingKeyInfo>& missing) {
  std::string report = fmt::format("error: missing API key(s) required to run bundle {}\n\n",
                                   Quote(b.manifest.name));
  for (const MissingKeyInfo& info : missing) {
    report += fmt::format("  {}\n", info.env_var);
    report += fmt::format("    models : {}\n", fmt::join(info.models, ", "));
    report += fmt::format("    nodes  : {}\n", fmt::join(info.nodes, ", "));
    report += fmt::format("    fix    : export {}=<your-key>\n\n", info.env_var);
    report += fmt::format("missing-api-key: {}\n", info.env_var);
  }
  return report;
}

}  // namespace

void PrintErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool PrepareTools(const bundle::Bundle& b, const RunFlags& flags, tools::Registry& registry) {
  RegisterTools(registry, flags, b);
  if (std::vector<std::string> missing = registry.MissingTools(b); !missing.empty()) {
    std::string report =
        fmt::format("error: {} required tool(s) not registered:\n", missing.size());
    for (const std::string& ref : missing) report += fmt::format("  - {}\n", ref);
    report +=
        "hint: use --tool name@version='{\"key\":\"value\"}' for a stub or --tool "
        "name@version=https://... for an HTTP service\n";
    PrintErr(report);
    return false;
  }
  return true;
}

bool PrepareRun(const bundle::Bundle& b, const RunFlags& flags, tools::Registry& registry) {
  if (!PrepareTools(b, flags, registry)) return false;
  if ((!flags.from.empty() || !flags.to.empty()) && !CheckPartialRun(b, flags)) return false;

  // A replayed run calls no provider: the cassette answers without keys.
  if (std::vector<MissingKeyInfo> missing =
          flags.replay_dir.empty() ? CollectMissingKeys(b) : std::vector<MissingKeyInfo>();
      !missing.empty()) {
    PrintErr(MissingKeyReport(b, missing));
    return false;
  }
  return true;
}

std::string RunError(const RunOnceResult& result, std::string_view captured) {
  if (!result.error.empty()) return result.error;
  while (!captured.empty() && captured.back() == '\n') captured.remove_suffix(1);
  if (captured.starts_with("error: ")) captured.remove_prefix(7);
  return std::string(captured);
}

bool CheckInputs(const bundle::Bundle& b, const Object& inputs, std::string_view where,
                 const std::function<void(std::string_view)>& report) {
  const bundle::Flow* flow = b.FindFlow(b.manifest.entry);
  if (flow == nullptr) return true;  // validation has reported it
  bool ok = true;
  for (const exec::InputProblem& problem : exec::CheckFlowInputs(*flow, inputs)) {
    report(fmt::format("{}: {}{}\n", problem.error ? "error" : "warning", where, problem.text));
    ok = ok && !problem.error;
  }
  return ok;
}

RunOnceResult RunOnce(const RunContext& root, const std::string& bundle_path,
                      const bundle::Bundle& b, const tools::Registry& registry, RunFlags& flags,
                      const RunOnceOptions& setup) {
  const std::function<void(std::string_view)>& report = setup.report;
  RunOnceResult result;
  RunMeta meta{.run_id = flags.run_id, .bundle = bundle_path, .started_at = UnixMillis()};

  // Every check comes before anything is written: a run that is refused
  // leaves no run folder, meta.json or trace behind.
  const bool sdk_mode = !flags.data_dir.empty();
  if (sdk_mode) {
    if (flags.run_id.empty()) {
      report("error: --run-id is required when --data-dir is set\n");
      return result;
    }
    if (!IsPlainComponent(flags.run_id)) {
      report(fmt::format(
          "error: --run-id {}: must be a single path component (no \"/\" or \"\\\", not "
          "\".\" or \"..\")\n",
          Quote(flags.run_id)));
      return result;
    }
  }
  if (!flags.resume_file.empty() &&
      (!flags.inputs.empty() || !flags.from.empty() || !flags.seed_file.empty())) {
    report(
        "error: --resume cannot be combined with --input, --inputs-file, --from, or --seed "
        "(state is in the snapshot)\n");
    return result;
  }
  if (flags.resume_file.empty() && setup.resume == nullptr &&
      !CheckInputs(b, flags.inputs, "", report)) {
    return result;
  }
  // A pool the caller shares (a worker's, over the queue's table) counts
  // as one given by flags.
  const bool with_pool = setup.pool != nullptr || !flags.prior_outputs_file.empty() ||
                         !flags.prior_outputs_out_file.empty();
  if (!with_pool && !flags.advisory.empty()) {
    report("error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n");
    return result;
  }
  std::optional<Object> seed_outputs;
  if (!flags.seed_file.empty()) {
    Result<std::string> text = ReadFile(flags.seed_file);
    if (!text) {
      report(fmt::format("error reading seed file: {}\n", text.error().Message()));
      return result;
    }
    Result<std::optional<Object>> seeds = json::ReadObjectField(*text, "seed_outputs");
    if (!seeds) {
      report(fmt::format("error parsing seed file {}: {}\n", Quote(flags.seed_file),
                         seeds.error().Message()));
      return result;
    }
    seed_outputs = std::move(*seeds).value_or(Object());
  }
  std::optional<runstate::Snapshot> snapshot;
  if (!flags.resume_file.empty()) {
    Result<std::string> text = ReadFile(flags.resume_file);
    if (!text) {
      report(fmt::format("error reading snapshot file: {}\n", text.error().Message()));
      return result;
    }
    Result<runstate::Snapshot> decoded = runstate::DecodeSnapshot(*text);
    if (!decoded) {
      report(fmt::format("error parsing snapshot file {}: {}\n", Quote(flags.resume_file),
                         decoded.error().Message()));
      return result;
    }
    if (sdk_mode && flags.run_id != decoded->run_id) {
      report(fmt::format("error: --run-id {} does not match snapshot run_id {}\n",
                         Quote(flags.run_id), Quote(decoded->run_id)));
      return result;
    }
    snapshot = *std::move(decoded);
  }
  if (setup.resume != nullptr) snapshot = *setup.resume;
  // Held until the run has ended: a second run on this checkpoint is
  // refused here, before it runs anything.
  std::optional<runstate::CheckpointLock> checkpoint_lock;
  if (!flags.checkpoint_file.empty()) {
    Result<runstate::CheckpointLock> lock =
        runstate::CheckpointLock::Acquire(flags.checkpoint_file);
    if (!lock) {
      result.checkpoint_in_use = lock.error().Is(runstate::kCheckpointInUse);
      report(fmt::format("error: {}\n", lock.error().Message()));
      return result;
    }
    checkpoint_lock.emplace(*std::move(lock));
  }
  // The items map and loop nodes finish, kept beside the checkpoint; a
  // resumed run takes those its snapshot's run finished.
  std::unique_ptr<runstate::ItemJournal> item_journal;
  if (!flags.checkpoint_file.empty() || !flags.resume_file.empty()) {
    Result<std::unique_ptr<runstate::ItemJournal>> opened = runstate::ItemJournal::Open(
        flags.checkpoint_file.empty() ? "" : flags.checkpoint_file + ".items",
        flags.resume_file.empty() ? "" : flags.resume_file + ".items",
        flags.checkpoint_sync == runstate::CheckpointSync::kNode);
    if (!opened) {
      report(fmt::format("error opening item journal: {}\n", opened.error().Message()));
      return result;
    }
    item_journal = *std::move(opened);
  }

  std::string run_dir;
  if (sdk_mode) {
    run_dir = JoinPath(JoinPath(flags.data_dir, "runs"), flags.run_id);
    if (Result<void> made = MakeDirs(run_dir, kDirMode); !made) {
      report(fmt::format("error creating run directory: {}\n", made.error().Message()));
      return result;
    }
    meta.status = "running";
    if (Result<void> written = WriteMeta(run_dir, meta); !written) {
      report(fmt::format("error writing meta: {}\n", written.error().Message()));
      return result;
    }
  }

  std::unique_ptr<trace::FileSink> trace_file;
  std::unique_ptr<trace::FileSink> stdout_sink;
  std::unique_ptr<trace::TeeSink> tee;
  trace::Sink* json_sink = setup.json_sink;
  if (sdk_mode || !flags.trace_file.empty()) {
    auto opened = sdk_mode ? trace::FileSink::Append(JoinPath(run_dir, "trace.jsonl"))
                           : trace::FileSink::Create(flags.trace_file);
    if (!opened) {
      report(fmt::format("error creating trace file: {}\n", opened.error().Message()));
      return result;
    }
    trace_file = std::move(*opened);
    json_sink = trace_file.get();
    if (sdk_mode) {
      stdout_sink = std::make_unique<trace::FileSink>(STDOUT_FILENO, false, "standard output");
      tee = std::make_unique<trace::TeeSink>(stdout_sink.get(), trace_file.get());
      json_sink = tee.get();
    }
  }
  trace::FileSink stderr_sink(STDERR_FILENO);
  std::unique_ptr<trace::ProgressLine> progress;
  if (setup.human_trace && !sdk_mode)
    progress = trace::ProgressLineForTerminal(STDERR_FILENO, &stderr_sink, root);
  trace::Sink* human_sink = progress ? static_cast<trace::Sink*>(progress.get()) : &stderr_sink;
  // With an OpenTelemetry endpoint in the environment the run's spans go
  // there too; a collector that fails costs one warning, never the run.
  std::unique_ptr<trace::OtlpExporter> otlp;
  std::unique_ptr<trace::SpanBuilder> spans;
  if (std::optional<trace::OtlpSettings> otel = trace::OtlpSettingsFromProcessEnv()) {
    otlp = std::make_unique<trace::OtlpExporter>(
        *otel, std::make_shared<net::HttpClient>(),
        [human_sink](std::string_view line) { human_sink->Write(line); });
    spans = std::make_unique<trace::SpanBuilder>(
        *otel, [exporter = otlp.get()](trace::Span span) { exporter->Add(std::move(span)); });
  }
  trace::FanOutObserver observers({progress.get(), spans.get()});
  trace::Tracer tracer(json_sink, setup.human_trace ? human_sink : nullptr, /*buffered=*/true,
                       &observers);
  RunContext ctx = trace::ContextWithTracer(root, &tracer);
  std::optional<llm::ProviderRegistry> own_providers;
  if (setup.providers == nullptr) {
    own_providers.emplace(llm::BuildProviderRegistry(ProviderEnv(flags), {}, flags.max_requests,
                                                     setup.http, !flags.replay_dir.empty()));
  }
  llm::ProviderRegistry* providers = setup.providers != nullptr ? setup.providers : &*own_providers;
  // Every model call of the run passes the meter, which counts it and
  // holds the run to its budget.
  llm::PriceTable prices = llm::PriceTable::BuiltIn();
  prices.Merge(flags.prices);
  llm::UsageMeter meter(*providers, providers->DefaultProvider(), std::move(prices), flags.budget);
  meter.SetParent(setup.budget_parent);
  if (setup.http != nullptr) {
    llm::ProviderClient direct = llm::AnthropicClientFromEnv(ProviderEnv(flags), setup.http);
    direct.keyless = !flags.replay_dir.empty();
    meter.SetDirectClient(std::move(direct));
  }

  std::optional<engine::RunOptions> options;
  if (!flags.from.empty() || !flags.to.empty()) {
    options.emplace();
    options->from = flags.from;
    options->to = flags.to;
  }
  if (seed_outputs) {
    if (!options) options.emplace();
    options->seed_outputs = *std::move(seed_outputs);
  }
  std::unique_ptr<runstate::PriorOutputs> pool;
  // One file read and written back keeps what it held besides this run's
  // outputs; decided before the run, while both names still point where
  // they did.
  const bool pool_in_place = SameFile(flags.prior_outputs_file, flags.prior_outputs_out_file);
  if (with_pool) {
    if (setup.pool == nullptr) pool = runstate::LoadPriorOutputs(flags.prior_outputs_file);
    if (!options) options.emplace();
    options->prior_outputs = setup.pool != nullptr ? setup.pool : pool.get();
    options->advisory = flags.advisory;
  }
  std::optional<runstate::CheckpointWriter> checkpoint_writer;
  if (!flags.checkpoint_file.empty()) {
    if (!options) options.emplace();
    checkpoint_writer.emplace(flags.checkpoint_file, flags.checkpoint_sync, std::chrono::seconds(1),
                              item_journal.get());
    options->checkpoint = *checkpoint_writer;
  }
  if (setup.checkpoint) {
    if (!options) options.emplace();
    options->checkpoint = [&tracer, &setup](const runstate::Snapshot& s) {
      tracer.Flush();
      return setup.checkpoint(s);
    };
  }
  // What earlier processes of a resumed run spent, so that its usage adds
  // up across them; every snapshot carries the sum so far.
  const llm::UsageReport earlier =
      snapshot ? llm::UsageFromState(snapshot->usage) : llm::UsageReport{};
  if (options && options->checkpoint) {
    options->checkpoint = [save = std::move(options->checkpoint), &earlier,
                           &meter](const runstate::Snapshot& s) {
      runstate::Snapshot with_usage = s;
      llm::UsageReport sum = earlier;
      sum += meter.Report();
      with_usage.usage = llm::UsageState(sum);
      return save(with_usage);
    };
  }
  if (item_journal) {
    if (!options) options.emplace();
    options->item_journal = item_journal.get();
  }
  if (flags.schema_check != engine::SchemaCheck::kRepair) {
    if (!options) options.emplace();
    options->output_check.mode = flags.schema_check;
  }
  if (!flags.resume_file.empty() && !flags.to.empty()) {
    if (!options) options.emplace();
    options->to = flags.to;
  }
  // In SDK mode the run is known by its --run-id: its events and
  // snapshots carry it, so it can be resumed under the same id.
  if (sdk_mode) {
    if (!options) options.emplace();
    options->run_id = flags.run_id;
  }
  if (!setup.run_id.empty()) {
    if (!options) options.emplace();
    options->run_id = setup.run_id;
  }

  const engine::RunOptions* opts = options ? &*options : nullptr;
  Result<Object> outputs = snapshot
                               ? engine::RunFlowResume(ctx, b, registry, &meter, opts, *snapshot)
                               : engine::RunFlow(ctx, b, flags.inputs, registry, &meter, opts);
  const int interrupted = InterruptSignal();
  if (opts != nullptr && !opts->run_id.empty()) {
    result.run_id = opts->run_id;
  } else if (snapshot) {
    result.run_id = snapshot->run_id;
  }
  if (!outputs && interrupted != 0) {
    outputs = Fail(FailWrap(fmt::format("interrupted by {}", SignalName(interrupted)),
                            std::move(outputs.error()))
                       .error());
  }

  const llm::UsageReport usage = meter.Report();
  result.usage = usage.total;
  llm::UsageReport whole_run = earlier;
  whole_run += usage;
  if (whole_run.total.model_calls > 0) {
    trace::Emit(ctx, {.event = trace::kRunUsage,
                      .bundle = b.manifest.name,
                      .output = llm::UsageObject(whole_run),
                      .run_id = result.run_id});
  }

  if (spans) {
    spans->Finish();
    otlp->Shutdown();
  }

  // The first write that failed; any ends the process with status 1, and
  // in SDK mode is what meta.json reports for a run that did not fail
  // itself.
  std::optional<std::string> write_error;
  // The status line is gone before anything else is said.
  if (progress) {
    tracer.Flush();
    progress->Stop();
  }
  // The last checkpoint reaches the disk before the process ends, however
  // the run ended, unless the caller records an ended run's end itself.
  if (checkpoint_writer) {
    const bool ended = outputs || (interrupted == 0 && !root.Done());
    if (Result<void> synced = checkpoint_writer->Finish(setup.flush_ended_checkpoint || !ended);
        !synced) {
      std::string line = fmt::format("error syncing checkpoint: {}", synced.error().Message());
      report(line + "\n");
      write_error = line;
    }
  }
  tracer.Flush();
  for (trace::FileSink* sink : {stdout_sink.get(), trace_file.get()}) {
    if (sink == nullptr) continue;
    if (Result<void> closed = sink->Close(); !closed) {
      std::string line = fmt::format("error writing trace: {}", closed.error().Message());
      report(line + "\n");
      if (!write_error) write_error = line;
    }
  }

  if (pool != nullptr && !flags.prior_outputs_out_file.empty()) {
    if (Result<void> saved = pool->Save(flags.prior_outputs_out_file, pool_in_place); !saved) {
      std::string line =
          fmt::format("warning: could not write prior outputs: {}", saved.error().Message());
      report(line + "\n");
      if (!write_error) write_error = line;
    } else {
      report(fmt::format("prior-outputs: banked {} node output(s)\n", pool->Added()));
    }
  }

  if (usage.total.model_calls > 0) report(llm::UsageLine(usage));
  if (earlier.total.model_calls > 0) report(llm::UsageLine(whole_run, "usage since the run began"));

  if (sdk_mode) {
    meta.finished_at = UnixMillis();
    meta.usage = llm::UsageObject(whole_run);
    if (outputs) {
      Result<std::string> text = json::Encode(Value::FromObject(*outputs), /*indent=*/true);
      Result<void> written =
          text ? AtomicWriteFile(JoinPath(run_dir, "output.json"), *text, kFileMode)
               : Result<void>(Fail(std::move(text.error())));
      if (!written) {
        std::string line = fmt::format("error writing output: {}", written.error().Message());
        report(line + "\n");
        if (!write_error) write_error = line;
      }
    }
    if (outputs && !write_error) {
      meta.status = "done";
    } else {
      meta.status = "error";
      meta.error = outputs ? *write_error : outputs.error().Message();
    }
    if (Result<void> written = WriteMeta(run_dir, meta); !written) {
      std::string line = fmt::format("error writing meta: {}", written.error().Message());
      report(line + "\n");
      if (!write_error) write_error = line;
    }
  }

  if (!outputs) {
    result.error = outputs.error().Message();
    result.interrupted = interrupted != 0;
    result.budget_stopped = outputs.error().Is(llm::kBudgetExceeded);
    result.no_space = outputs.error().Is(kNoSpace);
    report(fmt::format("error running flow: {}\n", outputs.error().Message()));
    if (!flags.checkpoint_file.empty() && ::access(flags.checkpoint_file.c_str(), F_OK) == 0) {
      if (interrupted != 0) {
        report(fmt::format("interrupted: resume with: {}\n", ResumeCommand(bundle_path, flags)));
      } else if (outputs.error().Is(llm::kBudgetExceeded)) {
        report(
            fmt::format("stopped by budget: resume with: {}\n", ResumeCommand(bundle_path, flags)));
      }
    }
    return result;
  }
  if (!sdk_mode && setup.print_outputs) {
    Result<std::string> text = json::Encode(Value::FromObject(*outputs), /*indent=*/true);
    if (!text) {
      report(fmt::format("error encoding output: {}\n", text.error().Message()));
      return result;
    }
    text->push_back('\n');
    // Checked at the write and at the close, where a delayed error shows.
    std::fflush(stdout);
    int err = WriteAll(STDOUT_FILENO, *text);
    std::string_view op = "write";
    if (err == 0 && ::close(STDOUT_FILENO) != 0 && errno != EINTR) {
      err = errno;
      op = "close";
    }
    if (err != 0) {
      report(fmt::format("error writing output: {}\n", StdoutError(op, err)));
      return result;
    }
  }
  result.outputs = *std::move(outputs);
  result.status = write_error ? 1 : 0;
  return result;
}

}  // namespace norvale::cli
