/*
 * Turns trace events into JSON and human lines and hands them to byte sinks in order. Tracer::Emit
 * stamps an event, shows it to the observer, encodes both forms outside the lock and appends them
 * to two shared buffers. WriteOut empties the buffers with the lock released around the sink
 * calls, and `writing_` admits one thread at a time, which keeps the order. A failed write stays
 * inside the sink: FileSink keeps the first errno and drops later data, and its owner learns of it
 * from Status or Close.
 */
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

void WriteObject(json::Writer& w, std::string_view key, const Object& obj) {
  if (obj.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : obj) {
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
}

void WriteString(json::Writer& w, std::string_view key, std::string_view s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

// A zero is left out, so a reader of the JSON cannot tell a measured 0, such as a 0 ms duration,
// from a figure that was never set.
void WriteInt(json::Writer& w, std::string_view key, int64_t i) {
  if (i == 0) return;
  w.Key(key);
  w.Int(i);
}

// Counts code points: every byte that does not continue a UTF-8 sequence.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Appends the tag and verb columns, then `name` left-aligned in the name
// column. A longer name is written whole.
void Begin(std::string& out, std::string_view columns, std::string_view name) {
  out += columns;
  out += name;
  // Padding counts code points because a byte count would shift names with non-ASCII letters: "é"
  // is two bytes but one column. The test below also keeps the unsigned subtraction from wrapping
  // for names longer than the column.
  size_t width = CodePoints(name);
  if (width < kNameWidth) out.append(kNameWidth - width, ' ');
}

// The columns of the tool events: `plain`, or when the event belongs to a
// tool-loop iteration, the tag, `verb` and the iteration in brackets.
void BeginTool(std::string& out, std::string_view plain, std::string_view verb, int64_t attempt,
               std::string_view name) {
  if (attempt > 0) {
    // For verb "err" and attempt 2 this gives "[TOOL]  err[2]  "; the name then follows through
    // Begin with no further columns.
    fmt::format_to(std::back_inserter(out), "[TOOL]  {}[{}]  ", verb, attempt);
    Begin(out, "", name);
  } else {
    Begin(out, plain, name);
  }
}

template <typename... Args>
void Finish(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  // Event text comes in only as arguments, never as the format, so braces in an error message or a
  // condition are printed as they are.
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// A whole-number figure of `obj`, 0 when absent.
int64_t IntOf(const Object& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  // A value that is present but not a number also counts as 0, and a fraction is truncated toward
  // zero.
  return v != nullptr && v->IsNumber() ? static_cast<int64_t>(v->AsNumber()) : 0;
}

// "$0.0123" (at least four decimals, up to six), or "unknown" when the
// figures hold no cost.
std::string CostText(const Object& usage) {
  const Value* cost = usage.Find("cost_usd");
  if (cost == nullptr || !cost->IsNumber()) return "unknown";
  // Six decimals are printed first, then trailing zeros are dropped while more than four remain:
  // 0.0123 goes from "0.012300" to "0.0123", 0.5 stops at "0.5000", and 0.012345 keeps all six.
  std::string text = fmt::format("{:.6f}", cost->AsNumber());
  const size_t dot = text.find('.');
  while (text.size() - dot - 1 > 4 && text.back() == '0') text.pop_back();
  return "$" + text;
}

// The first `n` bytes of `s` followed by "..." when `s` is longer.
std::string Cut(std::string_view s, size_t n) {
  // The limit does not include the dots: with n = 60, a text of 60 bytes stays whole and one of 61
  // becomes 63 bytes long.
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

std::string PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::generic_category().message(err);
  // The system's message starts with a capital, which is lowered to read on after the colon, as in
  // "open x: no such file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return std::string(op) + " " + path + ": " + reason;
}

std::string OpenError(const std::string& path, int err) { return PathError("open", path, err); }

}  // namespace

std::string EncodeJsonLine(const TraceEvent& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("event");
  w.String(e.event);
  WriteString(w, "flow", e.flow);
  WriteString(w, "bundle", e.bundle);
  WriteString(w, "node", e.node);
  WriteString(w, "type", e.node_type);
  WriteString(w, "tool", e.tool);
  WriteString(w, "model", e.model);
  WriteObject(w, "inputs", e.inputs);
  WriteObject(w, "output", e.output);
  WriteObject(w, "args", e.args);
  WriteString(w, "error", e.error);
  WriteInt(w, "attempt", e.attempt);
  WriteInt(w, "max_retries", e.max_retries);
  WriteInt(w, "input_tokens", e.input_tokens);
  WriteInt(w, "output_tokens", e.output_tokens);
  WriteInt(w, "duration_ms", e.duration_ms);
  WriteInt(w, "item_index", e.item_index);
  WriteInt(w, "item_count", e.item_count);
  WriteString(w, "condition", e.condition);
  WriteString(w, "chosen_target", e.chosen_target);
  WriteString(w, "branch_name", e.branch_name);
  WriteString(w, "run_id", e.run_id);
  if (e.reused) {
    w.Key("reused");
    w.Bool(true);
  }
  WriteString(w, "fp", e.fingerprint);
  w.Key("ts");
  w.Int(e.ts);
  w.EndObject();
  // Checked once, after the whole object is built, so no partial JSON gets out. The bare line
  // break still takes the event's place in the stream.
  if (!w.Ok()) return "\n";
  std::string line = w.Take();
  line += '\n';
  return line;
}

// Compares the event name with each known one in turn; a name that matches none leaves `out`
// empty, and Emit then appends nothing to the human lines. Flow and node errors are printed in
// full, while skips, retries and tool errors are cut. A new event needs its own branch here to be
// seen by people.
std::string FormatHumanLine(const TraceEvent& e) {
  std::string out;
  const std::string_view ev = e.event;
  if (ev == kFlowStart) {
    Begin(out, "[FLOW]  start   ", e.bundle);
    Finish(out, " entry={}\n", e.flow);
  } else if (ev == kFlowDone) {
    Begin(out, "[FLOW]  done    ", e.bundle);
    Finish(out, " duration={}ms\n", e.duration_ms);
  } else if (ev == kFlowError) {
    Begin(out, "[FLOW]  error   ", e.bundle);
    Finish(out, " {}\n", e.error);
  } else if (ev == kNodeStart) {
    Begin(out, "[NODE]  start   ", e.node);
    Finish(out, " type={}\n", e.node_type);
  } else if (ev == kNodeDone) {
    Begin(out, "[NODE]  done    ", e.node);
    Finish(out, " duration={}ms\n", e.duration_ms);
  } else if (ev == kNodeError) {
    Begin(out, "[NODE]  error   ", e.node);
    Finish(out, " {}\n", e.error);
  } else if (ev == kNodeSkip) {
    Begin(out, "[NODE]  skip    ", e.node);
    Finish(out, " {}\n", Cut(e.error, kSkipErrorCut));
  } else if (ev == kNodeRetry) {
    Begin(out, "[NODE]  retry   ", e.node);
    Finish(out, " attempt={}/{} {}\n", e.attempt, e.max_retries, Cut(e.error, kShortErrorCut));
  } else if (ev == kToolStart) {
    BeginTool(out, "[TOOL]  →       ", "→ ", e.attempt, e.node);
    Finish(out, " tool={}\n", e.tool);
  } else if (ev == kToolDone) {
    BeginTool(out, "[TOOL]  ←       ", "← ", e.attempt, e.node);
    Finish(out, " tool={} duration={}ms\n", e.tool, e.duration_ms);
  } else if (ev == kToolError) {
    BeginTool(out, "[TOOL]  err     ", "err", e.attempt, e.node);
    Finish(out, " tool={} {}\n", e.tool, Cut(e.error, kShortErrorCut));
  } else if (ev == kBuiltinToolUsed) {
    BeginTool(out, "[TOOL]  ↩       ", "↩ ", e.attempt, e.node);
    Finish(out, " builtin={}\n", e.tool);
  } else if (ev == kLLMRequest) {
    Begin(out, "[LLM]   →       ", e.node);
    Finish(out, " model={}\n", e.model);
  } else if (ev == kLLMResponse) {
    Begin(out, "[LLM]   ←       ", e.node);
    Finish(out, " model={} in={} out={} duration={}ms\n", e.model, e.input_tokens, e.output_tokens,
           e.duration_ms);
  } else if (ev == kAgentIteration) {
    Begin(out, "[AGENT] iter    ", e.node);
    Finish(out, " iteration={}\n", e.attempt);
  } else if (ev == kMapStart) {
    Begin(out, "[MAP]   start   ", e.node);
    Finish(out, " items={}\n", e.item_count);
  } else if (ev == kMapItemDone) {
    Begin(out, "[MAP]   item    ", e.node);
    Finish(out, " {}/{}\n", e.item_index, e.item_count);
  } else if (ev == kLoopStart) {
    Begin(out, "[LOOP]  start   ", e.node);
    Finish(out, " items={}\n", e.item_count);
  } else if (ev == kLoopItemDone) {
    Begin(out, "[LOOP]  item    ", e.node);
    Finish(out, " {}/{}\n", e.item_index, e.item_count);
  } else if (ev == kLoopQueueExtended) {
    Begin(out, "[LOOP]  extend  ", e.node);
    Finish(out, " queue_len={}\n", e.item_count);
  } else if (ev == kParallelStart) {
    Begin(out, "[PAR]   start   ", e.node);
    Finish(out, " branches={}\n", e.item_count);
  } else if (ev == kParallelBranchDone) {
    Begin(out, "[PAR]   branch  ", e.node);
    Finish(out, " {} done\n", e.branch_name);
  } else if (ev == kSubflowStart) {
    Begin(out, "[SUB]   start   ", e.node);
    Finish(out, " flow={}\n", e.flow);
  } else if (ev == kSubflowDone) {
    Begin(out, "[SUB]   done    ", e.node);
    Finish(out, " flow={} duration={}ms\n", e.flow, e.duration_ms);
  } else if (ev == kRouterBranch) {
    Begin(out, "[ROUTE] branch  ", e.node);
    if (e.condition.empty()) {
      Finish(out, " default → {}\n", e.chosen_target);
    } else {
      Finish(out, " when={} → {}\n", Quote(e.condition), e.chosen_target);
    }
  } else if (ev == kRunUsage) {
    Begin(out, "[RUN]   usage   ", e.bundle);
    // The run's totals come from the `output` object, not from the event's own token fields, which
    // this line ignores.
    Finish(out, " calls={} in={} out={} cost={}\n", IntOf(e.output, "model_calls"),
           IntOf(e.output, "input_tokens"), IntOf(e.output, "output_tokens"), CostText(e.output));
  }
  return out;
}

FileSink::~FileSink() {
  // The `closed_` test matters because after Close the system may have given the same descriptor
  // number to another file, which a second close would shut.
  if (owned_ && !closed_) ::close(fd_);
}

Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path) {
  return OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

Result<std::unique_ptr<FileSink>> FileSink::Append(const std::string& path) {
  return OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

Result<std::unique_ptr<FileSink>> FileSink::OpenFile(const std::string& path, int flags,
                                                     unsigned mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process later starts with exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OpenError(path, errno));
  return std::make_unique<FileSink>(fd, true, path);
}

void FileSink::Write(std::string_view data) {
  if (write_errno_ != 0 || closed_) return;
  while (!data.empty()) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the loop comes round with
    // the last 40. EINTR means that nothing was written, so the same piece is tried again.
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
  // Loads the atomic once, so the errno that is tested is also the one reported, even if another
  // thread is writing.
  if (const int err = write_errno_; err != 0) return Fail(PathError("write", name_, err));
  return {};
}

Result<void> FileSink::Close() {
  // The exchange lets exactly one caller reach ::close. Later calls report just the write status,
  // so a failed close is seen only by the first.
  if (closed_.exchange(true)) return Status();
  // The errno of the close is saved before anything else can change it. A descriptor that is not
  // owned stays open, yet the sink still drops later writes.
  const int close_errno = owned_ && ::close(fd_) != 0 ? errno : 0;
  if (Result<void> status = Status(); !status) return status;
  if (close_errno != 0) return Fail(PathError("close", name_, close_errno));
  return {};
}

void TeeSink::Write(std::string_view data) {
  first_->Write(data);
  second_->Write(data);
}

void StringSink::Write(std::string_view data) {
  MutexLock lock(mu_);
  text_ += data;
}

std::string StringSink::Text() const {
  MutexLock lock(mu_);
  return text_;
}

namespace {

constexpr size_t kFlushBytes = 64 * 1024;
// The most lines held for a sink that is still busy with earlier ones.
constexpr size_t kMaxPendingBytes = 16 * 1024 * 1024;
// Compared only when an event arrives, as there is no timer: lines left after the last event wait
// for the next one or for Flush.
constexpr auto kFlushInterval = std::chrono::milliseconds(50);

// Events after which the run may wait on the outside world, or that end it.
bool PrecedesWait(std::string_view event) {
  // Emit flushes at once for these events. One that starts a long wait but is not listed here
  // could leave its lines in the buffer until the wait is over.
  return event == kToolStart || event == kLLMRequest || event == kNodeRetry || event == kFlowDone ||
         event == kFlowError;
}

}  // namespace

void Tracer::Emit(TraceEvent event) {
  // The time is taken before the lock, so events of concurrent tasks may
  // land with their stamps slightly out of order.
  event.ts = UnixMillis();
  // Runs before the lines are queued, so an observer sees an event before any sink does, and a
  // slow one delays the emitting thread.
  if (observer_ != nullptr) observer_->OnEvent(event);
  std::string json = json_w_ ? EncodeJsonLine(event) : std::string();
  std::string human = human_w_ ? FormatHumanLine(event) : std::string();
  MutexLock lock(mu_);
  // Behind a sink that has fallen far behind, wait for it to catch up
  // rather than hold ever more.
  room_.Wait(mu_, [this]() REQUIRES(mu_) {
    // Tested before the append, so the queue can pass the limit by the lines of one event. A batch
    // already taken by WriteOut no longer counts.
    return json_buf_.size() + human_buf_.size() < kMaxPendingBytes;
  });
  json_buf_ += json;
  // One sink for both forms gets each event's two lines together.
  (human_w_ == json_w_ ? json_buf_ : human_buf_) += human;
  // An unbuffered tracer fails this test every time and goes straight to WriteOut. The size limit
  // applies to both buffers together.
  if (buffered_ && !PrecedesWait(event.event) &&
      json_buf_.size() + human_buf_.size() < kFlushBytes &&
      std::chrono::steady_clock::now() - last_flush_ < kFlushInterval) {
    return;
  }
  WriteOut();
}

void Tracer::Flush() {
  MutexLock lock(mu_);
  // Returns without writing if another thread is at it, which is why the wait below also needs
  // `writing_` to be false: empty buffers alone may mean that the last batch is still on its way
  // to a sink.
  WriteOut();
  // Another thread may be writing out lines that came before.
  room_.Wait(
      mu_, [this]() REQUIRES(mu_) { return !writing_ && json_buf_.empty() && human_buf_.empty(); });
}

void Tracer::WriteOut() {
  // The thread already writing takes these lines too, after its own.
  if (writing_) return;
  writing_ = true;
  // Other threads may queue lines while the lock is released, and their own WriteOut returns at
  // once, so this thread must look again until both buffers are empty.
  while (!json_buf_.empty() || !human_buf_.empty()) {
    std::string json = std::exchange(json_buf_, std::string());
    std::string human = std::exchange(human_buf_, std::string());
    // The buffers are empty now, so emitters held back by the limit can go on queueing while this
    // batch is being written.
    room_.NotifyAll();
    mu_.unlock();
    if (json_w_ && !json.empty()) json_w_->Write(json);
    if (human_w_ && !human.empty()) human_w_->Write(human);
    mu_.lock();
  }
  // Cleared under the same lock hold that found the buffers empty, so no line can slip in between
  // and be left without a writer.
  writing_ = false;
  last_flush_ = std::chrono::steady_clock::now();
  // Wakes callers of Flush, which may be waiting for `writing_` to turn false.
  room_.NotifyAll();
}

FanOutObserver::FanOutObserver(std::vector<EventObserver*> observers)
    : observers_(std::move(observers)) {
  // Nulls are removed here so that OnEvent can call each entry unchecked.
  std::erase(observers_, nullptr);
}

void FanOutObserver::OnEvent(const TraceEvent& event) {
  for (EventObserver* o : observers_) o->OnEvent(event);
}

void Emit(Tracer* tracer, TraceEvent event) {
  if (tracer) tracer->Emit(std::move(event));
}

void Emit(const RunContext& ctx, TraceEvent event) { Emit(ctx.Tracer(), std::move(event)); }

}  // namespace norvale::trace
