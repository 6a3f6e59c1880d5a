/*
 * Runs a bundle's recorded cases and reports where their outputs differ from what the case files
 * expect. The command lints the bundle once, lists the folders under tests/ and lets up to eight
 * threads take cases by a shared atomic index. For each case a thread reads the case file, starts
 * this same binary with --replay, collects both output streams and parses standard output as the
 * outputs object. The expectations are judged by the engine's router conditions, so an operator
 * means the same in a case as in a route. Results are kept by case index and printed once the
 * threads have joined.
 */
#include "cli/test_command.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/quote.h"
#include "bundle/node_settings.h"
#include "cli/command_output.h"
#include "engine/router.h"
#include "exec/path_expr.h"
#include "json/json.h"

// POSIX leaves this declaration to the program. The children get the parent's environment through
// it.
extern char** environ;

namespace norvale::cli {
namespace {

// Cases run at once, at most.
constexpr unsigned kMaxWorkers = 8;
// The most characters of a value a failure line shows.
constexpr size_t kShownChars = 200;
// The most lines of a failed run's errors shown under its case.
constexpr size_t kShownErrorLines = 12;

struct Case {
  std::string name;
  std::string dir;
};

// Starts out as a failure, so an early return in RunCase only has to add its reason.
struct Outcome {
  bool passed = false;
  std::vector<std::string> details;  // why it failed
};

struct ChildResult {
  // Stays -1 when a signal ended the child; no exit status has that value, so it always reads as a
  // failure.
  int status = -1;
  std::string out;
  std::string err;
};

// stat follows symbolic links, so a linked folder counts. A path that cannot be examined is no
// folder.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends what `fd` has; false at end of file or on an error.
bool Drain(int fd, std::string& out) {
  char buf[65536];
  ssize_t n = 0;
  // One successful read per call: poll has reported the descriptor ready, and the caller polls
  // again for the rest. A read broken off by a signal is repeated, as taking it for the end would
  // lose output.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// Runs `argv` with standard input empty and collects both output streams.
Result<ChildResult> RunChild(const std::vector<std::string>& argv) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec matters because several threads spawn at once: a write end inherited by another
  // case's child would hold back end of file here until that child ended too.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Fail(std::string("pipe: ") + std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so the child keeps its standard streams while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's own write ends are closed next, before any reading: while one is open, its pipe
  // never reaches end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildResult r;
  if (spawned == 0) {
    // Both pipes are read as they fill. Reading one to its end first could hang, with the child
    // blocked on the other, full pipe and never closing the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, because a hang-up may come as POLLHUP without POLLIN; the
        // read then returns 0. Setting the descriptor to -1 makes poll skip the entry from then
        // on.
        if (fds[i].fd >= 0 && fds[i].revents != 0 && !Drain(fds[i].fd, *sinks[i])) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // posix_spawn returns its error number, so errno is not consulted.
  if (spawned != 0) return Fail(argv[0] + ": " + std::strerror(spawned));
  return r;
}

// The link to the running binary makes the cases test this very build. readlink writes no
// terminating zero, hence the explicit length.
std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("norvale");
}

std::string Shown(const Value& v) {
  Result<std::string> text = json::Encode(v);
  std::string out = text ? *text : std::string(KindName(v));
  if (out.size() > kShownChars) out = out.substr(0, kShownChars) + "…";
  return out;
}

// The value `path` names below `root`, or nullopt: dot-separated keys, each
// with optional list indices.
std::optional<Value> Find(const Object& root, std::string_view path) {
  if (path.starts_with("$.")) path.remove_prefix(2);
  Value at = Value::FromObject(root);
  // Walks "outputs.items[0].id" as "outputs", "items[0]" and "id". Lookup resolves a key together
  // with its indices, and each step but the last has to land on an object.
  for (;;) {
    const size_t dot = path.find('.');
    const Object* obj = at.IfObject();
    if (obj == nullptr) return std::nullopt;
    const Value* next = exec::Lookup(*obj, path.substr(0, dot));
    if (next == nullptr) return std::nullopt;
    at = *next;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// The case file's inputs are read by the run itself (--inputs-file); here
// its tools and expectations.
Result<std::pair<std::vector<std::string>, std::vector<Expectation>>> ReadCase(
    const std::string& file) {
  Result<std::string> text = ReadFile(file);
  if (!text) return Fail(std::move(text.error()));
  Result<Object> doc = json::ParseObject(*text);
  if (!doc) return FailWrap(Quote(file), std::move(doc.error()));
  std::vector<std::string> tool_args;
  if (const Value* tools = doc->Find("tools"); tools != nullptr && !tools->IsNull()) {
    const Object* obj = tools->IfObject();
    if (obj == nullptr) return Fail(Quote(file) + ": \"tools\" must be an object");
    // Each entry becomes a --tool pair. A string or an object follows the reference after "=", the
    // object as JSON; for a value of another kind the reference stands alone.
    for (const auto& [ref, spec] : *obj) {
      std::string arg = ref;
      if (const std::string* url = spec.IfString()) {
        arg += "=" + *url;
      } else if (spec.IsObject()) {
        arg += "=" + json::Encode(spec).value_or("{}");
      }
      tool_args.push_back("--tool");
      tool_args.push_back(std::move(arg));
    }
  }
  std::vector<Expectation> expect;
  const Value* list = doc->Find("expect");
  // An empty list is refused like a missing one, since a case that checks nothing would pass on
  // any outputs.
  if (list == nullptr || !list->IsArray() || list->AsArray().empty()) {
    return Fail(Quote(file) + ": \"expect\" must be a list of expectations");
  }
  for (const Value& e : list->AsArray()) {
    const Object* obj = e.IfObject();
    const Value* path = obj != nullptr ? obj->Find("path") : nullptr;
    if (path == nullptr || !path->IsString() || path->AsString().empty()) {
      return Fail(Quote(file) + ": every expectation needs a \"path\"");
    }
    Expectation x{.path = path->AsString(), .op = "eq", .value = ""};
    if (const Value* op = obj->Find("op"); op != nullptr && op->IsString()) x.op = op->AsString();
    // Checked while reading the file, so a misspelled operator is reported before a child is
    // started.
    if (std::find(bundle::kRouterOperators.begin(), bundle::kRouterOperators.end(), x.op) ==
        bundle::kRouterOperators.end()) {
      return Fail(Quote(file) + ": unknown operator " + Quote(x.op));
    }
    // Kept as JSON text: the string rain is stored with its quotes, the number 3 as 3. Without a
    // "value" it stays empty, as for "exists".
    if (const Value* v = obj->Find("value")) x.value = json::Encode(*v).value_or("null");
    expect.push_back(std::move(x));
  }
  return std::pair{std::move(tool_args), std::move(expect)};
}

// The lines of a failed run's standard error that are not trace lines.
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("[")) continue;
    // With twelve lines kept, a thirteenth is replaced by the ellipsis and the rest is dropped.
    if (lines.size() == kShownErrorLines) {
      lines.push_back("…");
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

Outcome RunCase(const std::string& self, const std::string& bundle_path, const Case& c) {
  Outcome o;
  const std::string file = JoinPath(c.dir, "case.json");
  Result<std::pair<std::vector<std::string>, std::vector<Expectation>>> parsed = ReadCase(file);
  if (!parsed) {
    o.details.push_back("  " + parsed.error().Message());
    return o;
  }
  const std::string cassette = JoinPath(c.dir, "cassette");
  // Looked for before the run starts, so the message can say how to record one.
  if (!IsDir(cassette)) {
    o.details.push_back("  no cassette: " + Quote(cassette) +
                        " is missing (record one with norvale run --record)");
    return o;
  }
  std::vector<std::string> argv = {self, "run",      bundle_path, "--inputs-file",
                                   file, "--replay", cassette};
  argv.insert(argv.end(), parsed->first.begin(), parsed->first.end());
  Result<ChildResult> child = RunChild(argv);
  if (!child) {
    o.details.push_back("  cannot start the run: " + child.error().Message());
    return o;
  }
  if (child->status != 0) {
    o.details.push_back("  the run failed:");
    for (const std::string& line : ErrorLines(child->err)) o.details.push_back("    " + line);
    return o;
  }
  Result<Object> outputs = json::ParseObject(child->out);
  if (!outputs) {
    o.details.push_back("  the run's outputs are not a JSON object: " + outputs.error().Message());
    return o;
  }
  o.details = CheckExpectations(*outputs, parsed->second);
  o.passed = o.details.empty();
  return o;
}

}  // namespace

std::vector<std::string> CheckExpectations(const Object& outputs,
                                           const std::vector<Expectation>& expect) {
  // Paths begin at "outputs", so the object is wrapped under that key before Find walks it.
  Object root;
  root.Set("outputs", Value::FromObject(outputs));
  std::vector<std::string> lines;
  for (const Expectation& x : expect) {
    const bundle::RouterCondition cond{.field = x.path, .op = x.op, .value = x.value};
    Object inputs;
    std::optional<Value> got = Find(root, x.path);
    // The value goes in under the whole path as one key, the same text the condition has as its
    // field. When nothing was found it is left out and the operator decides: "exists" is false,
    // "eq" gives an error.
    if (got) inputs.Set(x.path, *got);
    Result<bool> held = engine::EvalCondition(&cond, inputs);
    const std::string what = "  " + engine::ConditionText(cond);
    if (!held) {
      lines.push_back(what + ": " + held.error().Message());
    } else if (!*held) {
      lines.push_back(what + ": got " + (got ? Shown(*got) : std::string("nothing")));
    }
  }
  return lines;
}

int CmdTest(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: norvale test <bundle-path>\n", stderr);
    return 1;
  }
  const std::string& bundle_path = args[0];
  // Each case runs the bundle; one that lint refuses is refused once, here.
  const std::optional<bundle::Bundle> b = LoadValidBundle(bundle_path);
  if (!b || !PassesLint(*b)) return 1;
  const std::string tests = JoinPath(bundle_path, "tests");
  // A missing tests folder and one without subfolders end in the same message below.
  Result<std::vector<DirEntry>> entries = ListDir(tests);
  std::vector<Case> cases;
  if (entries) {
    for (const DirEntry& e : *entries) {
      if (e.is_dir) cases.push_back({e.name, JoinPath(tests, e.name)});
    }
  }
  if (cases.empty()) {
    fmt::print(stderr, "error: no test cases under {}\n", Quote(tests));
    return 1;
  }
  const std::string self = SelfPath();
  // Sized before the threads start, so it never reallocates. Each index goes to one thread, which
  // is why the slots need no lock.
  std::vector<Outcome> outcomes(cases.size());
  std::atomic<size_t> next{0};
  // hardware_concurrency may return 0, which the clamp raises to 1.
  const unsigned workers =
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  {
    // Leaving this block joins the threads, so the outcomes are complete before the report reads
    // them.
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < std::min<size_t>(workers, cases.size()); ++w) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < cases.size(); i = next++) {
          outcomes[i] = RunCase(self, bundle_path, cases[i]);
        }
      });
    }
  }
  std::string report;
  size_t passed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    report += (outcomes[i].passed ? "PASS " : "FAIL ") + cases[i].name + "\n";
    for (const std::string& line : outcomes[i].details) report += line + "\n";
    if (outcomes[i].passed) ++passed;
  }
  report += fmt::format("{} passed, {} failed\n", passed, cases.size() - passed);
  const int status = PrintResult(report);
  return passed == cases.size() ? status : 1;
}

}  // namespace norvale::cli
