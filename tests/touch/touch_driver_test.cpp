// The driver's start-up as the platform calls it: "EventTouch" exists, starts
// unsignalled, resets on a wait, and a touch on the device TOUCH_DEVICE names sets it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel.h"
#include "touch/touch_driver.h"
#include "touch_fixtures.h"

namespace {

constexpr DWORD kGenerousMs = 20000;

TEST(TouchDriver, StartMakesEventTouchAndReadsTheNamedDevice) {
  touch_test::TempDir dir;
  const std::string fifo = dir.Fifo("touch");
  ASSERT_FALSE(fifo.empty());
  ASSERT_EQ(setenv("TOUCH_DEVICE", fifo.c_str(), 1), 0);
  ASSERT_TRUE(TouchDriverStart());
  EXPECT_TRUE(TouchDriverStart());
  unsetenv("TOUCH_DEVICE");

  HANDLE touch = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"EventTouch");
  ASSERT_NE(touch, nullptr);
  EXPECT_EQ(WaitForSingleObject(touch, 0), WAIT_TIMEOUT);

  platform::UniqueFd writer = touch_test::OpenFifoWriter(fifo);
  ASSERT_TRUE(writer) << "no reader opened TOUCH_DEVICE";
  ASSERT_TRUE(touch_test::WriteAll(writer.get(), touch_test::Bytes({touch_test::Key(BTN_TOUCH, 1)})));
  EXPECT_EQ(WaitForSingleObject(touch, kGenerousMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(touch, 0), WAIT_TIMEOUT) << "not auto reset";

  // The driver's own handle keeps the event after the program has closed its one.
  CloseHandle(touch);
  HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"EventTouch");
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
}

}  // namespace
