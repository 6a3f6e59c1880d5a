/*
 * Cancellation travels through shared nodes, each with its own stop_source and a callback that
 * forwards a stop from the parent's token. The With methods copy this context and change the copy,
 * so a copy keeps its node unless WithCancel gives it a new one linked to the old. A deadline has
 * no timer: Err() compares it with the clock when asked and SleepFor caps its wait by it, so a
 * passed deadline never trips Token().
 */
#include "base/run_context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace norvale {

// One level of cancellation. A stop_token follows one source, so each level
// links itself to its parent's token: stopping the parent stops this level.
struct RunContext::CancelNode {
  explicit CancelNode(std::shared_ptr<CancelNode> p)
      : parent(std::move(p)),
        link(parent ? parent->source.get_token() : std::stop_token(), Stopper{&source}) {}

  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::shared_ptr<CancelNode> parent;  // keeps the parent's source alive
  std::stop_source source;
  // Declared after source because building it under an already stopped parent runs Stopper at
  // once, and destroyed before source so that no callback reaches a dead one.
  std::stop_callback<Stopper> link;
};

RunContext RunContext::WithCancel() const {
  RunContext child = *this;
  child.cancel_ = std::make_shared<CancelNode>(cancel_);
  return child;
}

RunContext RunContext::WithDeadline(Clock::time_point deadline) const {
  RunContext child = WithCancel();
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

RunContext RunContext::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

RunContext RunContext::WithTracer(trace::Tracer* tracer) const {
  RunContext child = *this;
  child.tracer_ = tracer;
  return child;
}

void RunContext::Cancel() const {
  if (cancel_) cancel_->source.request_stop();
}

std::stop_token RunContext::Token() const {
  return cancel_ ? cancel_->source.get_token() : std::stop_token();
}

bool RunContext::Done() const { return Err().has_value(); }

std::optional<Error> RunContext::Err() const {
  // Checked before the deadline, so a context that is both cancelled and expired reports
  // kCanceled.
  if (cancel_ && cancel_->source.stop_requested()) {
    return Error::New("context canceled", &kCanceled);
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error::New("context deadline exceeded", &kDeadlineExceeded);
  }
  return std::nullopt;
}

Error RunContext::DoneError() const {
  std::optional<Error> err = Err();
  return err ? *err : Error::New("context canceled", &kCanceled);
}

bool RunContext::SleepFor(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  // With 20 ms left and d of 1 h, the wait ends at the deadline and returns false.
  bool deadline_first = deadline_ && *deadline_ < until;
  if (deadline_first) until = *deadline_;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token tok = Token();
  // wait_until with a token returns early only when a stop is requested.
  cv.wait_until(lock, tok, until, [] { return false; });
  if (tok.stop_requested()) return false;
  return !deadline_first;
}

}  // namespace norvale
