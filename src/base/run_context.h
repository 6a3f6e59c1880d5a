// RunContext: cancellation, an optional deadline and the run's tracer, passed
// by const reference to every operation that may block. Children narrow their
// parent (WithCancel, WithDeadline, WithTracer): cancelling a parent stops
// every child, never the reverse. Copies share their cancellation state.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace norvale::trace {
class Tracer;
}

namespace norvale {

class RunContext {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no tracer.
  RunContext() = default;

  // A child that Cancel() stops without touching the parent.
  RunContext WithCancel() const;
  // A cancellable child whose deadline is the earlier of `deadline` and the parent's.
  RunContext WithDeadline(Clock::time_point deadline) const;
  RunContext WithTimeout(Clock::duration timeout) const;
  // The same cancellation and deadline, carrying `tracer` (borrowed; may be null).
  RunContext WithTracer(trace::Tracer* tracer) const;

  // Stops this context and its children. A no-op on a context that was not
  // made by WithCancel or WithDeadline (and on the root).
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done(); nullopt before.
  std::optional<Error> Err() const;
  // The error to report when an operation was interrupted by Done().
  Error DoneError() const;

  std::stop_token Token() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  trace::Tracer* Tracer() const { return tracer_; }

  // Waits `d` or until the context is done, whichever comes first.
  // Returns false when the wait ended because the context is done.
  bool SleepFor(Clock::duration d) const;

 private:
  struct CancelNode;
  std::shared_ptr<CancelNode> cancel_;
  std::optional<Clock::time_point> deadline_;
  trace::Tracer* tracer_ = nullptr;
};

}  // namespace norvale
