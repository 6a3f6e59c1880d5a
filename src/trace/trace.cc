#include "trace/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"
#include "json/json.h"

namespace norvale::trace {

namespace {

// Width of the name column, in code points.
constexpr size_t kNameWidth = 24;
// Error lengths, in bytes, beyond which human lines cut the text.
constexpr size_t kSkipErrorCut = 80;
constexpr size_t kShortErrorCut = 60;

void writeObject(json::Writer& w, std::string_view key, const Object& obj) {
  if (obj.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : obj) {
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
}

void writeString(json::Writer& w, std::string_view key, std::string_view s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

void writeInt(json::Writer& w, std::string_view key, int64_t i) {
  if (i == 0) return;
  w.Key(key);
  w.Int(i);
}

// Counts code points: every byte that does not continue a UTF-8 sequence.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Appends the tag and verb columns, then `name` left-aligned in the name
// column. A longer name is written whole.
void begin(std::string& out, std::string_view columns, std::string_view name) {
  out += columns;
  out += name;
  size_t width = codePoints(name);
  if (width < kNameWidth) out.append(kNameWidth - width, ' ');
}

// The columns of the tool events: `plain`, or when the event belongs to a
// tool-loop iteration, the tag, `verb` and the iteration in brackets.
void beginTool(std::string& out, std::string_view plain, std::string_view verb, int64_t attempt,
               std::string_view name) {
  if (attempt > 0) {
    fmt::format_to(std::back_inserter(out), "[TOOL]  {}[{}]  ", verb, attempt);
    begin(out, "", name);
  } else {
    begin(out, plain, name);
  }
}

template <typename... Args>
void finish(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// The first `n` bytes of `s` followed by "..." when `s` is longer.
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

std::string pathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return std::string(op) + " " + path + ": " + reason;
}

std::string openError(const std::string& path, int err) { return pathError("open", path, err); }

}  // namespace

std::string EncodeJsonLine(const TraceEvent& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("event");
  w.String(e.Event);
  writeString(w, "flow", e.Flow);
  writeString(w, "bundle", e.Bundle);
  writeString(w, "node", e.Node);
  writeString(w, "type", e.NodeType);
  writeString(w, "tool", e.Tool);
  writeString(w, "model", e.Model);
  writeObject(w, "inputs", e.Inputs);
  writeObject(w, "output", e.Output);
  writeObject(w, "args", e.Args);
  writeString(w, "error", e.Error);
  writeInt(w, "attempt", e.Attempt);
  writeInt(w, "max_retries", e.MaxRetries);
  writeInt(w, "input_tokens", e.InputTokens);
  writeInt(w, "output_tokens", e.OutputTokens);
  writeInt(w, "duration_ms", e.DurationMS);
  writeInt(w, "item_index", e.ItemIndex);
  writeInt(w, "item_count", e.ItemCount);
  writeString(w, "condition", e.Condition);
  writeString(w, "chosen_target", e.ChosenTarget);
  writeString(w, "branch_name", e.BranchName);
  writeString(w, "run_id", e.RunID);
  if (e.Reused) {
    w.Key("reused");
    w.Bool(true);
  }
  writeString(w, "fp", e.Fingerprint);
  w.Key("ts");
  w.Int(e.TS);
  w.EndObject();
  if (!w.ok()) return "\n";
  std::string line = w.Take();
  line += '\n';
  return line;
}

std::string FormatHumanLine(const TraceEvent& e) {
  std::string out;
  const std::string_view ev = e.Event;
  if (ev == kFlowStart) {
    begin(out, "[FLOW]  start   ", e.Bundle);
    finish(out, " entry={}\n", e.Flow);
  } else if (ev == kFlowDone) {
    begin(out, "[FLOW]  done    ", e.Bundle);
    finish(out, " duration={}ms\n", e.DurationMS);
  } else if (ev == kFlowError) {
    begin(out, "[FLOW]  error   ", e.Bundle);
    finish(out, " {}\n", e.Error);
  } else if (ev == kNodeStart) {
    begin(out, "[NODE]  start   ", e.Node);
    finish(out, " type={}\n", e.NodeType);
  } else if (ev == kNodeDone) {
    begin(out, "[NODE]  done    ", e.Node);
    finish(out, " duration={}ms\n", e.DurationMS);
  } else if (ev == kNodeError) {
    begin(out, "[NODE]  error   ", e.Node);
    finish(out, " {}\n", e.Error);
  } else if (ev == kNodeSkip) {
    begin(out, "[NODE]  skip    ", e.Node);
    finish(out, " {}\n", cut(e.Error, kSkipErrorCut));
  } else if (ev == kNodeRetry) {
    begin(out, "[NODE]  retry   ", e.Node);
    finish(out, " attempt={}/{} {}\n", e.Attempt, e.MaxRetries, cut(e.Error, kShortErrorCut));
  } else if (ev == kToolStart) {
    beginTool(out, "[TOOL]  →       ", "→ ", e.Attempt, e.Node);
    finish(out, " tool={}\n", e.Tool);
  } else if (ev == kToolDone) {
    beginTool(out, "[TOOL]  ←       ", "← ", e.Attempt, e.Node);
    finish(out, " tool={} duration={}ms\n", e.Tool, e.DurationMS);
  } else if (ev == kToolError) {
    beginTool(out, "[TOOL]  err     ", "err", e.Attempt, e.Node);
    finish(out, " tool={} {}\n", e.Tool, cut(e.Error, kShortErrorCut));
  } else if (ev == kBuiltinToolUsed) {
    beginTool(out, "[TOOL]  ↩       ", "↩ ", e.Attempt, e.Node);
    finish(out, " builtin={}\n", e.Tool);
  } else if (ev == kLLMRequest) {
    begin(out, "[LLM]   →       ", e.Node);
    finish(out, " model={}\n", e.Model);
  } else if (ev == kLLMResponse) {
    begin(out, "[LLM]   ←       ", e.Node);
    finish(out, " model={} in={} out={} duration={}ms\n", e.Model, e.InputTokens, e.OutputTokens,
           e.DurationMS);
  } else if (ev == kAgentIteration) {
    begin(out, "[AGENT] iter    ", e.Node);
    finish(out, " iteration={}\n", e.Attempt);
  } else if (ev == kMapStart) {
    begin(out, "[MAP]   start   ", e.Node);
    finish(out, " items={}\n", e.ItemCount);
  } else if (ev == kMapItemDone) {
    begin(out, "[MAP]   item    ", e.Node);
    finish(out, " {}/{}\n", e.ItemIndex, e.ItemCount);
  } else if (ev == kLoopStart) {
    begin(out, "[LOOP]  start   ", e.Node);
    finish(out, " items={}\n", e.ItemCount);
  } else if (ev == kLoopItemDone) {
    begin(out, "[LOOP]  item    ", e.Node);
    finish(out, " {}/{}\n", e.ItemIndex, e.ItemCount);
  } else if (ev == kLoopQueueExtended) {
    begin(out, "[LOOP]  extend  ", e.Node);
    finish(out, " queue_len={}\n", e.ItemCount);
  } else if (ev == kParallelStart) {
    begin(out, "[PAR]   start   ", e.Node);
    finish(out, " branches={}\n", e.ItemCount);
  } else if (ev == kParallelBranchDone) {
    begin(out, "[PAR]   branch  ", e.Node);
    finish(out, " {} done\n", e.BranchName);
  } else if (ev == kSubflowStart) {
    begin(out, "[SUB]   start   ", e.Node);
    finish(out, " flow={}\n", e.Flow);
  } else if (ev == kSubflowDone) {
    begin(out, "[SUB]   done    ", e.Node);
    finish(out, " flow={} duration={}ms\n", e.Flow, e.DurationMS);
  } else if (ev == kRouterBranch) {
    begin(out, "[ROUTE] branch  ", e.Node);
    if (e.Condition.empty()) {
      finish(out, " default → {}\n", e.ChosenTarget);
    } else {
      finish(out, " when={} → {}\n", Quote(e.Condition), e.ChosenTarget);
    }
  }
  return out;
}

FileSink::~FileSink() {
  if (owned_ && !closed_) ::close(fd_);
}

Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path) {
  return openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

Result<std::unique_ptr<FileSink>> FileSink::Append(const std::string& path) {
  return openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

Result<std::unique_ptr<FileSink>> FileSink::openFile(const std::string& path, int flags,
                                                     unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(openError(path, errno));
  return std::make_unique<FileSink>(fd, true, path);
}

void FileSink::Write(std::string_view data) {
  if (write_errno_ != 0 || closed_) return;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_errno_ = errno;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<void> FileSink::Status() const {
  if (const int err = write_errno_; err != 0) return Fail(pathError("write", name_, err));
  return {};
}

Result<void> FileSink::Close() {
  if (closed_.exchange(true)) return Status();
  const int close_errno = owned_ && ::close(fd_) != 0 ? errno : 0;
  if (Result<void> status = Status(); !status) return status;
  if (close_errno != 0) return Fail(pathError("close", name_, close_errno));
  return {};
}

void TeeSink::Write(std::string_view data) {
  first_->Write(data);
  second_->Write(data);
}

void StringSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  text_ += data;
}

std::string StringSink::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

namespace {

constexpr size_t kFlushBytes = 64 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(50);

// Events after which the run may wait on the outside world, or that end it.
bool precedesWait(std::string_view event) {
  return event == kToolStart || event == kLLMRequest || event == kNodeRetry || event == kFlowDone ||
         event == kFlowError;
}

}  // namespace

void Tracer::Emit(TraceEvent event) {
  // The time is taken before the lock, so events of concurrent tasks may
  // land with their stamps slightly out of order.
  event.TS = UnixMillis();
  std::string json = json_w_ ? EncodeJsonLine(event) : std::string();
  std::string human = human_w_ ? FormatHumanLine(event) : std::string();
  std::lock_guard lock(mu_);
  if (!buffered_) {
    if (json_w_) json_w_->Write(json);
    if (human_w_ && !human.empty()) human_w_->Write(human);
    return;
  }
  json_buf_ += json;
  human_buf_ += human;
  if (precedesWait(event.Event) || json_buf_.size() + human_buf_.size() >= kFlushBytes ||
      std::chrono::steady_clock::now() - last_flush_ >= kFlushInterval) {
    flushLocked();
  }
}

void Tracer::Flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void Tracer::flushLocked() {
  if (json_w_ && !json_buf_.empty()) json_w_->Write(json_buf_);
  if (human_w_ && !human_buf_.empty()) human_w_->Write(human_buf_);
  json_buf_.clear();
  human_buf_.clear();
  last_flush_ = std::chrono::steady_clock::now();
}

void Emit(Tracer* tracer, TraceEvent event) {
  if (tracer) tracer->Emit(std::move(event));
}

void Emit(const RunContext& ctx, TraceEvent event) { Emit(ctx.tracer(), std::move(event)); }

}  // namespace norvale::trace
