// Interruption of a run by SIGINT or SIGTERM. The signals are taken by a
// thread of their own (sigwait), never by a handler, so the first one only
// cancels the run's root context: in-flight calls stop, the run unwinds like
// one past its deadline and writes what it has (trace, checkpoint, pool, SDK
// files). Once that is done the process ends by the same signal, so the
// caller sees the usual status (130 for SIGINT, 143 for SIGTERM). A second
// signal ends the process at once.
#pragma once

#include <functional>
#include <string_view>

#include "base/run_context.h"

namespace norvale::cli {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards, and starts the thread that waits for them and cancels
// `root` at the first. Call it once, before any other thread is started. A
// signal the process inherited as ignored (a background job's SIGINT) stays
// ignored.
void WatchInterrupts(const RunContext& root);

// As WatchInterrupts, for a process that winds down by itself: the first
// signal only calls `on_first` (on the watching thread), and
// InterruptSignal() stays 0. A second signal ends the process at once.
void WatchStopRequests(std::function<void(int sig)> on_first);

// The signal that interrupted the run, or 0.
int InterruptSignal();

// "SIGINT", "SIGTERM", or "signal" for any other.
std::string_view SignalName(int sig);

// Ends the process by `sig` with the signal's default action.
[[noreturn]] void DieBySignal(int sig);

}  // namespace norvale::cli
