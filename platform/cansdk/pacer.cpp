// The bus is a timeline: a frame starts when the bus is free (or now, if it is idle)
// and keeps it busy for its bit length. The sender only sleeps, on an absolute
// CLOCK_MONOTONIC deadline, when it is a whole FIFO ahead of the bus.
#include "platform/cansdk/pacer.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace cansdk {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// The default slack of 50 us would stretch every wake-up past the resume margin.
constexpr unsigned long kTimerSlackNs = 1000;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kNsPerSecond) + ts.tv_nsec;
}

void SleepUntil(int64_t deadlineNs) {
  thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    slackSet = true;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadlineNs / static_cast<int64_t>(kNsPerSecond));
  ts.tv_nsec = static_cast<long>(deadlineNs % static_cast<int64_t>(kNsPerSecond));
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

void Pacer::SetBitRate(uint32_t bitRate) {
  bitRate_ = bitRate;
  remainder_ = 0;
}

void Pacer::Transmit(unsigned bits) {
  const int64_t now = MonotonicNs();
  if (busyUntilNs_ <= now) {  // idle bus: the frame starts at once
    busyUntilNs_ = now;
    remainder_ = 0;
  } else if (busyUntilNs_ - now > aheadNs_) {
    SleepUntil(busyUntilNs_ - resumeNs_);
  }
  const uint64_t numerator = static_cast<uint64_t>(bits) * kNsPerSecond + remainder_;
  busyUntilNs_ += static_cast<int64_t>(numerator / bitRate_);
  remainder_ = numerator % bitRate_;
}

}  // namespace cansdk
