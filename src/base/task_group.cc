#include "base/task_group.h"

namespace norvale {

TaskGroup::TaskGroup(const RunContext& parent, size_t limit)
    : ctx_(parent.WithCancel()), limit_(limit) {}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    cv_.notify_one();
    return;
  }
  if (limit_ == 0 || threads_.size() < limit_) {
    // Workers only start here, on the caller's thread, so threads_ is
    // touched by one thread at a time.
    threads_.emplace_back([this] { Worker(); });
  }
}

void TaskGroup::Worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) return;
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Result<void> r = task(ctx_);
    lock.lock();
    if (!r && !first_error_) {
      first_error_ = std::move(r.error());
      ctx_.Cancel();
    }
  }
}

Result<void> TaskGroup::Wait() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  if (first_error_) return std::unexpected(*first_error_);
  return {};
}

}  // namespace norvale
