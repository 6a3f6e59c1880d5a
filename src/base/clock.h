// Wall-clock readings for trace timestamps, run ids and durations.
#pragma once

#include <chrono>
#include <cstdint>

namespace norvale {

// Unix time in milliseconds.
int64_t UnixMillis();
// Unix time in nanoseconds.
int64_t UnixNanos();

// Measures elapsed time on the monotonic clock.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  // Whole milliseconds since construction, truncated.
  int64_t ElapsedMillis() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace norvale
