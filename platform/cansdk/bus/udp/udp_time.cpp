// The offset of the epoch from CLOCK_MONOTONIC (udp_time.h).
#include "cansdk/bus/udp/udp_time.h"

#include <time.h>

namespace cansdk::udp {

namespace {

int64_t NsOf(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr int kReadings = 4;

}  // namespace

void EpochTime::ReadOffset(int64_t nowNs) {
  // Between two readings of the monotonic clock, so that the offset is off by half the
  // time between them at most: the closest of a few pairs (tens of ns natively; under
  // an emulator, whose clock readings are calls of their own, a microsecond or so).
  int64_t closest = INT64_MAX;
  for (int reading = 0; reading < kReadings; ++reading) {
    const int64_t before = NsOf(CLOCK_MONOTONIC);
    const int64_t wall = NsOf(CLOCK_REALTIME);
    const int64_t after = NsOf(CLOCK_MONOTONIC);
    if (after - before < closest) {
      closest = after - before;
      offsetNs_ = wall - (before + closest / 2);
    }
  }
  readAtNs_ = nowNs;
}

}  // namespace cansdk::udp
