/*
 * Reads the system clock for both Unix times and the steady clock for a Stopwatch, so resetting
 * the wall clock cannot distort an elapsed time.
 */
#include "base/clock.h"

namespace norvale {

int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t UnixNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t Stopwatch::ElapsedMillis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now() - start_).count();
}

}  // namespace norvale
