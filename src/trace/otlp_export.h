// OpenTelemetry export of a run's trace: the trace events become spans (the
// run, each node, each model call, each tool call) that a background task
// POSTs in batches to an OTLP/HTTP collector as JSON.
//
// Spans are rebuilt from the events alone, which name a node but not which
// of its concurrent runs they belong to: where map items or parallel
// branches run the same node at once, a start is matched to the oldest open
// span of that name, and a node's parent is the container (map, loop,
// parallel or subflow node) that started last and is still open. The tree
// is exact for sequential runs and may pair concurrent siblings differently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/task_group.h"
#include "net/http_client.h"
#include "trace/trace.h"

namespace norvale::trace {

// ---- Settings ----

struct OtlpSettings {
  std::string url{};                   // where batches are POSTed
  std::vector<std::string> headers{};  // "Name: value", sent with every batch
  std::string service_name = "norvale";
  std::vector<std::pair<std::string, std::string>> resource_attributes{};
  std::chrono::milliseconds timeout{10'000};  // per batch, and the wait at exit
  bool capture_content = false;               // prompt and answer text on model-call spans
  // The caller's trace (from TRACEPARENT): the run span joins it as a child.
  std::string trace_id{};        // 32 lower-case hex digits, or "" for a new trace
  std::string parent_span_id{};  // 16 lower-case hex digits, or ""
};

// Reads an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The export settings from the standard OTEL_* variables, or nullopt when
// no endpoint is set or OTEL_TRACES_EXPORTER is "none". Malformed optional
// values (a timeout that is not a number, a TRACEPARENT of the wrong shape)
// are ignored and their defaults used.
std::optional<OtlpSettings> OtlpSettingsFromEnv(const EnvLookup& env);

// The same, from the process environment.
std::optional<OtlpSettings> OtlpSettingsFromProcessEnv();

// ---- Spans ----

using AttributeValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

enum class SpanKind { kInternal = 1, kClient = 3 };
enum class SpanStatus { kUnset = 0, kOk = 1, kError = 2 };

struct SpanEvent {
  std::string name{};
  int64_t time_ns = 0;
  Attributes attributes{};
};

struct Span {
  std::string trace_id{};  // 32 hex digits
  std::string span_id{};   // 16 hex digits
  std::string parent_span_id{};
  std::string name{};
  SpanKind kind = SpanKind::kInternal;
  int64_t start_ns = 0;  // Unix nanoseconds
  int64_t end_ns = 0;
  Attributes attributes{};
  std::vector<SpanEvent> events{};
  SpanStatus status = SpanStatus::kUnset;
  std::string status_message{};

  // The attribute's value, or null.
  const AttributeValue* Attribute(std::string_view key) const;
};

// The OTLP/HTTP JSON body (an ExportTraceServiceRequest) for `spans`.
std::string EncodeOtlpJson(const OtlpSettings& settings, const std::vector<Span>& spans);

// Builds spans from the events it observes and hands each one over as it
// ends. Thread-safe.
class SpanBuilder : public EventObserver {
 public:
  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  // `on_end` receives every finished span, with the builder's lock held:
  // it must return promptly and never emit events. `now` stamps the spans
  // (default: the system clock).
  SpanBuilder(const OtlpSettings& settings, std::function<void(Span)> on_end, Clock now = {});

  void OnEvent(const TraceEvent& event) override;

  // Ends every span still open as failed ("not finished"): a run cut short
  // by a signal, or one whose end event never came.
  void Finish();

  // The trace every span belongs to.
  const std::string& TraceId() const { return trace_id_; }

 private:
  enum class Role { kRun, kNode, kModel, kTool };
  struct Open {
    Span span;
    Role role;
    std::string node;  // node name (model and tool calls: their node)
    std::string tool;
    int64_t attempt = 0;
    bool container = false;
  };

  std::string NewSpanId() REQUIRES(mu_);
  Open& Start(Role role, std::string name, std::string parent, int64_t now) REQUIRES(mu_);
  void End(size_t index, SpanStatus status, std::string message, int64_t now) REQUIRES(mu_);
  // Ends the open model and tool calls under the span `parent_id` as failed.
  void EndCalls(const std::string& parent_id, const std::string& message, int64_t now)
      REQUIRES(mu_);
  std::optional<size_t> FindNode(std::string_view node, bool without_open_model_call) const
      REQUIRES(mu_);
  std::string NodeParent() const REQUIRES(mu_);

  const std::string parent_span_id_;
  const bool capture_content_;
  const std::function<void(Span)> on_end_;
  const Clock now_;
  Mutex mu_;
  std::mt19937_64 random_ GUARDED_BY(mu_);
  std::string trace_id_;
  std::vector<Open> open_ GUARDED_BY(mu_);  // in the order they started
};

// ---- Export ----

// Queues finished spans and POSTs them from one background task, every
// `batch_size` spans or `interval`, whichever comes first, and once more at
// Shutdown. The run never waits on the collector: a failed POST drops its
// batch, and the first failure prints one warning through `warn` (the URL
// redacted, no header ever shown); later failures are silent. Once 64
// batches wait, further spans are dropped.
class OtlpExporter {
 public:
  OtlpExporter(OtlpSettings settings, std::shared_ptr<const net::HttpClient> http,
               std::function<void(std::string_view line)> warn, size_t batch_size = 512,
               std::chrono::milliseconds interval = std::chrono::seconds(1));
  OtlpExporter(const OtlpExporter&) = delete;
  OtlpExporter& operator=(const OtlpExporter&) = delete;
  ~OtlpExporter();

  void Add(Span span);

  // Sends what is queued and stops, waiting at most the settings' timeout;
  // spans added later are dropped. Called again, does nothing.
  void Shutdown();

 private:
  Result<void> Worker(const RunContext& ctx);
  void Post(const std::vector<Span>& batch, std::chrono::milliseconds timeout);

  const OtlpSettings settings_;
  const std::shared_ptr<const net::HttpClient> http_;
  const std::function<void(std::string_view)> warn_;
  const size_t batch_size_;
  const std::chrono::milliseconds interval_;

  Mutex mu_;
  CondVar wake_;
  std::vector<Span> queue_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_ GUARDED_BY(mu_);
  bool warned_ = false;  // the worker's own
  bool shut_down_ = false;

  TaskGroup worker_;  // last: joined before the fields it uses go
};

}  // namespace norvale::trace
