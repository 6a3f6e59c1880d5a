#include "base/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;

// Parties that must all be in flight at once. Each Arrive() waits until the
// last one arrives; a generous timeout turns a missing party (tasks that were
// meant to run together but were run one after another) into a failure
// instead of a hang.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : left_(parties) {}
  bool Arrive() {
    MutexLock lock(mu_);
    if (--left_ == 0) cv_.NotifyAll();
    return cv_.WaitFor(mu_, 30s, [this]() REQUIRES(mu_) { return left_ <= 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int left_ GUARDED_BY(mu_);
};

TEST(TaskGroupTest, RunsEveryTaskIntoItsOwnSlot) {
  for (size_t limit : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(limit);
    std::vector<int> out(50, -1);
    TaskGroup group(RunContext(), limit);
    for (int i = 0; i < 50; ++i) {
      group.Go([&out, i](const RunContext&) -> Result<void> {
        out[i] = i * i;
        return {};
      });
    }
    ASSERT_TRUE(group.Wait());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(out[i], i * i);
  }
}

TEST(TaskGroupTest, WaitWithoutTasks) {
  TaskGroup group(RunContext(), 2);
  EXPECT_TRUE(group.Wait());
  EXPECT_FALSE(group.Context().Done());
}

TEST(TaskGroupTest, FirstErrorWinsAndCancelsSiblings) {
  const RunContext parent = RunContext().WithCancel();
  TaskGroup group(parent, 0);
  std::latch sibling_waiting(1);
  bool sibling_saw_cancel = false;
  group.Go([&](const RunContext& ctx) -> Result<void> {
    sibling_waiting.count_down();
    sibling_saw_cancel = !ctx.SleepFor(1h);
    return Fail(ctx.DoneError());
  });
  group.Go([&](const RunContext&) -> Result<void> {
    // Fail only once the sibling is running, so its error cannot come first.
    sibling_waiting.wait();
    return Fail("branch b failed");
  });
  Result<void> r = group.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "branch b failed");
  EXPECT_TRUE(sibling_saw_cancel);
  EXPECT_TRUE(group.Context().Err()->Is(kCanceled));
  // A failing task stops its siblings, never the caller's context.
  EXPECT_FALSE(parent.Done());
}

TEST(TaskGroupTest, ParentCancelStopsTasks) {
  const RunContext parent = RunContext().WithCancel();
  TaskGroup group(parent, 2);
  std::latch running(2);
  for (int i = 0; i < 2; ++i) {
    group.Go([&](const RunContext& ctx) -> Result<void> {
      running.count_down();
      if (!ctx.SleepFor(1h)) return Fail(ctx.DoneError());
      return {};
    });
  }
  running.wait();
  parent.Cancel();
  Result<void> r = group.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
}

TEST(TaskGroupTest, UnlimitedGroupRunsAllTasksAtOnce) {
  // Some tasks finish before the rest are queued, so idle workers exist while
  // later tasks arrive; each of the last ones must still get a thread.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    TaskGroup group(RunContext(), 0);
    std::latch quick_done(2);
    for (int i = 0; i < 2; ++i) {
      group.Go([&](const RunContext&) -> Result<void> {
        quick_done.count_down();
        return {};
      });
    }
    quick_done.wait();
    Rendezvous all(3);
    for (int i = 0; i < 3; ++i) {
      group.Go([&](const RunContext&) -> Result<void> {
        if (!all.Arrive()) return Fail("tasks did not run together");
        return {};
      });
    }
    Result<void> r = group.Wait();
    ASSERT_TRUE(r) << r.error().Message();
  }
}

TEST(TaskGroupTest, LimitCapsTasksInFlight) {
  TaskGroup group(RunContext(), 3);
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  // The first three tasks meet, so the limit is reached, not just respected.
  Rendezvous first(3);
  for (int i = 0; i < 200; ++i) {
    group.Go([&, i](const RunContext&) -> Result<void> {
      const int now = ++in_flight;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      Result<void> r;
      if (i < 3 && !first.Arrive()) r = Fail("the first three tasks did not run together");
      --in_flight;
      return r;
    });
  }
  Result<void> r = group.Wait();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(peak.load(), 3);
}

TEST(TaskGroupTest, ManyTasksUseAtMostLimitThreads) {
  TaskGroup group(RunContext(), 4);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10000; ++i) {
    group.Go([&](const RunContext&) -> Result<void> {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ++ran;
      return {};
    });
  }
  ASSERT_TRUE(group.Wait());
  EXPECT_EQ(ran.load(), 10000);
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
}

}  // namespace
}  // namespace norvale
