// The one reading of CLOCK_MONOTONIC the platform uses, in nanoseconds: 64-bit
// arithmetic before any multiplication, also where time_t has 32 bits (armhf).
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

inline int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace platform
