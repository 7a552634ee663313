// The bus time's real clock, apart from the arbitration that tests drive with their
// own: CLOCK_MONOTONIC, and futex sleeps on a node's bell.
#include "cansdk/pacing/bus_time.h"

#include <sys/prctl.h>
#include <time.h>

#include "common/futex.h"
#include "common/monotonic.h"
#include "common/no_destructor.h"

namespace cansdk {

namespace {

// The default slack of 50 us would stretch every wake-up past the resume margin.
constexpr unsigned long kTimerSlackNs = 1000;

class RealClock : public BusClock {
 public:
  int64_t NowNs() override { return platform::MonotonicNs(); }
  void Sleep(uint32_t& bell, uint32_t seen, int64_t deadlineNs) override {
    thread_local bool slackSet = false;
    if (!slackSet) {
      prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
      slackSet = true;
    }
    if (deadlineNs <= NowNs()) return;
    const timespec deadline = platform::TimespecOf(deadlineNs);
    platform::FutexWait(&bell, seen, &deadline);
  }
};

}  // namespace

// Receive threads read it until the process is gone, after static destructors ran.
BusClock& BusClock::Real() {
  static platform::NoDestructor<RealClock> clock;
  return *clock;
}

}  // namespace cansdk
