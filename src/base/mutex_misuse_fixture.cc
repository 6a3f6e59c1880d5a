// Code that misuses the annotated locks, one fault per function, for the
// clang build's check that the thread-safety analysis rejects each one: the
// compiler runs over this file in verify mode, which fails when a marked
// warning does not appear or an unmarked one does. Never linked.
#include <deque>
#include <memory>

#include "base/mutex.h"

namespace norvale {

class Queue {
 public:
  // Sound uses: no warning expected.
  void Push(int v) {
    MutexLock lock(mu_);
    items_.push_back(v);
    ready_.NotifyOne();
  }
  int Pop() {
    MutexLock lock(mu_);
    ready_.Wait(mu_, [this]() REQUIRES(mu_) { return !items_.empty(); });
    int v = TakeLocked();
    lock.Unlock();
    lock.Lock();
    return v + static_cast<int>(items_.size());
  }
  int ReadShared() {
    ReaderLock lock(shared_mu_);
    return *counter_ + total_;
  }

  // expected-warning@+1 {{reading variable 'items_' requires holding mutex 'mu_'}}
  size_t SizeUnlocked() { return items_.size(); }

  // expected-warning@+1 {{writing variable 'items_' requires holding mutex 'mu_' exclusively}}
  void ClearUnlocked() { items_ = {}; }

  // expected-warning@+1 {{calling function 'TakeLocked' requires holding mutex 'mu_' exclusively}}
  int TakeUnlocked() { return TakeLocked(); }

  int ReadAfterUnlock() {
    MutexLock lock(mu_);
    lock.Unlock();
    // expected-warning@+1 {{reading variable 'items_' requires holding mutex 'mu_'}}
    return items_.front();
  }

  void WaitWithUnmarkedPredicate() {
    MutexLock lock(mu_);
    // expected-warning@+1 {{reading variable 'items_' requires holding mutex 'mu_'}}
    ready_.Wait(mu_, [this] { return !items_.empty(); });
  }

  void WriteUnderReaderLock() {
    ReaderLock lock(shared_mu_);
    // expected-warning@+1 {{writing variable 'total_' requires holding mutex 'shared_mu_'}}
    total_ = 1;
  }

  // expected-warning@+1 {{reading the value pointed to by 'counter_' requires}}
  int ReadPointeeUnlocked() { return *counter_; }

 private:
  int TakeLocked() REQUIRES(mu_) {
    int v = items_.front();
    items_.pop_front();
    return v;
  }

  Mutex mu_;
  CondVar ready_;
  std::deque<int> items_ GUARDED_BY(mu_);
  SharedMutex shared_mu_;
  int total_ GUARDED_BY(shared_mu_) = 0;
  std::unique_ptr<int> counter_ PT_GUARDED_BY(shared_mu_) = std::make_unique<int>(0);
};

}  // namespace norvale
