// Software pacing: a paced sender never gets ahead of the bus by more than its
// transmit queue, and idle time gives it no credit. That it waits by sleeping is
// measured in bench/pacer_bench.cpp.
#include "cansdk/pacing/pacer.h"

#include <gtest/gtest.h>
#include <time.h>

namespace cansdk {
namespace {

double Seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

constexpr double kQueueAhead = Pacer::kQueueAheadNs * 1e-9;

TEST(Pacer, NeverFasterThanTheBitRate) {
  struct Case {
    uint32_t bitRate;
    unsigned bits;
    int frames;
  } cases[] = {{1'000'000, 57, 3000}, {125'000, 111, 60}, {33'333, 47, 40}};
  for (const Case& c : cases) {
    Pacer pacer(c.bitRate);
    const double start = Seconds(CLOCK_MONOTONIC);
    for (int i = 0; i < c.frames; ++i) pacer.Transmit(c.bits, 0);
    const double elapsed = Seconds(CLOCK_MONOTONIC) - start;
    // The last frame may still be queued behind up to a queue's worth of others.
    const double frameTime = static_cast<double>(c.bits) / c.bitRate;
    EXPECT_GE(elapsed, frameTime * (c.frames - 1) - kQueueAhead) << c.bitRate;
  }
}

TEST(Pacer, IdleBusGivesNoCredit) {
  Pacer pacer(10'000);  // 100 bits: 10 ms
  pacer.Transmit(100, 0);
  timespec idle{0, 50'000'000};
  nanosleep(&idle, nullptr);
  const double start = Seconds(CLOCK_MONOTONIC);
  for (int i = 0; i < 5; ++i) pacer.Transmit(100, 0);
  // The first starts at once; each later one waits for the one before it.
  EXPECT_GE(Seconds(CLOCK_MONOTONIC) - start, 4 * 0.010 - kQueueAhead);
}

}  // namespace
}  // namespace cansdk
