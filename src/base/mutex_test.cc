#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace norvale {
namespace {

using namespace std::chrono_literals;

// A flag one thread raises and another waits for, with a timeout so a
// missing wake-up fails instead of hanging.
class Signal {
 public:
  void Raise() {
    MutexLock lock(mu_);
    raised_ = true;
    cv_.NotifyAll();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return raised_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

TEST(MutexTest, WaitForReportsWhetherThePredicateHeld) {
  Signal never;
  EXPECT_FALSE(never.WaitFor(20ms));

  Signal raised_before;
  raised_before.Raise();
  EXPECT_TRUE(raised_before.WaitFor(0ms));

  Signal raised_later;
  std::jthread raiser([&] {
    std::this_thread::sleep_for(10ms);
    raised_later.Raise();
  });
  EXPECT_TRUE(raised_later.WaitFor(30s));
}

TEST(MutexTest, UnlockLetsAnotherThreadInUntilLock) {
  Mutex mu;
  Signal entered;
  MutexLock lock(mu);
  lock.Unlock();
  std::jthread other([&] {
    MutexLock other_lock(mu);
    entered.Raise();
  });
  EXPECT_TRUE(entered.WaitFor(30s));
  other.join();
  lock.Lock();
}

TEST(MutexTest, ReadersHoldTheLockTogether) {
  SharedMutex mu;
  Signal second_reader_in;
  ReaderLock first(mu);
  std::jthread second([&] {
    ReaderLock lock(mu);
    second_reader_in.Raise();
  });
  // A reader that excluded other readers would keep the second one out
  // until this wait gave up.
  EXPECT_TRUE(second_reader_in.WaitFor(30s));
}

TEST(MutexTest, WriterExcludesReaders) {
  SharedMutex mu;
  Signal reader_in;
  std::jthread reader;
  {
    WriterLock writer(mu);
    reader = std::jthread([&] {
      ReaderLock lock(mu);
      reader_in.Raise();
    });
    EXPECT_FALSE(reader_in.WaitFor(20ms));
  }
  EXPECT_TRUE(reader_in.WaitFor(30s));
}

}  // namespace
}  // namespace norvale
