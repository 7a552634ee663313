// The one reading of CLOCK_MONOTONIC the platform uses, in nanoseconds: 64-bit
// arithmetic before any multiplication, also where time_t has 32 bits (armhf).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace platform {

inline int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A CLOCK_MONOTONIC time in nanoseconds as the timespec of an absolute wait.
inline timespec TimespecOf(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The same reading as a chrono clock for deadlines and waits. Its time points are
// steady_clock's, which libstdc++ counts on CLOCK_MONOTONIC from the same zero, so a
// condition variable given one still waits on CLOCK_MONOTONIC itself.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(duration(MonotonicNs())); }
};
static_assert(std::is_same_v<MonotonicClock::time_point::duration, MonotonicClock::duration>);

}  // namespace platform
