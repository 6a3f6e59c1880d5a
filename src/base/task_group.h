// TaskGroup: runs tasks on at most `limit` threads (0: one thread per task).
// The first failing task cancels the group's context, which stops its
// siblings; Wait() joins everything and returns that first error. Tasks
// queue for a free worker, so a map over 100 000 items never holds 100 000
// threads. The only place in the program that starts threads.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/run_context.h"

namespace norvale {

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const RunContext&)>;

  // The group's context is a cancellable child of `parent`: cancelling the
  // run stops the group, while a failing task stops only its siblings.
  TaskGroup(const RunContext& parent, size_t limit);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Queues a task. Tasks start in the order they were queued.
  void Go(Task task);
  // Joins all tasks; returns the first error, if any.
  Result<void> Wait();

  const RunContext& Context() const { return ctx_; }

 private:
  void Worker();

  RunContext ctx_;
  size_t limit_;
  Mutex mu_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  std::optional<Error> first_error_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  CondVar cv_;
  std::vector<std::jthread> threads_;  // last, so joined before the rest die
};

}  // namespace norvale
