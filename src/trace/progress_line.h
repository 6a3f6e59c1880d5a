// A status line for a person watching a long run in a terminal: nodes done,
// the latest map's items done of its total, model calls in flight, tokens so
// far and the time elapsed, redrawn in place at the bottom of standard error
// while the human trace lines scroll past above it, whole.
//
// It reads the run's events (as the tracer's observer) and stands between
// the tracer and the terminal (as the human lines' sink): before a batch of
// lines it clears the status line, after them it draws it again. It is only
// ever set up for a terminal; files, pipes and SDK mode never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/run_context.h"
#include "base/task_group.h"
#include "trace/trace.h"

namespace norvale::trace {

class ProgressLine : public Sink, public EventObserver {
 public:
  // Draws on `terminal` (borrowed), at most `width` columns wide so the line
  // never wraps; ticks once a second until Stop, so the clock moves while a
  // long model call runs.
  ProgressLine(Sink* terminal, size_t width, const RunContext& ctx);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() override;

  void Write(std::string_view lines) override;
  void OnEvent(const TraceEvent& event) override;

  // Clears the status line and stops the ticking; nothing is drawn after.
  void Stop();

  // The status text for the figures so far (without the clearing escape).
  std::string Status() const;

 private:
  void Draw() REQUIRES(mu_);
  std::string StatusLocked() const REQUIRES(mu_);

  Sink* const terminal_;
  const size_t width_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  mutable Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool drawn_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_draw_ GUARDED_BY(mu_){};
  int64_t nodes_done_ GUARDED_BY(mu_) = 0;
  int64_t tokens_ GUARDED_BY(mu_) = 0;
  // Model requests without their answer yet, per node: a failed call has no
  // answer event, so the node's retry, skip or error settles its count.
  std::map<std::string, int64_t, std::less<>> in_flight_ GUARDED_BY(mu_);
  std::string map_node_ GUARDED_BY(mu_);  // the map that started last
  int64_t map_done_ GUARDED_BY(mu_) = 0;
  int64_t map_total_ GUARDED_BY(mu_) = 0;

  TaskGroup ticker_;  // last: stopped before the fields it reads go
};

// A ProgressLine drawing on `sink` when file descriptor `fd` is a terminal
// (and TERM is not "dumb"), as wide as the terminal; null otherwise.
std::unique_ptr<ProgressLine> ProgressLineForTerminal(int fd, Sink* sink, const RunContext& ctx);

}  // namespace norvale::trace
