#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace norvale::cli {

namespace {

std::atomic<int> g_signal{0};

}  // namespace

void WatchInterrupts(const RunContext& root) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, root] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      int expected = 0;
      if (!g_signal.compare_exchange_strong(expected, sig)) DieBySignal(sig);
      root.Cancel();
    }
  }).detach();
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
