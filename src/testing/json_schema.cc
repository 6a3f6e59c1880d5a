/*
 * Loads JSON schemas by name and turns each mismatch in a run's output into a gtest failure. The
 * run's flags decide what is checked: traces go line by line through CheckTraceLines, while single
 * documents are parsed whole. Both paths take their schema from one process-wide cache, so a
 * schema file is read at most once per name.
 */
#include "testing/json_schema.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>

#include "base/file.h"
#include "base/mutex.h"
#include "json/json.h"
#include "testing/paths.h"

namespace norvale::testing {

Result<JsonSchema> JsonSchema::Parse(std::string_view text) {
  Result<Value> root = json::Parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  Result<schema::Schema> parsed =
      schema::Schema::Parse(*root, schema::Schema::Options{.known_keywords_only = true});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return JsonSchema(*std::move(parsed));
}

const JsonSchema& PublishedSchema(std::string_view name) {
  struct Cache {
    Mutex mu;
    std::map<std::string, JsonSchema, std::less<>> loaded GUARDED_BY(mu);
  };
  // The lock is held through the read and parse, so two threads asking for the same name can't
  // both load it. The returned reference outlives the lock because map entries don't move on later
  // inserts and nothing here erases them.
  static Cache cache;
  MutexLock lock(cache.mu);
  if (auto it = cache.loaded.find(name); it != cache.loaded.end()) return it->second;
  const std::string path = fmt::format("{}/{}.schema.json", SchemaDir(), name);
  Result<std::string> text = ReadFile(path);
  Result<JsonSchema> schema =
      text ? JsonSchema::Parse(*text) : std::unexpected(std::move(text.error()));
  if (!schema) {
    ADD_FAILURE() << schema.error().Message();
    schema = JsonSchema::Parse("true");
  }
  return cache.loaded.emplace(std::string(name), std::move(*schema)).first->second;
}

std::vector<std::string> CheckTraceLines(std::string_view text) {
  const JsonSchema& schema = PublishedSchema("trace-event");
  std::vector<std::string> problems;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      problems.push_back(fmt::format("line {}: no line break at the end", line_no + 1));
      break;
    }
    const std::string_view line = text.substr(0, end);
    text = text.substr(end + 1);
    ++line_no;
    Result<Value> event = json::Parse(line);
    if (!event) {
      problems.push_back(fmt::format("line {}: {}", line_no, event.error().Message()));
      continue;
    }
    for (std::string& p : schema.Check(*event)) {
      problems.push_back(fmt::format("line {}: {}", line_no, p));
    }
  }
  return problems;
}

namespace {

// The value of `--name value` or `--name=value` in `args`, or "".
std::string FlagValue(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    // The '=' must come right after the name, so looking for "--trace" does not match
    // "--trace-x=1".
    if (args[i].starts_with(name) && args[i].size() > name.size() && args[i][name.size()] == '=') {
      return args[i].substr(name.size() + 1);
    }
  }
  return "";
}

// The whole lines of `text`: a line a failed write cut short is no event.
std::string_view WholeLines(std::string_view text) {
  // "a\nb" becomes "a\n", and text without a line break becomes empty, which yields no problems.
  const size_t last = text.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

void ExpectTraceMatches(std::string_view what, std::string_view text) {
  for (const std::string& problem : CheckTraceLines(WholeLines(text))) {
    ADD_FAILURE() << what << ": trace event off its schema: " << problem;
  }
}

void ExpectFileMatches(const std::string& path, std::string_view schema) {
  Result<std::string> text = ReadFile(path);
  if (!text) return;
  Result<Value> doc = json::Parse(*text);
  if (!doc) {
    ADD_FAILURE() << path << ": " << doc.error().Message();
    return;
  }
  for (const std::string& problem : PublishedSchema(schema).Check(*doc)) {
    ADD_FAILURE() << path << " off its schema: " << problem;
  }
}

}  // namespace

void ExpectRunFilesMatchSchemas(const std::vector<std::string>& args,
                                std::string_view stdout_text) {
  if (args.empty() || args[0] != "run") return;
  const std::string data_dir = FlagValue(args, "--data-dir");
  if (!data_dir.empty()) {
    ExpectTraceMatches("standard output", stdout_text);
    // With --data-dir /tmp/d and --run-id r1 this is /tmp/d/runs/r1.
    const std::string run_dir = data_dir + "/runs/" + FlagValue(args, "--run-id");
    ExpectFileMatches(run_dir + "/meta.json", "meta");
    ExpectFileMatches(run_dir + "/output.json", "output");
    return;
  }
  if (const std::string trace = FlagValue(args, "--trace"); !trace.empty()) {
    if (Result<std::string> text = ReadFile(trace)) ExpectTraceMatches(trace, *text);
  }
}

}  // namespace norvale::testing
