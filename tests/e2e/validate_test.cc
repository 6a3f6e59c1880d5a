// End-to-end tests of command dispatch and the validate command: they run the
// built norvale binary and compare exit status, standard output and standard
// error byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::RunNorvale;
using testing::TempDir;

// Set before main runs, so the tests below can join paths to it freely.
const std::string kTestdata = testing::TestDataDir();

// Written out in full, padding included, rather than built from the same
// table as the program.
const std::string kUsage =
    "usage:\n"
    "  norvale validate <bundle-path>\n"
    "  norvale run <bundle-path> [flags]\n"
    "  norvale version\n"
    "\n"
    "flags:\n"
    "  --input key=value                               pass a flow input (repeatable)\n"
    "  --input key=@path/to/file.pdf                   pass a file as a flow input\n"
    "  --inputs-file <file>                            JSON file with flow inputs "
    "({\"inputs\":{...}}); --input wins on conflict\n"
    "  --trace <file>                                  write JSON trace events to file\n"
    "  --tool name@version=https://host/path           register an HTTP tool (POST args as "
    "JSON to URL)\n"
    "  --tool name@version='{\"key\":\"value\"}'           register a stub tool with a fixed "
    "JSON response\n"
    "  --tool name@version                             register a stub tool that returns {}\n"
    "  --data-dir <path>                               SDK mode: stream events to stdout and "
    "persist run to <path>/runs/<run-id>/\n"
    "  --run-id <id>                                   run identifier (required with "
    "--data-dir)\n"
    "  --from <node>                                   start execution from this node (partial "
    "run)\n"
    "  --to <node>                                     stop execution after this node (partial "
    "run)\n"
    "  --seed <file>                                   JSON file with pre-seeded node outputs "
    "({\"seed_outputs\":{...}})\n"
    "  --checkpoint <file>                             atomically write a snapshot after every "
    "node\n"
    "  --resume <file>                                 resume from a checkpoint snapshot "
    "(replaces --input/--inputs-file/--from/--seed)\n"
    "  --prior-outputs <file>                          reuse node outputs from this "
    "fingerprint-keyed pool ({\"v\":1,\"entries\":{...}})\n"
    "  --prior-outputs-out <file>                      write the node outputs this run "
    "produced, for the caller to merge\n"
    "  --advisory <input>                              flow input that must not affect a "
    "fingerprint (repeatable)\n";

// The lint command's line, after the 23 lines above.
const std::string kLintUsageLine =
    "  norvale lint <bundle-path>                      command: report every problem a run would "
    "meet, before it runs\n";

// The --checkpoint-sync line, after the lint command's.
const std::string kCheckpointSyncUsageLine =
    "  --checkpoint-sync <node|interval|none>          when checkpoints reach the disk (default "
    "interval: at most 1 s behind)\n";

// The --max-requests line, after the --checkpoint-sync line.
const std::string kMaxRequestsUsageLine =
    "  --max-requests <provider=N>                     most calls in flight to a provider "
    "(repeatable; default NORVALE_MAX_REQUESTS)\n";

// The record, replay and test lines, after the --max-requests line.
const std::string kReplayUsageLines =
    "  --record <dir>                                  write the run's provider and HTTP tool "
    "exchanges to a cassette folder\n"
    "  --replay <dir>                                  answer provider and HTTP tool calls from a "
    "cassette (no network, no key)\n"
    "  norvale test <bundle-path>                      command: run the cases under "
    "<bundle-path>/tests/ from their cassettes\n";

// The graph and plan commands' lines, after the test command's.
const std::string kGraphPlanUsageLines =
    "  norvale graph <bundle-path> [--flow <ref>]      command: print a flow as a Mermaid "
    "flowchart (--format dot: Graphviz)\n"
    "  norvale plan <bundle-path> [flags]              command: what a run would do and cost, "
    "without running (--format json)\n";

// The price and budget flags' lines, after the plan command's.
const std::string kSpendUsageLines =
    "  --prices <file>                                 model prices (JSON, USD per million tokens) "
    "over the built-in table\n"
    "  --max-cost <usd>                                stop before a model call that could take "
    "the run's cost past <usd>\n"
    "  --max-total-tokens <n>                          stop before a model call that could take "
    "the run past <n> input+output tokens\n"
    "  --max-model-calls <n>                           stop before the run's model call number "
    "<n>+1\n";

// The batch and batch-results commands' lines, after the spending flags'.
const std::string kBatchUsageLines =
    "  norvale batch <bundle-path> [flags]             command: run once per line of "
    "--inputs-jsonl <file>, results in --out <dir>\n"
    "  --concurrency <N>                               batch: runs at a time (default 32)\n"
    "  --shard <I/N>                                   batch: every N-th line from the I-th "
    "(default: the Slurm array task's)\n"
    "  norvale batch-results <dir>                     command: print the result lines of every "
    "shard of a batch in input order\n";

// The schema command's line, after the batch lines.
const std::string kSchemaUsageLine =
    "  norvale schema [name]                           command: print the JSON schema of trace "
    "events, meta.json or output.json\n";

// The init command's line, after the schema command's.
const std::string kInitUsageLine =
    "  norvale init <dir> [--template <name>]          command: write a bundle to start from "
    "(prompt, router, map-agent, refine)\n";

// The report command's line, after the init command's.
const std::string kReportUsageLine =
    "  norvale report <trace|run-dir> --out <file>     command: write a run's timeline and steps "
    "as one HTML page (--bundle: its graph)\n";

// The lines of the commands over a PostgreSQL queue, after the report
// command's.
const std::string kQueueUsageLines =
    "  norvale submit <bundle-path> [flags]            command: queue a run per line of "
    "--inputs-jsonl <file> in PostgreSQL\n"
    "  norvale worker [--concurrency N] [--lease <s>]  command: claim queued runs and run them "
    "until SIGTERM or SIGINT\n"
    "  norvale status <batch-id>                       command: a queued batch's runs by state, "
    "with the failed runs' errors\n"
    "  norvale results <batch-id>                      command: one JSON line per run of a queued "
    "batch, in input order\n"
    "  norvale events <run-id>                         command: a queued run's trace lines, "
    "followed live until it ends\n"
    "  norvale cancel <batch-or-run-id>                command: queued runs never start; running "
    "ones stop at their next node\n"
    "  --db <url>                                      the queue's PostgreSQL connection (default "
    "NORVALE_DATABASE_URL)\n"
    "  --strict <on|off>                               on: refuse a bundle with lint errors before "
    "the run starts (default off: warn)\n";

// The line of plan's tool result size, after the queue lines.
const std::string kAssumeToolTokensUsageLine =
    "  --assume-tool-tokens <n>                        plan: tokens a tool result counts in cost "
    "estimates (default 1000)\n";

// The line of the output_schema check, after plan's tool result size.
const std::string kSchemaCheckUsageLine =
    "  --schema-check <repair|fail|warn|off>           prompt outputs off their output_schema "
    "(default repair: one repair call, then fail)\n";

// The line of batch's retry, after the output_schema check.
const std::string kRetryUsageLine =
    "  --retry <failed|stopped|all>                    batch: run again the lines that failed, a "
    "budget stopped, or both\n";

// Compares all three results even when the first one differs, so a wrong exit status still shows
// what was printed. A failure is reported at a line in this helper, so callers that loop over
// cases name the current one with SCOPED_TRACE.
void ExpectResult(const CommandResult& r, int code, const std::string& out,
                  const std::string& err) {
  EXPECT_EQ(r.exit_code, code);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

// Checks the layout of the constant alone, without running the binary;
// NoCommandOrUnknownWordPrintsUsage ties the same text to what the program prints. Together they
// keep a new flag line from slipping in with the wrong padding.
TEST(DispatchTest, UsageTextHas23LinesWithDescriptionsInColumn51) {
  size_t lines = 0;
  // Walks the text line by line. It relies on the text ending in a newline: the last end + 1 then
  // equals size(), which ends the loop.
  for (size_t start = 0; start < kUsage.size(); ++lines) {
    const size_t end = kUsage.find('\n', start);
    const std::string line = kUsage.substr(start, end - start);
    // The first six lines are the heading, three commands, a blank line and "flags:". The 17 flag
    // lines after them share one layout.
    if (lines >= 6) {
      SCOPED_TRACE(line);
      // Must stop the test on failure, since line[49] and line[50] are read next and the line has
      // to be long enough for both.
      ASSERT_GT(line.size(), 50u);
      EXPECT_EQ(line.substr(0, 4), "  --");
      // Index 50 is column 51. For example, "  --from <node>" takes 15 characters and is padded
      // with 35 spaces, so its description starts at index 50. A blank at 49 and a non-blank at 50
      // rule out text that starts too early or too late.
      EXPECT_EQ(line[49], ' ');
      EXPECT_NE(line[50], ' ');
    }
    start = end + 1;
  }
  EXPECT_EQ(lines, 23u);
}

// Commands match exactly, case included: "Validate" and "RUN" are unknown words, and so is "-V"
// although "-v" prints the version. The help words have no handling of their own either, so they
// too end in status 1 with the text on standard error.
TEST(DispatchTest, NoCommandOrUnknownWordPrintsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},   {"Validate", "x"}, {"RUN"},        {"Version"}, {"-V"}, {"--help"}, {"help"}, {"-h"},
      {""}, {"validate_"},     {"--run", "x"},
  };
  for (const auto& args : cases) {
    // An empty argument list has no args[0] to read, so it gets a label of its own.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    // The parts are joined in the order the program prints them. A new usage line needs its own
    // constant, added at its place in this sum; the 23 lines of kUsage stay as they are, because
    // the layout test counts them.
    ExpectResult(RunNorvale(args), 1, "",
                 kUsage + kLintUsageLine + kCheckpointSyncUsageLine + kMaxRequestsUsageLine +
                     kReplayUsageLines + kGraphPlanUsageLines + kSpendUsageLines +
                     kBatchUsageLines + kSchemaUsageLine + kInitUsageLine + kReportUsageLine +
                     kQueueUsageLines + kAssumeToolTokensUsageLine + kSchemaCheckUsageLine +
                     kRetryUsageLine);
  }
}

TEST(DispatchTest, SchemaPrintsThePublishedFiles) {
  // Without a name the command lists the schemas and succeeds, with the list on standard output
  // and not on standard error.
  ExpectResult(RunNorvale({"schema"}), 0,
               "trace-event  one line of a trace (--trace, SDK mode's standard output and "
               "trace.jsonl)\n"
               "meta         SDK mode's runs/<run-id>/meta.json\n"
               "output       SDK mode's runs/<run-id>/output.json\n",
               "");
  for (const std::string name : {"trace-event", "meta", "output"}) {
    // The expected text is read from the schemas folder beside the test data, so an edit to a
    // schema file needs no change here, but the binary must print exactly the edited bytes.
    Result<std::string> file =
        ReadFile(std::string(testing::TestDataDir()) + "/../schemas/" + name + ".schema.json");
    // Stops here when the file cannot be read, since *file below needs a value.
    ASSERT_TRUE(file) << file.error().Message();
    ExpectResult(RunNorvale({"schema", name}), 0, *file, "");
  }
  // A name must match in full: "events" is refused even though it is close to "trace-event", and
  // the error lists the accepted names in the same order as the listing above.
  ExpectResult(RunNorvale({"schema", "events"}), 1, "",
               "error: unknown schema \"events\" (want one of trace-event, meta, output)\n");
}

// The first word alone decides. Whatever follows it is ignored, so "-v validate" prints the
// version and validates nothing.
TEST(DispatchTest, VersionForms) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"-v"}, {"--version"}, {"version", "extra", "--flag"}, {"-v", "validate"},
  };
  for (const auto& args : cases) {
    // Several cases share a first word, so the label adds how many words follow: the fourth case
    // reads "version with 2 more".
    SCOPED_TRACE(args[0] + " with " + std::to_string(args.size() - 1) + " more");
    // The version is written out here, so a change of the program's version must change this line
    // too.
    ExpectResult(RunNorvale(args), 0, "v0.1.15\n", "");
  }
}

// A known command that lacks its bundle path prints a short usage line of its own, not the full
// list that an unknown word gets.
TEST(DispatchTest, RunWithoutBundlePrintsItsUsage) {
  ExpectResult(RunNorvale({"run"}), 1, "",
               "usage: norvale run <bundle-path> [--input key=value ...] [--trace <file>] "
               "[--tool name@version=https://... ...]\n");
}

TEST(ValidateCommandTest, ValidBundles) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Success means status 0, one line on standard output and nothing on standard error. The second
  // case would end in status 1 if its second path were looked at, as ListsEveryValidationError
  // shows for that bundle. A manifest without a name is still valid and is reported with empty
  // quotes.
  const std::vector<Case> cases = {
      {{"validate", kTestdata + "/bundles/valid"}, "bundle \"research\" is valid\n"},
      // Only the first path is validated.
      {{"validate", kTestdata + "/bundles/valid", kTestdata + "/bundles/three_errors"},
       "bundle \"research\" is valid\n"},
      {{"validate", kTestdata + "/bundles/no_name"}, "bundle \"\" is valid\n"},
      // The example the demo runs.
      {{"validate", kTestdata + "/../examples/hello"}, "bundle \"hello\" is valid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ExpectResult(RunNorvale(c.args), 0, c.out, "");
  }
}

TEST(ValidateCommandTest, NameIsQuoted) {
  TempDir dir;
  // In a raw string the backslashes reach the file as JSON escapes, so the parsed name holds real
  // quotes, a tab, a backslash and an e with an acute accent.
  dir.Write("manifest.json", R"({"name": "say \"hi\"\t\\ caf\u00e9", "entry": "f@1"})");
  dir.Write("flows/f/1/flow.json", R"({"entry": "a", "nodes": {"a": "a@1"}})");
  dir.Write("nodes/a/1/node.json", R"({"type": "router"})");
  ExpectResult(RunNorvale({"validate", dir.Path()}), 0,
               "bundle \"say \\\"hi\\\"\\t\\\\ caf\u00e9\" is valid\n", "");
}

// Validation does not stop at the first problem: the count and every error are printed, and since
// the whole text is compared, their order is held too. Errors met while loading a bundle behave
// differently and end the command with a single line.
TEST(ValidateCommandTest, ListsEveryValidationError) {
  ExpectResult(RunNorvale({"validate", kTestdata + "/bundles/three_errors"}), 1, "",
               "3 validation error(s):\n"
               "  - manifest.entry \"main\": must use name@version format\n"
               "  - flows/main/1: edge to \"finish\": node not in nodes map\n"
               "  - flows/main/1/outputs/result: from or from_any is required\n");
}

TEST(ValidateCommandTest, MissingPathPrintsUsage) {
  ExpectResult(RunNorvale({"validate"}), 1, "", "usage: norvale validate <bundle-path>\n");
}

TEST(ValidateCommandTest, MissingBundleDirectory) {
  TempDir dir;
  // This only names a path and nothing is created there. Its parent exists, so the bundle
  // directory is the one part missing.
  const std::string missing = dir.Path("missing");
  // The failure shows up when the manifest is opened, so the message names manifest.json and its
  // full path rather than the directory. The system's reason is given in lower case.
  ExpectResult(RunNorvale({"validate", missing}), 1, "",
               "error loading bundle: manifest.json: open " + missing +
                   "/manifest.json: no such file or directory\n");
}

// Every malformed file ends in one error line and exit status 1.
TEST(ValidateCommandTest, BadInputFailsWithOneLine) {
  // A manifest that loads, for the cases whose fault lies in a later file. Cases that leave it out
  // fail on the manifest or on the bundle path itself.
  const std::string manifest = R"({"name": "x", "entry": "f@1"})";
  struct Case {
    std::string name;
    // Pairs of a path, relative to the temporary directory, and the content written there.
    std::vector<std::pair<std::string, std::string>> files;
    std::string bundle;  // relative to the temporary directory
    // Holds only the part after "error loading bundle: ", which the loop adds along with the final
    // newline.
    std::string err;     // "{dir}" stands for the temporary directory
  };
  // The columns can be worked out. In the UTF-8 case 13 characters come before the bad byte,
  // giving column 14. In the nesting case the object is level 1 and its first bracket stands at
  // column 11, so level 1025, the first one refused, is bracket 1024 at column 1034. Writing a
  // file below manifest.json turns that name into a directory. The number 1e999 is well-formed
  // JSON but beyond the range of a double.
  const std::vector<Case> cases = {
      {"manifest is a directory",
       {{"b/manifest.json/x", "{}"}},
       "b",
       "manifest.json: read {dir}/b/manifest.json: is a directory"},
      {"bundle path is a file",
       {{"b", manifest}},
       "b",
       "manifest.json: open {dir}/b/manifest.json: not a directory"},
      {"flows is a file",
       {{"b/manifest.json", manifest}, {"b/flows", "[]"}},
       "b",
       "open {dir}/b/flows: not a directory"},
      {"empty manifest", {{"b/manifest.json", ""}}, "b", "invalid JSON: empty input"},
      {"invalid UTF-8",
       {{"b/manifest.json", "{\"name\": \"caf\xe9\"}"}},
       "b",
       "invalid JSON: the input is not valid UTF-8 at line 1, column 14"},
      {"nested 100000 deep",
       {{"b/manifest.json", manifest},
        {"b/flows/f/1/flow.json",
         "{\"entry\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}},
       "b",
       "flows/f/1/flow.json: invalid JSON: nesting deeper than 1024 levels at line 1, column "
       "1034"},
      {"number out of range",
       {{"b/manifest.json", manifest},
        {"b/nodes/n/1/node.json", R"({"config": {"max_tokens": 1e999}})"}},
       "b",
       "nodes/n/1/node.json: invalid JSON: malformed number or number out of range"},
      {"version folder without its file",
       {{"b/manifest.json", manifest}, {"b/tools/t/1/readme.txt", "x"}},
       "b",
       "reading {dir}/b/tools/t/1/signature.json: open {dir}/b/tools/t/1/signature.json: no "
       "such file or directory"},
      {"wrong kind names the field",
       {{"b/manifest.json", manifest}, {"b/nodes/a/1/node.json", R"({"type": 5})"}},
       "b",
       R"(nodes/a/1/node.json: field "type": cannot decode number as string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because b is a plain file in one case and a directory in the
    // others.
    TempDir dir;
    for (const auto& [rel, content] : c.files) dir.Write(rel, content);
    std::string err = c.err;
    // Replaces every "{dir}", five characters long, until none is left; the case of the missing
    // signature.json has two. The search starts over each time, so it ends only because the
    // directory's own path does not contain "{dir}".
    for (size_t at; (at = err.find("{dir}")) != std::string::npos;) err.replace(at, 5, dir.Path());
    // Standard output must stay empty, and the exact match on standard error proves there is one
    // line and no partial result beside it.
    ExpectResult(RunNorvale({"validate", dir.Path(c.bundle)}), 1, "",
                 "error loading bundle: " + err + "\n");
  }
}

TEST(ValidateCommandTest, UnreadableManifest) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  TempDir dir;
  // The content does not matter, because the command fails on opening the file, before any
  // parsing.
  const std::string manifest = dir.Write("manifest.json", "{}");
  // If the mode could not be changed, the file would stay readable and the comparison below would
  // test something else, so the test stops here. Only the file loses its permissions; its
  // directory stays writable, which is what removing the file requires.
  ASSERT_EQ(chmod(manifest.c_str(), 0), 0);
  ExpectResult(RunNorvale({"validate", dir.Path()}), 1, "",
               "error loading bundle: manifest.json: open " + manifest + ": permission denied\n");
}

}  // namespace
}  // namespace norvale
