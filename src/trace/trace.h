// Trace events: the TraceEvent record, the catalogue of event names, the
// byte sinks the events are written to, and the Tracer that writes each event
// as one compact JSON line and one fixed-column human line.
// A Tracer is safe for concurrent use: one lock keeps an event's two lines
// together, and it is never held while anything but the sinks is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/run_context.h"
#include "base/value.h"

namespace norvale::trace {

// ---- The event catalogue ----

inline constexpr std::string_view kFlowStart = "flow_start";
inline constexpr std::string_view kFlowDone = "flow_done";
inline constexpr std::string_view kFlowError = "flow_error";
inline constexpr std::string_view kNodeStart = "node_start";
inline constexpr std::string_view kNodeDone = "node_done";
inline constexpr std::string_view kNodeError = "node_error";
inline constexpr std::string_view kNodeSkip = "node_skip";
inline constexpr std::string_view kNodeRetry = "node_retry";
inline constexpr std::string_view kLoopStart = "loop_start";
inline constexpr std::string_view kLoopItemDone = "loop_item_done";
inline constexpr std::string_view kLoopQueueExtended = "loop_queue_extended";
inline constexpr std::string_view kMapStart = "map_start";
inline constexpr std::string_view kMapItemDone = "map_item_done";
// A map or loop item that a resumed run took from the item journal instead
// of running it again (node, item_index, item_count; no human line).
inline constexpr std::string_view kItemRestored = "item_restored";
inline constexpr std::string_view kParallelStart = "parallel_start";
inline constexpr std::string_view kParallelBranchDone = "parallel_branch_done";
inline constexpr std::string_view kSubflowStart = "subflow_start";
inline constexpr std::string_view kSubflowDone = "subflow_done";
inline constexpr std::string_view kRouterBranch = "router_branch";
inline constexpr std::string_view kRouterLLMDecision = "router_llm_decision";
inline constexpr std::string_view kLLMRequest = "llm_request";
inline constexpr std::string_view kLLMResponse = "llm_response";
inline constexpr std::string_view kAgentIteration = "agent_iteration";
inline constexpr std::string_view kBuiltinToolUsed = "builtin_tool_used";
inline constexpr std::string_view kToolStart = "tool_start";
inline constexpr std::string_view kToolDone = "tool_done";
inline constexpr std::string_view kToolError = "tool_error";
// The model calls of the whole run, emitted once at its end (bundle,
// run_id; `output` holds the figures: model_calls, input_tokens,
// output_tokens, cache and reasoning tokens, cost_usd when every call was
// priced, else unpriced, and the same per model in by_model and per node in
// by_node).
inline constexpr std::string_view kRunUsage = "run_usage";

// ---- The event record ----

// One trace event. The JSON line has its keys in the order of these fields;
// every key but `event` and `ts` is left out when its field is empty ("", 0,
// false, an empty object). Build one with designated initializers:
//   trace::Emit(ctx, {.Event = trace::kNodeSkip, .Node = name, .Error = msg});
// Every field has an initializer, so such a partial list draws no warning.
struct TraceEvent {
  // A catalogue name above; the text it views must outlive the Emit call.
  std::string_view event{};
  std::string flow{};       // flow reference name@version
  std::string bundle{};     // the manifest's name
  std::string node{};       // node name in its flow
  std::string node_type{};  // JSON key "type"
  std::string tool{};       // tool reference, or a provider built-in tool's name
  std::string model{};
  Object inputs{};  // flow inputs, node inputs or an LLM request digest
  Object output{};  // node output, tool output or {"text": ...}
  Object args{};    // arguments passed to a tool
  std::string error{};
  int64_t attempt = 0;  // failed attempt (node_retry) or tool-loop iteration
  int64_t max_retries = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t duration_ms = 0;  // whole milliseconds, truncated
  int64_t item_index = 0;   // 1-based
  int64_t item_count = 0;
  std::string condition{};
  std::string chosen_target{};
  std::string branch_name{};
  std::string run_id{};
  bool reused = false;
  std::string fingerprint{};  // JSON key "fp"
  int64_t ts = 0;             // Unix milliseconds; Emit sets it
};

// The JSON form: one compact object and a line break. A record that cannot
// be encoded (a NaN or infinite number in a payload) gives just "\n".
std::string EncodeJsonLine(const TraceEvent& event);

// The human form: one fixed-column line ending in a line break, or "" for an
// event that has no human line (router_llm_decision and unknown names).
std::string FormatHumanLine(const TraceEvent& event);

// ---- Sinks ----

// A byte sink. Write hands over a whole piece; an implementation writes all
// of it or gives up silently: trace output never stops a run.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view data) = 0;
};

// Writes to a file descriptor, looping over partial writes and interrupts.
// Unbuffered: every piece is one write call, so a program reading the stream
// sees each line as soon as it is emitted, and nothing is lost on exit.
// The first failed write is kept, and nothing more is written after it, so
// the file never holds a trace with a hole in the middle; Close reports it.
class FileSink : public Sink {
 public:
  // Writes to `fd` (for example STDERR_FILENO), closing it on destruction
  // only when `owned`. `name` is what errors call the file.
  explicit FileSink(int fd, bool owned = false, std::string name = "")
      : fd_(fd), owned_(owned), name_(std::move(name)) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  // Creates or truncates `path` with permissions 0666 before the umask.
  // Fails with "open <path>: <reason>".
  static Result<std::unique_ptr<FileSink>> Create(const std::string& path);
  // Opens `path` for appending, creating it with permissions 0644 when
  // missing. Fails with "open <path>: <reason>".
  static Result<std::unique_ptr<FileSink>> Append(const std::string& path);

  void Write(std::string_view data) override;

  // The first write failure so far ("write <name>: <reason>"), or success.
  Result<void> Status() const;
  // Closes an owned descriptor and reports the first write failure, else a
  // failed close ("close <name>: <reason>"). Writes after it are dropped.
  Result<void> Close();

 private:
  static Result<std::unique_ptr<FileSink>> OpenFile(const std::string& path, int flags,
                                                    unsigned mode);

  int fd_;
  bool owned_;
  std::string name_;
  std::atomic<int> write_errno_{0};  // errno of the first failed write
  std::atomic<bool> closed_{false};
};

// Writes every piece to `first`, then to `second` (SDK mode: standard output,
// then the run's trace.jsonl). Both are borrowed and must outlive the sink.
class TeeSink : public Sink {
 public:
  TeeSink(Sink* first, Sink* second) : first_(first), second_(second) {}
  void Write(std::string_view data) override;

 private:
  Sink* first_;
  Sink* second_;
};

// Keeps everything written, for tests and for callers that want the text.
// Thread-safe.
class StringSink : public Sink {
 public:
  void Write(std::string_view data) override;
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// ---- The tracer ----

// Sees every event as it is emitted, stamped, on the emitting thread and
// with no lock of the tracer held: implementations are safe for concurrent
// calls and return promptly.
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void OnEvent(const TraceEvent& event) = 0;
};

// Hands every event to each of its observers in turn (borrowed; null ones
// are left out), so one tracer can feed several.
class FanOutObserver : public EventObserver {
 public:
  explicit FanOutObserver(std::vector<EventObserver*> observers);
  void OnEvent(const TraceEvent& event) override;

 private:
  std::vector<EventObserver*> observers_;
};

class Tracer {
 public:
  // Either sink may be null (no JSON lines, no human lines). Both are
  // borrowed and must outlive the tracer. A buffered tracer gathers lines
  // and writes them out in one piece per sink whenever the run may be about
  // to wait on the outside world (a tool call, an LLM request, a retry), at
  // the end of a run, every 64 KiB and every 50 ms of events: a line is never
  // held back while the run waits, and a run of fast nodes costs two writes
  // per flush instead of two per event.
  // `observer` (borrowed, may be null) sees every event.
  Tracer(Sink* json_w, Sink* human_w, bool buffered = false, EventObserver* observer = nullptr)
      : json_w_(json_w), human_w_(human_w), buffered_(buffered), observer_(observer) {}
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  ~Tracer() { Flush(); }

  // Stamps `event.TS` with the current time (overwriting it), builds both
  // lines, then queues the JSON line and the human line under one lock, in
  // the order of the calls, so lines of concurrent events never interleave.
  // The lock is never held while a sink writes: the caller writes the queue
  // out itself unless another thread is already doing so, in which case
  // that thread writes this event's lines after the ones before them and
  // the call returns at once. So a slow reader (SDK mode's standard output)
  // holds up only the thread writing to it, until 16 MiB of lines wait.
  // Never fails; sink errors are ignored.
  void Emit(TraceEvent event);

  // Writes out what a buffered tracer holds, and returns once every line
  // emitted before the call has been handed to its sink.
  void Flush();

 private:
  // Hands the queued lines to the sinks, with the lock let go meanwhile,
  // until none are left; does nothing when another thread is at it.
  void WriteOut() REQUIRES(mu_);

  Mutex mu_;      // never held while a sink writes
  CondVar room_;  // the queue shrank, or the writing stopped
  Sink* const json_w_;
  Sink* const human_w_;
  const bool buffered_;
  EventObserver* const observer_;
  std::string json_buf_ GUARDED_BY(mu_);
  std::string human_buf_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;  // a thread is writing lines out
  std::chrono::steady_clock::time_point last_flush_ GUARDED_BY(mu_) =
      std::chrono::steady_clock::now();
};

inline Tracer NewTracer(Sink* json_w, Sink* human_w) { return Tracer(json_w, human_w); }

// A context carrying `tracer` (borrowed; null means no events).
inline RunContext ContextWithTracer(const RunContext& ctx, Tracer* tracer) {
  return ctx.WithTracer(tracer);
}

// The tracer `ctx` carries, or null.
inline Tracer* TracerFrom(const RunContext& ctx) { return ctx.Tracer(); }

// Emits through `tracer`; does nothing when it is null. Components holding a
// runner use the runner's tracer through this one.
void Emit(Tracer* tracer, TraceEvent event);
// Emits through the tracer `ctx` carries; does nothing when it carries none.
void Emit(const RunContext& ctx, TraceEvent event);

}  // namespace norvale::trace
