// The touch watcher against real kernel events, with kernel time sped up so that its
// settling second passes in milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event_probe.h"
#include "eventually.h"
#include "kernel.h"
#include "kernel/event_waiters.h"
#include "kernel/time_scale.h"
#include "procedures.h"
#include "process_threads.h"
#include "settings.h"

namespace {

class TouchWatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    KernelSetTimeScale(100);
    stopRequested = 0;
  }
  void TearDown() override {
    if (touch_ != nullptr) CloseHandle(touch_);
    KernelSetTimeScale(1);
    stopRequested = 0;
  }

  void CreateTouchEvent() {
    touch_ = CreateEventW(nullptr, FALSE, FALSE, L"EventTouch");
    ASSERT_NE(touch_, nullptr);
  }

  // Until `count` threads wait on the touch event.
  bool WaitForWaiters(int count) {
    const std::atomic<int>* waiters = kernel::EventWaiters(touch_);
    return test_support::Eventually([&] { return waiters->load() == count; });
  }

  // Until the flag reads `value`.
  static bool WaitForStop(int value) {
    return test_support::Eventually([&] { return stopRequested.load() == value; });
  }

  // The watcher has armed: its settling waits all end by themselves, and only the
  // armed wait has no time-out.
  void WaitUntilArmed() {
    ASSERT_TRUE(test_support::Eventually([&] { return kernel::EventProbe::EndlessWaiters(touch_) == 1; }));
  }

  HANDLE touch_ = nullptr;
};

// The watcher ends at once; one that went on looking for the event would not end, and
// would take the event that comes later and stop the test.
TEST_F(TouchWatcherTest, WithoutTheEventTheWatcherEndsAndTouchesNeverStop) {
  const int before = test_support::ProcessThreadsAtRest();
  ASSERT_GT(before, 0);
  EXPECT_EQ(StartTouchWatcher(), 0);
  ASSERT_TRUE(test_support::Eventually([&] { return test_support::ProcessThreads() == before; }))
      << "the watcher is still running";
  CreateTouchEvent();
  SetEvent(touch_);
  EXPECT_EQ(stopRequested.load(), 0);
  EXPECT_EQ(kernel::EventWaiters(touch_)->load(), 0);
}

TEST_F(TouchWatcherTest, TouchAfterArmingStopsOnceOnly) {
  CreateTouchEvent();
  EXPECT_EQ(StartTouchWatcher(), 0);
  WaitUntilArmed();
  EXPECT_EQ(stopRequested.load(), 0);

  SetEvent(touch_);
  EXPECT_TRUE(WaitForStop(1));
  EXPECT_TRUE(WaitForWaiters(0));

  // the watcher has ended: a second touch sets nothing
  stopRequested = 0;
  SetEvent(touch_);
  Sleep(500);
  EXPECT_EQ(stopRequested.load(), 0);
}

TEST_F(TouchWatcherTest, TouchWhileSettlingIsIgnored) {
  CreateTouchEvent();
  StartTouchWatcher();
  SetEvent(touch_);  // taken by one of the settling waits
  WaitUntilArmed();
  EXPECT_EQ(stopRequested.load(), 0);
  SetEvent(touch_);
  EXPECT_TRUE(WaitForStop(1));
}

TEST_F(TouchWatcherTest, EarlyStopFrameSurvivesArming) {
  CreateTouchEvent();
  StartTouchWatcher();
  stopRequested = 1;  // as the exchange test does on a stop frame
  WaitUntilArmed();
  EXPECT_EQ(stopRequested.load(), 1);
  SetEvent(touch_);  // lets the watcher end
  EXPECT_TRUE(WaitForWaiters(0));
}

}  // namespace
