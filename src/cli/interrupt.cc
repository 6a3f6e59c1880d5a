#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace norvale::cli {

namespace {

std::atomic<int> g_signal{0};

// Blocks SIGINT and SIGTERM (those not inherited as ignored) and hands each
// that arrives to `on_signal`, on a thread of its own.
void WatchSignals(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) on_signal(sig);
    }
  }).detach();
}

}  // namespace

void WatchInterrupts(const RunContext& root) {
  WatchSignals([root](int sig) {
    int expected = 0;
    if (!g_signal.compare_exchange_strong(expected, sig)) DieBySignal(sig);
    root.Cancel();
  });
}

void WatchStopRequests(std::function<void(int sig)> on_first) {
  WatchSignals([on_first = std::move(on_first), seen = false](int sig) mutable {
    if (seen) DieBySignal(sig);
    seen = true;
    on_first(sig);
  });
}

int InterruptSignal() { return g_signal.load(); }

std::string_view SignalName(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  return "signal";
}

void DieBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Only reached if the signal's default action does not end the process.
  ::_exit(128 + sig);
}

}  // namespace norvale::cli
