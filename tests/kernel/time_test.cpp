// Time: tick arithmetic modulo 2^32, Sleep and wait time-outs, and the time scale
// that makes kernel time run faster than the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "common/monotonic.h"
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

// What is no whole positive number of 32 bits is no factor.
TEST_F(Time, ParseTimeScaleAcceptsWholePositiveNumbersOnly) {
  constexpr std::optional<uint32_t> kNone;
  struct Case {
    std::string_view text;
    std::optional<uint32_t> factor;
  };
  // The factors first; the last text is beyond 64 bits too.
  // clang-format off
  const Case cases[] = {
      {"1", 1},        {"250", 250},    {"1000", 1000},  {"007", 7},      {"4294967295", 4294967295u},
      {"", kNone},     {"0", kNone},    {"000", kNone},  {"-1", kNone},   {"-5", kNone},
      {"+5", kNone},   {" 5", kNone},   {" 100", kNone}, {"5 ", kNone},   {"12x", kNone},
      {"100x", kNone}, {"2.5", kNone},  {"1e3", kNone},  {"fast", kNone}, {"4294967296", kNone},
      {"99999999999", kNone},           {"18446744073709551616", kNone},
      {std::string_view("5\0", 2), kNone},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(kernel::ParseTimeScale(c.text), c.factor) << c.text;
  }
}

TEST_F(Time, SleepAndTicksFollowTheWallClockAtScaleOne) {
  ASSERT_EQ(KernelTimeScale(), 1u);
  const auto start = Clock::now();
  const DWORD ticks = GetTickCount();
  Sleep(60);
  const DWORD elapsed = GetTickCount() - ticks;
  const auto real = Clock::now() - start;
  EXPECT_GE(real, milliseconds(60));
  EXPECT_GE(elapsed, 59u);  // tick and clock readings need not fall on the same millisecond
  // No faster than the clock read around them, however long the sleep took.
  EXPECT_LE(elapsed, static_cast<DWORD>(std::chrono::duration_cast<milliseconds>(real).count()) + 1);
  // It returns; that it only yields is bench/wait_bench's.
  Sleep(0);
}

// An hour of kernel time is 36 ms here: a sleep or wait left unscaled hangs the test.
TEST_F(Time, ScaleShortensSleepsAndWaitsAndSpeedsUpTicks) {
  constexpr DWORD kHour = 3'600'000;
  KernelSetTimeScale(100'000);
  EXPECT_EQ(KernelTimeScale(), 100'000u);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  auto start = Clock::now();
  DWORD ticks = GetTickCount();
  Sleep(kHour);
  EXPECT_GE(GetTickCount() - ticks, kHour);
  EXPECT_GE(Clock::now() - start, milliseconds(36));

  start = Clock::now();
  ticks = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(event, kHour), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - ticks, kHour);
  EXPECT_GE(Clock::now() - start, milliseconds(36));
  CloseHandle(event);
}

// 0.5 s at this scale, 83 minutes unscaled; the real time per wait is bench/wait_bench's.
TEST_F(Time, ThousandWaitsOfFiveSecondsAllTimeOutAtScaleTenThousand) {
  KernelSetTimeScale(10000);
  HANDLE list[] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  auto start = Clock::now();
  DWORD ticks = GetTickCount();
  int timeouts = 0;
  for (int i = 0; i < 1000; ++i) timeouts += WaitForMultipleObjects(2, list, FALSE, 5000) == WAIT_TIMEOUT;
  EXPECT_EQ(timeouts, 1000);
  EXPECT_GE(GetTickCount() - ticks, 5'000'000u);
  EXPECT_GE(Clock::now() - start, milliseconds(500));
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

// Waits take the platform clock's time points as steady_clock's: a reading on another
// line or in other units would end them at once or never.
TEST(MonotonicClock, ReadsOnSteadyClocksTimeLine) {
  const auto before = std::chrono::steady_clock::now();
  const auto now = platform::MonotonicClock::now();
  const int64_t ns = platform::MonotonicNs();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now.time_since_epoch().count(), ns);
  EXPECT_LE(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)), after);
}

}  // namespace
