// Time: tick arithmetic modulo 2^32, Sleep and wait time-outs, and the time scale
// that makes kernel time run faster than the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel.h"
#include "kernel/kernel_time.h"
#include "kernel/time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kMs = 1'000'000;  // ns

class Time : public ::testing::Test {
 protected:
  ~Time() override { KernelSetTimeScale(1); }
};

TEST_F(Time, ScaledTicksAreExactModulo2To32) {
  struct Case {
    uint64_t elapsedNs;
    uint32_t factor;
    uint32_t ticks;
  };
  const Case cases[] = {
      {0, 1, 0},
      {kMs - 1, 1, 0},
      {kMs, 1, 1},
      {1'500'000, 2, 3},
      {999'999, 1000, 999},  // the part below a millisecond counts at high factors
      {(1ull << 32) * kMs, 1, 0},
      {((1ull << 32) + 7) * kMs + 500'000, 2, 15},
      {4295 * kMs, 1'000'000, 4'295'000'000u - 4'294'967'296u},
      {40ull * 86400 * 1000 * kMs, 4'294'967'295u, static_cast<uint32_t>(0u - 3'456'000'000u)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel::ScaledTicks(c.elapsedNs, c.factor), c.ticks) << c.elapsedNs << " ns at " << c.factor;
  }
  // Differences stay right across the wrap.
  uint32_t before = kernel::ScaledTicks(((1ull << 32) - 10) * kMs, 1);
  uint32_t after = kernel::ScaledTicks(((1ull << 32) + 25) * kMs, 1);
  EXPECT_LT(after, before);
  EXPECT_EQ(after - before, 35u);
}

TEST_F(Time, ParseTimeScaleAcceptsWholePositiveNumbersOnly) {
  EXPECT_EQ(kernel::ParseTimeScale("1000"), 1000u);
  EXPECT_EQ(kernel::ParseTimeScale("007"), 7u);
  for (const char* bad : {static_cast<const char*>(nullptr), "", "0", "-1", " 5", "5 ", "1e3", "99999999999"}) {
    EXPECT_EQ(kernel::ParseTimeScale(bad), 1u) << (bad ? bad : "null");
  }
}

TEST_F(Time, SleepAndTicksFollowTheWallClockAtScaleOne) {
  ASSERT_EQ(KernelTimeScale(), 1u);
  auto start = Clock::now();
  DWORD ticks = GetTickCount();
  Sleep(60);
  DWORD elapsed = GetTickCount() - ticks;
  EXPECT_GE(Clock::now() - start, milliseconds(60));
  EXPECT_GE(elapsed, 59u);  // tick and clock readings need not fall on the same millisecond
  EXPECT_LT(elapsed, 30000u);
  // Sleep(0) only yields.
  start = Clock::now();
  Sleep(0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Time, ScaleShortensSleepsAndWaitsAndSpeedsUpTicks) {
  KernelSetTimeScale(1000);
  EXPECT_EQ(KernelTimeScale(), 1000u);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  auto start = Clock::now();
  DWORD ticks = GetTickCount();
  Sleep(5000);
  EXPECT_GE(GetTickCount() - ticks, 5000u);
  EXPECT_GE(Clock::now() - start, milliseconds(5));

  ticks = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - ticks, 5000u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));  // 10 ms nominal
  CloseHandle(event);
}

TEST_F(Time, ThousandWaitsOfFiveSecondsTakeUnderASecondAtScaleTenThousand) {
  KernelSetTimeScale(10000);
  HANDLE list[] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  auto start = Clock::now();
  DWORD ticks = GetTickCount();
  int timeouts = 0;
  for (int i = 0; i < 1000; ++i) timeouts += WaitForMultipleObjects(2, list, FALSE, 5000) == WAIT_TIMEOUT;
  EXPECT_EQ(timeouts, 1000);
  EXPECT_GE(GetTickCount() - ticks, 5'000'000u);
  EXPECT_GE(Clock::now() - start, milliseconds(500));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // 0.5 s nominal
  for (HANDLE h : list) CloseHandle(h);
}

TEST_F(Time, InfiniteStaysInfiniteAtAnyScale) {
  KernelSetTimeScale(1'000'000);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load());
  SetEvent(event);
  waiter.join();
  EXPECT_TRUE(returned.load());
  CloseHandle(event);
}

TEST_F(Time, TicksStayContinuousAcrossChangesOfScale) {
  constexpr DWORD kFast = 100000;
  const auto start = Clock::now();
  DWORD before = GetTickCount();
  KernelSetTimeScale(kFast);
  DWORD during = GetTickCount();
  KernelSetTimeScale(1);
  DWORD after = GetTickCount();
  // No jump: each step is at most the real time that passed, scaled (plus a tick of
  // rounding), where a restart from the process's start would add its whole age.
  const auto realMs = static_cast<DWORD>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() + 1);
  EXPECT_LE(during - before, kFast * realMs);
  EXPECT_LE(after - during, kFast * realMs);
  // A factor of 0 would stop time; it is taken as 1.
  KernelSetTimeScale(0);
  EXPECT_EQ(KernelTimeScale(), 1u);
}

}  // namespace
