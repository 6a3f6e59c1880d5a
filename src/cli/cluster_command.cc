/*
 * Puts a batch of runs into a PostgreSQL queue, and reads, follows or cancels what is queued
 * there. The commands share one shape: check the arguments, resolve the database URL, open a store
 * and print what it answers, with errors on standard error and exit status 1. Submitting checks
 * flags, inputs, bundle and tools before it opens the store, so bad input queues nothing. The
 * other commands take their id and URL from ParseIdArgs, and following events is the one that
 * keeps reading in a loop.
 */
#include "cli/cluster_command.h"

#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "cli/argv_scrub.h"
#include "cli/batch_plan.h"
#include "cli/command_output.h"
#include "cli/run_flags.h"
#include "cli/run_once.h"
#include "cluster/bundle_archive.h"
#include "cluster/store.h"
#include "engine/flow.h"
#include "json/json.h"
#include "net/http_client.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"

namespace norvale::cli {

namespace {

constexpr std::string_view kSubmitUsage =
    "usage: norvale submit <bundle-path> [--db <url>] [--inputs-jsonl <file>] [--input k=v] "
    "[--inputs-file <file>] [--tool ...] [--advisory <input>]\n";

// How long `events` waits for a notification before it looks again anyway.
constexpr auto kFollowPoll = std::chrono::seconds(1);

Result<std::unique_ptr<cluster::Store>> OpenStore(const std::string& url) {
  return cluster::Store::Open(url, /*patient=*/false, PrintErr);
}

// The arguments of a command that names one batch or run: the id and --db.
struct IdArgs {
  std::string id;
  // Resolved by DatabaseUrl, so it is not empty once ParseIdArgs has returned it.
  std::string url;
};

// Prints its own message on failure, so a caller only has to return 1 on nullopt. The id must come
// first: `status --db u b1` gets the usage line, because args[0] starts with `--`. Whether the id
// exists is left to the store.
std::optional<IdArgs> ParseIdArgs(const std::vector<std::string>& args, std::string_view command,
                                  std::string_view what) {
  const std::string usage = fmt::format("usage: norvale {} <{}> [--db <url>]\n", command, what);
  if (args.empty() || args[0].starts_with("--")) {
    PrintErr(usage);
    return std::nullopt;
  }
  std::string db;
  // Flags come in pairs, hence the step of two. With {`b1`, `--db`}, i is 1 and i + 1 equals the
  // size 2, so --db lacks its argument; with {`b1`, `x`}, `x` is an unknown flag. A repeated --db
  // keeps the last value.
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != "--db" || i + 1 >= args.size()) {
      PrintErr(args[i] == "--db"
                   ? "error parsing flags: --db requires an argument\n"
                   : fmt::format("error parsing flags: unknown flag {}\n", Quote(args[i])));
      return std::nullopt;
    }
    db = args[i + 1];
  }
  Result<std::string> url = DatabaseUrl(db);
  if (!url) {
    PrintErr(fmt::format("error: {}\n", url.error().Message()));
    return std::nullopt;
  }
  return IdArgs{.id = args[0], .url = *std::move(url)};
}

}  // namespace

Result<std::string> DatabaseUrl(std::string_view flag_value) {
  // Callers pass an empty value when --db was not given, so empty means "look in the environment".
  // A variable set to nothing counts as unset too, and a returned URL therefore has at least one
  // character.
  if (!flag_value.empty()) return std::string(flag_value);
  const char* env = std::getenv("NORVALE_DATABASE_URL");
  if (env != nullptr && *env != '\0') return std::string(env);
  return Fail("no database: give --db <url> or set NORVALE_DATABASE_URL");
}

// Sorts the words into --db, --inputs-jsonl and the flags of each run, then goes from cheap checks
// to costlier ones. The steps up to PackBundle need no database; Submit then stores the archive,
// the worker flags and the runs under one batch id.
int CmdSubmit(const std::vector<std::string>& args) {
  if (args.empty() || args[0].starts_with("--")) {
    PrintErr(kSubmitUsage);
    return 1;
  }
  const std::string& bundle_path = args[0];
  std::string db;
  std::string inputs_jsonl;
  // What every run of the batch takes: parsed here to check them, stored
  // for the workers.
  std::vector<std::string> run_args;
  // The part of run_args that workers need again. --input and --inputs-file stay out, because
  // their values are merged into each run's stored inputs below.
  std::vector<std::string> worker_args;
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& word = args[i];
    if (i + 1 >= args.size()) {
      PrintErr(fmt::format("error parsing flags: {} requires an argument\n", word));
      return 1;
    }
    const std::string& value = args[i + 1];
    if (word == "--db") {
      db = value;
    } else if (word == "--inputs-jsonl") {
      inputs_jsonl = value;
    } else if (word == "--input" || word == "--inputs-file" || word == "--tool" ||
               word == "--advisory" || word == "--schema-check") {
      // Workers read the batch's flags from the database: a password in
      // a tool's URL would be stored there in the clear.
      if (word == "--tool" && UrlHasSecrets(value)) {
        PrintErr(fmt::format(
            "error: --tool {}: submit stores a batch's tools in the database, and this URL "
            "carries a user name or password; serve the tool without them in the URL\n",
            value.substr(0, value.find('='))));
        return 1;
      }
      // What a run's messages leave out of a URL (its query and fragment
      // too) may hold a key, so the queue does not keep it either.
      const size_t eq = value.find('=');
      if (word == "--tool" && eq != std::string::npos &&
          net::RedactUrl(value.substr(eq + 1)) != value.substr(eq + 1)) {
        PrintErr(fmt::format(
            "error: --tool {}: submit stores a batch's tools in the database, and this URL "
            "carries a query or fragment, which may hold a key; serve the tool without them in "
            "the URL\n",
            value.substr(0, eq)));
        return 1;
      }
      run_args.insert(run_args.end(), {word, value});
      if (word == "--tool" || word == "--advisory" || word == "--schema-check")
        worker_args.insert(worker_args.end(), {word, value});
    } else {
      PrintErr(fmt::format("error parsing flags: submit takes no {}\n", Quote(word)));
      return 1;
    }
  }
  Result<std::string> url = DatabaseUrl(db);
  if (!url) {
    PrintErr(fmt::format("error: {}\n", url.error().Message()));
    return 1;
  }
  // Parsed although no run starts here, so that a bad value is reported to the person who submits
  // and not later on a worker.
  Result<RunFlags> flags = ParseRunFlags(run_args, std::make_shared<net::HttpClient>());
  if (!flags) {
    PrintErr(fmt::format("error parsing flags: {}\n", flags.error().Message()));
    return 1;
  }
  std::vector<BatchLine> lines;
  if (!inputs_jsonl.empty()) {
    Result<std::string> text = ReadFile(inputs_jsonl, kInputsFileLimit);
    if (!text) {
      PrintErr(fmt::format("error reading --inputs-jsonl: {}\n", text.error().Message()));
      return 1;
    }
    Result<std::vector<BatchLine>> parsed = ParseInputsJsonl(*text, Shard{});
    if (!parsed) {
      PrintErr(fmt::format("error: --inputs-jsonl {}: {}\n", Quote(inputs_jsonl),
                           parsed.error().Message()));
      return 1;
    }
    lines = *std::move(parsed);
  } else {
    // Without a file the batch is a single run on the flags' inputs alone.
    lines.push_back(BatchLine{.line = 1, .inputs = Object()});
  }
  const std::optional<bundle::Bundle> b = LoadValidBundle(bundle_path);
  // Both calls print their own report. `!b` has to be tested first, since *b needs a loaded
  // bundle.
  if (!b || !PassesLint(*b)) return 1;
  // Filled to find out whether the bundle's tools can be prepared with these flags; nothing below
  // reads it.
  tools::Registry registry;
  if (!PrepareTools(*b, *flags, registry)) return 1;

  // Each run's inputs, files in the tagged encoding snapshots use: the
  // run flags' inputs under the line's own.
  std::vector<cluster::QueuedRun> runs;
  runs.reserve(lines.size());
  bool inputs_ok = true;
  for (const BatchLine& line : lines) {
    // A fresh copy per line, so one line's values do not carry over to the next. With `--input a=1
    // --input b=2` and a line that sets b to 3, the run gets a=1 and b=3.
    Object inputs = flags->inputs;
    for (const auto& [name, value] : line.inputs) inputs.Set(name, value);
    const std::string where =
        inputs_jsonl.empty() ? "" : fmt::format("--inputs-jsonl line {}: ", line.line);
    // CheckInputs stands left of `&&`, so it still runs after an earlier line has failed, and one
    // submit can report several bad lines. With the operands swapped, checking would stop at the
    // first. The result is acted on after the loop.
    inputs_ok = CheckInputs(*b, inputs, where, PrintErr) && inputs_ok;
    Result<std::string> text = json::Encode(Value::FromObject(runstate::MarshalAnyMap(inputs)));
    if (!text) {
      PrintErr(fmt::format("error: line {}: {}\n", line.line, text.error().Message()));
      return 1;
    }
    runs.push_back(cluster::QueuedRun{.line = line.line, .inputs = *std::move(text)});
  }
  if (!inputs_ok) return 1;
  Result<cluster::BundleArchive> archive = cluster::PackBundle(bundle_path);
  if (!archive) {
    PrintErr(fmt::format("error: {}\n", archive.error().Message()));
    return 1;
  }
  // The worker flags are stored as one flat JSON array with each word followed by its value, such
  // as `["--advisory","x"]`, or an empty array when there are none.
  json::Writer w;
  w.BeginArray();
  for (const std::string& arg : worker_args) w.String(arg);
  w.EndArray();

  Result<std::unique_ptr<cluster::Store>> store = OpenStore(*url);
  if (!store) {
    PrintErr(fmt::format("error: {}\n", store.error().Message()));
    return 1;
  }
  const std::string batch_id = engine::GenerateRunId();
  if (Result<void> queued = (*store)->Submit(batch_id, *archive, w.Text(), runs); !queued) {
    PrintErr(fmt::format("error: {}\n", queued.error().Message()));
    return 1;
  }
  PrintErr(fmt::format("queued {} run(s) of bundle {} as batch {}\n", runs.size(),
                       Quote(b->manifest.name), batch_id));
  // Only the id goes to standard output, so a script can capture it; the sentence above goes to
  // standard error. The batch is already queued at this point, so status 1 from a failed write
  // does not mean that nothing was stored.
  return PrintResult(batch_id + "\n");
}

int CmdStatus(const std::vector<std::string>& args) {
  const std::optional<IdArgs> parsed = ParseIdArgs(args, "status", "batch-id");
  if (!parsed) return 1;
  Result<std::unique_ptr<cluster::Store>> store = OpenStore(parsed->url);
  // An error from opening is moved into the query's result type, so the one check below covers
  // both, and Status is not called without a store.
  Result<cluster::BatchStatus> status =
      store ? (*store)->Status(parsed->id)
            : Result<cluster::BatchStatus>(Fail(std::move(store.error())));
  if (!status) {
    PrintErr(fmt::format("error: {}\n", status.error().Message()));
    return 1;
  }
  int64_t total = 0;
  for (const auto& [state, n] : status->counts) total += n;
  std::string text = fmt::format("batch {}: {} run(s)\n", parsed->id, total);
  // The fixed list sets the order and shows absent states as 0. With counts of done 3 and failed
  // 1, the total is 4 and queued, running and canceled each print 0.
  for (std::string_view state : {"queued", "running", "done", "failed", "canceled"}) {
    const auto it = status->counts.find(std::string(state));
    text += fmt::format("  {:<9}{}\n", state, it != status->counts.end() ? it->second : 0);
  }
  if (!status->failed.empty()) text += "failed:\n";
  for (const cluster::RunRecord& run : status->failed) {
    text += fmt::format("  line {} ({}): {}\n", run.line, run.id, run.error.value_or(""));
  }
  return PrintResult(text);
}

int CmdResults(const std::vector<std::string>& args) {
  const std::optional<IdArgs> parsed = ParseIdArgs(args, "results", "batch-id");
  if (!parsed) return 1;
  Result<std::unique_ptr<cluster::Store>> store = OpenStore(parsed->url);
  Result<std::vector<cluster::RunRecord>> runs =
      store ? (*store)->Results(parsed->id)
            : Result<std::vector<cluster::RunRecord>>(Fail(std::move(store.error())));
  if (!runs) {
    PrintErr(fmt::format("error: {}\n", runs.error().Message()));
    return 1;
  }
  std::string text;
  for (const cluster::RunRecord& run : *runs) {
    // Needs the outputs as well as the state, so *run.outputs is read only when it holds a value.
    const bool done = run.state == "done" && run.outputs;
    // A run passes its outputs, its error or neither. One in a final state without usable outputs
    // passes its error, or empty text if none is stored; one not yet final passes nullopt twice.
    // The view of value_or's temporary is good only until this statement ends, so it must not be
    // kept in a variable.
    text += ResultLine(run.id, run.line, run.state,
                       done ? std::optional<std::string_view>(*run.outputs) : std::nullopt,
                       cluster::IsFinalState(run.state) && !done
                           ? std::optional<std::string_view>(run.error.value_or(""))
                           : std::nullopt);
  }
  return PrintResult(text);
}

// Repeats four steps: read what follows `seen`, write it, look at the state, wait. Status 0 means
// that the run reached a final state and its lines were written, not that it succeeded.
int CmdEvents(const std::vector<std::string>& args) {
  const std::optional<IdArgs> parsed = ParseIdArgs(args, "events", "run-id");
  if (!parsed) return 1;
  Result<std::unique_ptr<cluster::Store>> store = OpenStore(parsed->url);
  if (!store) {
    PrintErr(fmt::format("error: {}\n", store.error().Message()));
    return 1;
  }
  // Listening starts before the first read, so no commit between the two
  // goes unnoticed.
  Result<std::unique_ptr<cluster::PgConn>> listener = (*store)->Follow(parsed->id);
  if (!listener) {
    PrintErr(fmt::format("error: {}\n", listener.error().Message()));
    return 1;
  }
  int64_t seen = 0;
  for (;;) {
    Result<cluster::EventPage> page = (*store)->Events(parsed->id, seen);
    if (!page) {
      PrintErr(fmt::format("error: {}\n", page.error().Message()));
      return 1;
    }
    std::string text;
    for (const std::string& line : page->lines) {
      text += line;
      text += '\n';
    }
    // Goes straight to the descriptor, past stdio's buffer, so a reader on a pipe gets each page
    // as it comes.
    if (!text.empty() && WriteAll(STDOUT_FILENO, text) != 0) {
      PrintErr("error writing events: standard output is closed\n");
      return 1;
    }
    seen = page->last_seq;
    // Tested after the write, so the page that brings the final state is printed before the loop
    // ends.
    if (cluster::IsFinalState(page->state)) return 0;
    // What woke the wait is not looked at: a notification and a timeout after 1000 ms both lead to
    // another read. A notification that does not arrive therefore costs a delay, not an event.
    Result<std::vector<std::string>> woken =
        (*listener)->WaitNotifications(std::chrono::milliseconds(kFollowPoll));
    if (!woken) {
      PrintErr(fmt::format("error: {}\n", woken.error().Message()));
      return 1;
    }
  }
}

// The id may name a batch or a run; it is passed on as given, and the store works out which.
int CmdCancel(const std::vector<std::string>& args) {
  const std::optional<IdArgs> parsed = ParseIdArgs(args, "cancel", "batch-or-run-id");
  if (!parsed) return 1;
  Result<std::unique_ptr<cluster::Store>> store = OpenStore(parsed->url);
  Result<cluster::CancelCounts> counts =
      store ? (*store)->Cancel(parsed->id)
            : Result<cluster::CancelCounts>(Fail(std::move(store.error())));
  if (!counts) {
    PrintErr(fmt::format("error: {}\n", counts.error().Message()));
    return 1;
  }
  return PrintResult(
      fmt::format("canceled {} queued run(s); {} running run(s) stop at their next node\n",
                  counts->queued, counts->running));
}

}  // namespace norvale::cli
