/*
 * These tests build small trees of contexts and check how cancellation and deadlines pass from
 * parent to child, and what Err(), Token() and SleepFor report afterwards. Sleeps that should be
 * cut short ask for an hour and must end within 30 s, a bound loose enough for a slow machine. The
 * last test cancels from the main thread while a TaskGroup worker sleeps.
 */
#include "base/run_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>

#include "base/task_group.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;

TEST(RunContextTest, RootIsNeverDone) {
  const RunContext root;
  root.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(root.Deadline());
  // The root has no node, so its token has no stop state at all.
  EXPECT_FALSE(root.Token().stop_possible());
  EXPECT_TRUE(root.SleepFor(0ms));
}

TEST(RunContextTest, CancelReachesChildrenNotParents) {
  const RunContext root;
  const RunContext parent = root.WithCancel();
  const RunContext child = parent.WithCancel();
  // WithTimeout adds a node of its own, so the stop has to pass through one more link to get here.
  const RunContext grandchild = child.WithTimeout(1h);
  const RunContext sibling = parent.WithCancel();

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  std::optional<Error> err = sibling.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_TRUE(err->Is(kCanceled));
  EXPECT_FALSE(err->Is(kDeadlineExceeded));
  EXPECT_TRUE(sibling.Token().stop_requested());

  // A child made after the cancel starts out done.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(RunContextTest, TracerChildSharesCancellation) {
  const RunContext parent = RunContext().WithCancel();
  const RunContext traced = parent.WithTracer(nullptr);
  parent.Cancel();
  EXPECT_TRUE(traced.Done());
}

TEST(RunContextTest, DeadlineMakesDone) {
  const RunContext root;
  const RunContext past = root.WithDeadline(RunContext::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  std::optional<Error> err = past.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  EXPECT_TRUE(err->Is(kDeadlineExceeded));
  EXPECT_TRUE(past.DoneError().Is(kDeadlineExceeded));
  // A child inherits the earlier deadline and does not sleep past it.
  EXPECT_TRUE(past.WithTimeout(1h).Done());
  // The capped end of the wait is already in the past, so this returns without sleeping for the
  // hour.
  EXPECT_FALSE(past.SleepFor(1h));

  const RunContext later = root.WithTimeout(1h);
  EXPECT_FALSE(later.Done());
  EXPECT_FALSE(later.Err());
  const auto tighter = RunContext::Clock::now() + 30min;
  EXPECT_EQ(later.WithDeadline(tighter).Deadline(), tighter);
  // Two hours is later than the inherited one, so the parent's deadline is kept unchanged.
  EXPECT_EQ(later.WithTimeout(2h).Deadline(), later.Deadline());
}

TEST(RunContextTest, SleepForEndsAtDeadline) {
  const RunContext ctx = RunContext().WithTimeout(20ms);
  const auto start = RunContext::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_LT(RunContext::Clock::now() - start, 30s);
  EXPECT_TRUE(ctx.Done());
}

TEST(RunContextTest, SleepForCompletesWhenNotDone) {
  const RunContext ctx = RunContext().WithCancel();
  EXPECT_TRUE(ctx.SleepFor(1ms));
  EXPECT_FALSE(ctx.Done());
}

TEST(RunContextTest, SleepForWakesOnCancelFromAnotherThread) {
  const RunContext ctx = RunContext().WithCancel();
  const RunContext child = ctx.WithCancel();
  std::latch started(1);
  // Starts true so the check below fails if the task never stores a result.
  bool slept_full = true;
  // The group hangs off a fresh root, so ctx.Cancel() reaches the sleeper only through child.
  TaskGroup group(RunContext(), 1);
  group.Go([&](const RunContext&) -> Result<void> {
    started.count_down();
    slept_full = child.SleepFor(1h);
    return {};
  });
  // The cancel may still land before SleepFor blocks; the token is then already stopped and the
  // sleep returns false just the same.
  started.wait();
  const auto start = RunContext::Clock::now();
  ctx.Cancel();
  // Wait() joins the worker, which makes reading the plain bool slept_full free of a race.
  ASSERT_TRUE(group.Wait());
  EXPECT_FALSE(slept_full);
  EXPECT_LT(RunContext::Clock::now() - start, 30s);
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

}  // namespace
}  // namespace norvale
