#include "base/task_group.h"

namespace norvale {

TaskGroup::TaskGroup(const RunContext& parent, size_t limit)
    : ctx_(parent.WithCancel()), limit_(limit) {}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task task) {
  MutexLock lock(mu_);
  queue_.push_back(std::move(task));
  // A woken worker counts as idle until it takes a task, so compare with the
  // queue: a second task queued before the first is taken needs a second
  // worker, or it would wait behind a sibling it may have to run beside.
  if (idle_ < queue_.size() && (limit_ == 0 || threads_.size() < limit_)) {
    // Workers only start here, on the caller's thread, so threads_ is
    // touched by one thread at a time.
    threads_.emplace_back([this] { Worker(); });
    return;
  }
  cv_.NotifyOne();
}

void TaskGroup::Worker() {
  MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) return;
      ++idle_;
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !queue_.empty() || closed_; });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    Result<void> r = task(ctx_);
    lock.Lock();
    if (!r && !first_error_) {
      first_error_ = std::move(r.error());
      ctx_.Cancel();
    }
  }
}

Result<void> TaskGroup::Wait() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  MutexLock lock(mu_);
  if (first_error_) return std::unexpected(*first_error_);
  return {};
}

}  // namespace norvale
