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

}  // namespace

void EpochTime::ReadOffset(int64_t nowNs) {
  // Between two readings of the monotonic clock, so that the offset is off by half
  // the time one reading takes at most.
  const int64_t before = NsOf(CLOCK_MONOTONIC);
  const int64_t wall = NsOf(CLOCK_REALTIME);
  const int64_t after = NsOf(CLOCK_MONOTONIC);
  offsetNs_ = wall - (before + (after - before) / 2);
  readAtNs_ = nowNs;
}

}  // namespace cansdk::udp
