// The touch watcher against real kernel events, with kernel time sped up so that its
// settling second passes in milliseconds.
#include <gtest/gtest.h>

#include "eventually.h"
#include "kernel.h"
#include "kernel/event_waiters.h"
#include "kernel/time_scale.h"
#include "procedures.h"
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

  // The watcher has armed: settling takes 1 s + 10 x 100 ms of kernel time; after that
  // only the unbounded wait is left.
  void WaitUntilArmed() {
    Sleep(100000);  // 1 s real: a wide margin over the 20 ms that settling takes
    ASSERT_TRUE(WaitForWaiters(1));
  }

  HANDLE touch_ = nullptr;
};

TEST_F(TouchWatcherTest, WithoutTheEventTheWatcherEndsAndTouchesNeverStop) {
  EXPECT_EQ(StartTouchWatcher(), 0);
  Sleep(3000);
  // The event comes too late and is touched, also once any settling is over: a watcher
  // that went on looking for it would now stop the test.
  CreateTouchEvent();
  SetEvent(touch_);
  Sleep(50000);  // 0.5 s real, far more than settling takes
  SetEvent(touch_);
  Sleep(50000);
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
