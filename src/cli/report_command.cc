#include "cli/report_command.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/value.h"
#include "bundle/bundle.h"
#include "bundle/graph.h"
#include "cli/command_output.h"
#include "json/json.h"

namespace norvale::cli {
namespace {

// The page, with kDataMark where the run's data goes.
constexpr std::string_view kPage =
#include "report_page.inc"
    ;
constexpr std::string_view kDataMark = "@NORVALE_REPORT_DATA@";

constexpr std::string_view kUsageLine =
    "usage: norvale report <trace-file-or-run-dir> --out <file.html> [--bundle <bundle-path>]\n";

// A trace is read whole; its lines are checked one by one.
constexpr ReadLimit kTraceLimit{1024 * kMiB, "trace files"};

struct TraceRuns {
  Array last_run;  // the events of the last run, in file order
  int64_t run_count = 0;
  bool torn_last_line = false;
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the JSON lines of `text`. Every line but a last one without a line
// break must be a JSON object with a string "event" and a numeric "ts"
// (blank lines aside: a record the tracer could not encode leaves one); a
// last line cut short by a writer that stopped is left out. A run starts at
// each flow_start event.
Result<TraceRuns> ReadTrace(const std::string& name, std::string_view text) {
  TraceRuns runs;
  int64_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    ++line_no;
    size_t end = text.find('\n', start);
    const bool torn = end == std::string_view::npos;
    if (torn) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Result<Value> v = json::Parse(line);
    if (!v) {
      if (torn) {
        runs.torn_last_line = true;
        break;
      }
      return Fail(fmt::format("{} line {}: not JSON: {}", name, line_no, v.error().Message()));
    }
    const Object* event = v->IfObject();
    const Value* event_name = event ? event->Find("event") : nullptr;
    const Value* ts = event ? event->Find("ts") : nullptr;
    if (event_name == nullptr || !event_name->IsString() || ts == nullptr || !ts->IsNumber()) {
      return Fail(
          fmt::format("{} line {}: not a trace event (want an object with \"event\" and "
                      "\"ts\")",
                      name, line_no));
    }
    if (event_name->AsString() == "flow_start") {
      ++runs.run_count;
      runs.last_run.clear();
    }
    runs.last_run.push_back(*std::move(v));
  }
  if (runs.last_run.empty()) return Fail(fmt::format("{} holds no trace events", name));
  if (runs.run_count == 0) runs.run_count = 1;
  return runs;
}

// The JSON document at `path`, or null when the file does not exist.
Result<Value> ReadOptionalJson(const std::string& path) {
  Result<std::string> text = ReadFile(path, kBundleFileLimit);
  if (!text) {
    if (text.error().Is(kNotFound)) return Value();
    return Fail(text.error());
  }
  Result<Value> v = json::Parse(*text);
  if (!v) return FailWrap(path, v.error());
  return v;
}

// The flow the run started, from its flow_start event ("" when absent).
std::string RunFlow(const Array& events) {
  for (const Value& e : events) {
    const Object& o = e.AsObject();
    const Value* name = o.Find("event");
    if (name->AsString() != "flow_start") continue;
    const Value* flow = o.Find("flow");
    return flow != nullptr && flow->IsString() ? flow->AsString() : "";
  }
  return "";
}

struct ReportArgs {
  std::string source{};
  std::string out{};
  std::optional<std::string> bundle{};
};

// Parses the arguments, printing what is wrong on standard error.
std::optional<ReportArgs> ParseArgs(const std::vector<std::string>& args) {
  if (args.empty() || args[0].starts_with("--")) {
    fmt::print(stderr, "{}", kUsageLine);
    return std::nullopt;
  }
  ReportArgs parsed{.source = args[0]};
  bool has_out = false;
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag != "--out" && flag != "--bundle") {
      fmt::print(stderr, "error parsing flags: unexpected argument {}\n", Quote(flag));
      return std::nullopt;
    }
    if (i + 1 == args.size()) {
      fmt::print(stderr, "error parsing flags: {} requires {}\n", flag,
                 flag == "--out" ? "a file path" : "a bundle path");
      return std::nullopt;
    }
    if (flag == "--out") {
      parsed.out = args[i + 1];
      has_out = true;
    } else {
      parsed.bundle = args[i + 1];
    }
  }
  if (!has_out || parsed.out.empty()) {
    fmt::print(stderr, "error parsing flags: --out <file.html> is required\n");
    return std::nullopt;
  }
  return parsed;
}

// Whether `a` and `b` name one existing file (through links too).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int CmdReport(const std::vector<std::string>& args) {
  std::optional<ReportArgs> parsed = ParseArgs(args);
  if (!parsed) return 1;
  Object data;
  std::string trace_path = parsed->source;
  std::vector<std::string> read = {parsed->source};
  const bool run_dir = IsDir(parsed->source);
  if (run_dir) {
    trace_path = JoinPath(parsed->source, "trace.jsonl");
    read = {trace_path, JoinPath(parsed->source, "meta.json"),
            JoinPath(parsed->source, "output.json")};
  }
  for (const std::string& input : read) {
    if (SameFile(parsed->out, input)) {
      fmt::print(stderr, "error: --out {} is {}, which the report reads; give another file\n",
                 parsed->out, input);
      return 1;
    }
  }
  if (run_dir) {
    for (const char* name : {"meta", "output"}) {
      Result<Value> doc = ReadOptionalJson(JoinPath(parsed->source, std::string(name) + ".json"));
      if (!doc) {
        fmt::print(stderr, "error: {}\n", doc.error().Message());
        return 1;
      }
      data.Set(name, *std::move(doc));
    }
  }
  Result<std::string> text = ReadFile(trace_path, kTraceLimit);
  if (!text) {
    fmt::print(stderr, "error: {}\n", text.error().Message());
    return 1;
  }
  Result<TraceRuns> runs = ReadTrace(trace_path, *text);
  if (!runs) {
    fmt::print(stderr, "error: {}\n", runs.error().Message());
    return 1;
  }
  if (parsed->bundle) {
    std::optional<bundle::Bundle> b = LoadBundleArgument({*parsed->bundle}, "report");
    if (!b) return 1;
    Result<std::string> picture =
        bundle::DrawFlow(*b, RunFlow(runs->last_run), bundle::GraphFormat::kMermaid);
    if (!picture) {
      fmt::print(stderr, "error: {}\n", picture.error().Message());
      return 1;
    }
    data.Set("graph", Value::String(*std::move(picture)));
  }
  data.Set("source", Value::String(trace_path));
  data.Set("run_count", Value::Int(runs->run_count));
  data.Set("torn_last_line", Value::Bool(runs->torn_last_line));
  data.Set("events", Value::FromArray(std::move(runs->last_run)));
  // The writer escapes '<', '>' and '&', so no trace text can close the
  // script element the data sits in.
  Result<std::string> encoded = json::Encode(Value::FromObject(std::move(data)));
  if (!encoded) {
    fmt::print(stderr, "error: {}\n", encoded.error().Message());
    return 1;
  }
  const size_t mark = kPage.find(kDataMark);
  const std::string_view parts[] = {kPage.substr(0, mark), *encoded,
                                    kPage.substr(mark + kDataMark.size())};
  if (Result<void> w = AtomicWriteFileParts(parsed->out, parts, 0600); !w) {
    fmt::print(stderr, "error: {}\n", w.error().Message());
    return 1;
  }
  if (runs->run_count > 1) {
    fmt::print(stderr, "note: {} holds {} runs; the report shows the last\n", trace_path,
               runs->run_count);
  }
  return 0;
}

}  // namespace norvale::cli
