// Command dispatch, the usage text and the `validate` command.
#include "cli/dispatch.h"

#include <fmt/core.h>

#include <signal.h>

#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "bundle/bundle.h"
#include "cli/argv_scrub.h"
#include "cli/batch_command.h"
#include "cli/cluster_command.h"
#include "cli/command_output.h"
#include "cli/graph_command.h"
#include "cli/init_command.h"
#include "cli/interrupt.h"
#include "cli/lint_command.h"
#include "cli/plan_command.h"
#include "cli/report_command.h"
#include "cli/run_command.h"
#include "cli/schema_command.h"
#include "cli/test_command.h"

namespace norvale::cli {
namespace {

constexpr std::string_view kVersion = "v0.1.15";

// One line of the flag list in the usage text. The views point at string literals, which last as
// long as the program.
struct FlagHelp {
  std::string_view flag;
  std::string_view description;
};

// Read by Usage alone, so an entry here changes the help and not what a command accepts. The size
// is spelled out: one entry too many does not compile until it is raised, while a size too large
// would print blank lines.
constexpr std::array<FlagHelp, 17> kFlags = {{
    {"--input key=value", "pass a flow input (repeatable)"},
    {"--input key=@path/to/file.pdf", "pass a file as a flow input"},
    {"--inputs-file <file>",
     R"(JSON file with flow inputs ({"inputs":{...}}); --input wins on conflict)"},
    {"--trace <file>", "write JSON trace events to file"},
    {"--tool name@version=https://host/path", "register an HTTP tool (POST args as JSON to URL)"},
    {R"(--tool name@version='{"key":"value"}')", "register a stub tool with a fixed JSON response"},
    {"--tool name@version", "register a stub tool that returns {}"},
    {"--data-dir <path>",
     "SDK mode: stream events to stdout and persist run to <path>/runs/<run-id>/"},
    {"--run-id <id>", "run identifier (required with --data-dir)"},
    {"--from <node>", "start execution from this node (partial run)"},
    {"--to <node>", "stop execution after this node (partial run)"},
    {"--seed <file>", R"(JSON file with pre-seeded node outputs ({"seed_outputs":{...}}))"},
    {"--checkpoint <file>", "atomically write a snapshot after every node"},
    {"--resume <file>",
     "resume from a checkpoint snapshot (replaces --input/--inputs-file/--from/--seed)"},
    {"--prior-outputs <file>",
     R"(reuse node outputs from this fingerprint-keyed pool ({"v":1,"entries":{...}}))"},
    {"--prior-outputs-out <file>",
     "write the node outputs this run produced, for the caller to merge"},
    {"--advisory <input>", "flow input that must not affect a fingerprint (repeatable)"},
}};

// Writes the usage text to standard error; the caller exits with status 1.
void Usage() {
  // Everything here goes to standard error, which keeps standard output for results that a script
  // may read.
  fmt::print(stderr, "usage:\n");
  fmt::print(stderr, "  norvale validate <bundle-path>\n");
  fmt::print(stderr, "  norvale run <bundle-path> [flags]\n");
  fmt::print(stderr, "  norvale version\n");
  fmt::print(stderr, "\n");
  fmt::print(stderr, "flags:\n");
  // Descriptions start in column 51: two blanks and the flag fill 50.
  for (const FlagHelp& f : kFlags) fmt::print(stderr, "  {:<48}{}\n", f.flag, f.description);
  // Listed after the flags, so the lines above keep their places.
  fmt::print(stderr, "  {:<48}{}\n", "norvale lint <bundle-path>",
             "command: report every problem a run would meet, before it runs");
  // 48 is a minimum width: a longer left side is not cut but pushes its description to the right.
  // The longest one now, the `norvale worker` line, has 46 characters and so leaves two blanks.
  fmt::print(stderr, "  {:<48}{}\n", "--checkpoint-sync <node|interval|none>",
             "when checkpoints reach the disk (default interval: at most 1 s behind)");
  fmt::print(stderr, "  {:<48}{}\n", "--max-requests <provider=N>",
             "most calls in flight to a provider (repeatable; default NORVALE_MAX_REQUESTS)");
  fmt::print(stderr, "  {:<48}{}\n", "--record <dir>",
             "write the run's provider and HTTP tool exchanges to a cassette folder");
  fmt::print(stderr, "  {:<48}{}\n", "--replay <dir>",
             "answer provider and HTTP tool calls from a cassette (no network, no key)");
  // Commands and flags share this list, so the description tells them apart: `command:` marks a
  // command, and a prefix such as `batch:` or `plan:` marks a flag of that command.
  fmt::print(stderr, "  {:<48}{}\n", "norvale test <bundle-path>",
             "command: run the cases under <bundle-path>/tests/ from their cassettes");
  fmt::print(stderr, "  {:<48}{}\n", "norvale graph <bundle-path> [--flow <ref>]",
             "command: print a flow as a Mermaid flowchart (--format dot: Graphviz)");
  fmt::print(stderr, "  {:<48}{}\n", "norvale plan <bundle-path> [flags]",
             "command: what a run would do and cost, without running (--format json)");
  fmt::print(stderr, "  {:<48}{}\n", "--prices <file>",
             "model prices (JSON, USD per million tokens) over the built-in table");
  fmt::print(stderr, "  {:<48}{}\n", "--max-cost <usd>",
             "stop before a model call that could take the run's cost past <usd>");
  fmt::print(stderr, "  {:<48}{}\n", "--max-total-tokens <n>",
             "stop before a model call that could take the run past <n> input+output tokens");
  fmt::print(stderr, "  {:<48}{}\n", "--max-model-calls <n>",
             "stop before the run's model call number <n>+1");
  fmt::print(stderr, "  {:<48}{}\n", "norvale batch <bundle-path> [flags]",
             "command: run once per line of --inputs-jsonl <file>, results in --out <dir>");
  fmt::print(stderr, "  {:<48}{}\n", "--concurrency <N>", "batch: runs at a time (default 32)");
  fmt::print(stderr, "  {:<48}{}\n", "--shard <I/N>",
             "batch: every N-th line from the I-th (default: the Slurm array task's)");
  fmt::print(stderr, "  {:<48}{}\n", "norvale batch-results <dir>",
             "command: print the result lines of every shard of a batch in input order");
  fmt::print(stderr, "  {:<48}{}\n", "norvale schema [name]",
             "command: print the JSON schema of trace events, meta.json or output.json");
  fmt::print(stderr, "  {:<48}{}\n", "norvale init <dir> [--template <name>]",
             "command: write a bundle to start from (prompt, router, map-agent, refine)");
  fmt::print(stderr, "  {:<48}{}\n", "norvale report <trace|run-dir> --out <file>",
             "command: write a run's timeline and steps as one HTML page (--bundle: its graph)");
  fmt::print(stderr, "  {:<48}{}\n", "norvale submit <bundle-path> [flags]",
             "command: queue a run per line of --inputs-jsonl <file> in PostgreSQL");
  fmt::print(stderr, "  {:<48}{}\n", "norvale worker [--concurrency N] [--lease <s>]",
             "command: claim queued runs and run them until SIGTERM or SIGINT");
  fmt::print(stderr, "  {:<48}{}\n", "norvale status <batch-id>",
             "command: a queued batch's runs by state, with the failed runs' errors");
  fmt::print(stderr, "  {:<48}{}\n", "norvale results <batch-id>",
             "command: one JSON line per run of a queued batch, in input order");
  fmt::print(stderr, "  {:<48}{}\n", "norvale events <run-id>",
             "command: a queued run's trace lines, followed live until it ends");
  fmt::print(stderr, "  {:<48}{}\n", "norvale cancel <batch-or-run-id>",
             "command: queued runs never start; running ones stop at their next node");
  fmt::print(stderr, "  {:<48}{}\n", "--db <url>",
             "the queue's PostgreSQL connection (default NORVALE_DATABASE_URL)");
  fmt::print(stderr, "  {:<48}{}\n", "--strict <on|off>",
             "on: refuse a bundle with lint errors before the run starts (default off: warn)");
  fmt::print(stderr, "  {:<48}{}\n", "--assume-tool-tokens <n>",
             "plan: tokens a tool result counts in cost estimates (default 1000)");
  fmt::print(stderr, "  {:<48}{}\n", "--schema-check <repair|fail|warn|off>",
             "prompt outputs off their output_schema (default repair: one repair call, then fail)");
  fmt::print(stderr, "  {:<48}{}\n", "--retry <failed|stopped|all>",
             "batch: run again the lines that failed, a budget stopped, or both");
}

// Loads and validates in two steps, so a bundle that cannot be read and one that breaks the rules
// get different reports. Lint is not run, so a bundle called valid here can still be refused by a
// command that calls PassesLint.
int CmdValidate(const std::vector<std::string>& args) {
  std::optional<bundle::Bundle> b = LoadBundleArgument(args, "validate");
  if (!b) return 1;
  const std::vector<Error> errs = bundle::Validate(*b);
  if (!errs.empty()) {
    // The report is put together first and leaves in one write, with the count on top.
    std::string text = fmt::format("{} validation error(s):\n", errs.size());
    for (const Error& e : errs) text += fmt::format("  - {}\n", e.Message());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  // Printed through PrintResult, so the status becomes 1 if the line cannot be written.
  return PrintResult(fmt::format("bundle {} is valid\n", Quote(b->manifest.name)));
}

}  // namespace

// Picks the command by argv[1], hands it the remaining words and returns its status, unless a
// signal interrupted `run` or `batch`. Three steps must keep their order: SIGPIPE is ignored
// before a command writes, `rest` is copied before a scrub touches argv, and the scrub precedes
// the command, so that secrets do not stay in the process's arguments while it works.
int Main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 1;
  }
  // A reader that went away makes writes fail with EPIPE, which every
  // writer reports, instead of killing the process before it has saved
  // its checkpoint and pool.
  ::signal(SIGPIPE, SIG_IGN);
  // A view into argv[1], not a copy. The scrubs below get spans that start at argv + 2, so the
  // comparisons after them still see the command's name.
  const std::string_view command = argv[1];
  // Owns copies of the words after the command. When argc is 2, both ends are argv + 2 and the
  // vector is empty, which leaves it to the command to deal with missing arguments.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (command == "run") {
    // `rest` holds the copies the run reads.
    ScrubToolSecrets(std::span<char*>(argv + 2, argv + argc));
    const int status = CmdRun(rest);
    // Asked only after CmdRun has returned, so the run has done its own closing work by then. A
    // noted signal outranks `status`: the process ends by it, which lets a calling shell see the
    // interruption. InterruptSignal gives 0 when there was none.
    if (const int sig = InterruptSignal(); sig != 0) DieBySignal(sig);
    return status;
  }
  if (command == "batch") {
    // `rest` holds the copies the runs read.
    ScrubToolSecrets(std::span<char*>(argv + 2, argv + argc));
    const int status = CmdBatch(rest);
    // As for `run`, the signal is acted on once CmdBatch is back, and then outranks its status.
    if (const int sig = InterruptSignal(); sig != 0) DieBySignal(sig);
    return status;
  }
  // Names are compared as whole words, so the `batch` branch above does not catch this one.
  if (command == "batch-results") return CmdBatchResults(rest);
  // The queue commands share the database scrub, since a --db value can carry a password. A name
  // added to this condition also needs its own branch below, or it ends up in CmdCancel.
  if (command == "submit" || command == "worker" || command == "status" || command == "results" ||
      command == "events" || command == "cancel") {
    ScrubDatabaseSecrets(std::span<char*>(argv + 2, argv + argc));
    // Submit gets the tool scrub as well, because it takes --tool. CmdSubmit refuses a tool URL
    // with a password, but by then the word is already in argv, so it is scrubbed first.
    if (command == "submit") {
      ScrubToolSecrets(std::span<char*>(argv + 2, argv + argc));
      return CmdSubmit(rest);
    }
    if (command == "worker") return CmdWorker(rest);
    if (command == "status") return CmdStatus(rest);
    if (command == "results") return CmdResults(rest);
    // Only `events` and `cancel` get this far, so one test decides between them.
    return command == "events" ? CmdEvents(rest) : CmdCancel(rest);
  }
  if (command == "validate") return CmdValidate(rest);
  if (command == "lint") return CmdLint(rest);
  if (command == "schema") return CmdSchema(rest);
  if (command == "init") return CmdInit(rest);
  if (command == "graph") return CmdGraph(rest);
  if (command == "plan") return CmdPlan(rest);
  if (command == "report") return CmdReport(rest);
  if (command == "test") return CmdTest(rest);
  // Further words are ignored here.
  if (command == "version" || command == "-v" || command == "--version") {
    return PrintResult(fmt::format("{}\n", kVersion));
  }
  // An unknown command ends here, and so do `help` and `--help`, which have no branch of their
  // own.
  Usage();
  return 1;
}

}  // namespace norvale::cli
