// Events and waits: the lowest signalled index, which object a wait resets, time-outs,
// wake-ups from other threads, names and the event datum.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "kernel.h"
#include "kernel/driver_event.h"
#include "kernel/event_waiters.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using test_support::Eventually;

// Closes every handle it made, so one test's events never leak into the next.
class Events : public ::testing::Test {
 protected:
  ~Events() override {
    for (HANDLE h : handles_) CloseHandle(h);
  }
  HANDLE Auto(bool set = false) { return Keep(CreateEventW(nullptr, FALSE, set, nullptr)); }
  HANDLE Manual(bool set = false) { return Keep(CreateEventW(nullptr, TRUE, set, nullptr)); }
  HANDLE Keep(HANDLE h) {
    EXPECT_NE(h, nullptr);
    handles_.push_back(h);
    return h;
  }
  std::vector<HANDLE> handles_;
};

TEST_F(Events, WaitReturnsTheLowestSignalledIndex) {
  struct Case {
    std::vector<bool> set;
    DWORD expected;
  };
  // clang-format off
  const Case cases[] = {
      {{true, false, false}, WAIT_OBJECT_0},
      {{false, false, true}, WAIT_OBJECT_0 + 2},
      {{false, true, true}, WAIT_OBJECT_0 + 1},
      {{true, true, true}, WAIT_OBJECT_0},
      {{false, false, false}, WAIT_TIMEOUT},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<HANDLE> list;
    for (bool set : c.set) list.push_back(Manual(set));
    EXPECT_EQ(WaitForMultipleObjects(list.size(), list.data(), FALSE, 0), c.expected);
  }
}

TEST_F(Events, OnlyTheSatisfyingAutoResetEventIsReset) {
  HANDLE list[] = {Auto(true), Auto(true), Manual(true)};
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0);
  // The second auto event was signalled too but did not satisfy that wait.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2);
  // The manual event stays set however often it satisfies a wait.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForSingleObject(list[2], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(list[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(list[1], 0), WAIT_TIMEOUT);
}

TEST_F(Events, SetAndResetChangeTheState) {
  HANDLE manual = Manual();
  HANDLE autoReset = Auto();
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  // Setting an auto event twice with nobody waiting still releases one wait only.
  EXPECT_TRUE(SetEvent(autoReset));
  EXPECT_TRUE(SetEvent(autoReset));
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(autoReset));
  EXPECT_TRUE(ResetEvent(autoReset));
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
}

TEST_F(Events, TimedWaitDoesNotReturnEarly) {
  HANDLE list[] = {Auto(), Manual()};
  for (DWORD ms : {1u, 30u, 120u}) {
    auto start = Clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, ms), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, milliseconds(ms));
  }
  // A zero time-out only polls (its speed: bench/wait_bench).
  EXPECT_EQ(WaitForSingleObject(list[0], 0), WAIT_TIMEOUT);
}

TEST_F(Events, InfiniteWaitEndsWhenAnotherThreadSets) {
  HANDLE list[] = {Auto(), Auto(), Auto()};
  std::atomic<DWORD> result{WAIT_FAILED - 1};
  std::thread waiter([&] { result = WaitForMultipleObjects(3, list, FALSE, INFINITE); });
  ASSERT_TRUE(Eventually([&] { return kernel::EventWaiters(list[2])->load() == 1; }));
  EXPECT_EQ(result.load(), WAIT_FAILED - 1);
  EXPECT_TRUE(SetEvent(list[2]));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 2);
  // The wait consumed the auto event and left the others alone.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(kernel::EventWaiters(list[2])->load(), 0);
}

TEST_F(Events, OneSetOfAnAutoEventReleasesOneOfTwoWaiters) {
  HANDLE event = Auto();
  std::atomic<int> released{0};
  auto wait = [&] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++released;
  };
  std::thread first(wait), second(wait);
  ASSERT_TRUE(Eventually([&] { return kernel::EventWaiters(event)->load() == 2; }));
  EXPECT_TRUE(SetEvent(event));
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(kernel::EventWaiters(event)->load(), 1);
  EXPECT_TRUE(SetEvent(event));
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(Events, ManualEventReleasesEveryWaiter) {
  HANDLE event = Manual();
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++released;
    });
  }
  ASSERT_TRUE(Eventually([&] { return kernel::EventWaiters(event)->load() == 4; }));
  EXPECT_TRUE(SetEvent(event));
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

// A waiter satisfied by a lower-index event must not swallow the wake-up that another
// waiter of the higher one needs.
TEST_F(Events, NoWakeUpIsLostBetweenWaitersOfOverlappingLists) {
  HANDLE low = Auto();
  HANDLE shared = Auto();
  HANDLE both[] = {low, shared};
  std::atomic<DWORD> first{0xDEAD}, second{0xDEAD};
  std::thread a([&] { first = WaitForMultipleObjects(2, both, FALSE, 10000); });
  std::thread b([&] { second = WaitForSingleObject(shared, 10000); });
  ASSERT_TRUE(Eventually([&] { return kernel::EventWaiters(shared)->load() == 2; }));
  SetEvent(low);
  SetEvent(shared);
  a.join();
  b.join();
  // Whatever the order, both waits were satisfied and neither timed out.
  EXPECT_NE(first.load(), WAIT_TIMEOUT);
  EXPECT_EQ(second.load(), WAIT_OBJECT_0);
}

// Two threads hand a token back and forth; a lost wake-up stalls the exchange.
TEST_F(Events, PingPongLosesNoWakeUp) {
  HANDLE ping = Auto();
  HANDLE pong = Auto();
  HANDLE quit = Manual();
  constexpr int kRounds = 20000;
  std::atomic<int> stalls{0};
  std::thread partner([&] {
    HANDLE list[] = {quit, ping};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, list, FALSE, 10000);
      if (r != WAIT_OBJECT_0 + 1) {
        if (r != WAIT_OBJECT_0) ++stalls;
        return;
      }
      SetEventData(pong, GetEventData(ping) + 1);
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEventData(ping, static_cast<DWORD>(i));
    SetEvent(ping);
    ASSERT_EQ(WaitForSingleObject(pong, 10000), WAIT_OBJECT_0) << "round " << i;
    ASSERT_EQ(GetEventData(pong), static_cast<DWORD>(i + 1));
  }
  SetEvent(quit);
  partner.join();
  EXPECT_EQ(stalls.load(), 0);
}

TEST_F(Events, InvalidWaitsFail) {
  HANDLE good = Manual(true);
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, good);
  HANDLE withBad[] = {good, closed};
  HANDLE withNull[] = {good, nullptr};
  HANDLE withInvalid[] = {good, INVALID_HANDLE_VALUE};
  HANDLE withPseudo[] = {good, GetCurrentThread()};

  EXPECT_EQ(WaitForMultipleObjects(1, &good, TRUE, 0), WAIT_FAILED);  // wait-all is not offered
  EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  // A bad handle anywhere in the list fails the wait even when an earlier one is set.
  for (HANDLE* list : {withBad, withNull, withInvalid, withPseudo}) {
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, INFINITE), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(list[1], INFINITE), WAIT_FAILED);
  }
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_FALSE(SetEventData(INVALID_HANDLE_VALUE, 1));
  EXPECT_EQ(GetEventData(closed), 0u);
}

TEST_F(Events, DatumIsOnePerEventAndLaterSetsOverwrite) {
  HANDLE a = Auto();
  HANDLE b = Manual();
  EXPECT_EQ(GetEventData(a), 0u);
  EXPECT_TRUE(SetEventData(a, 7));
  EXPECT_TRUE(SetEventData(b, 0xFFFFFFFFu));
  EXPECT_TRUE(SetEventData(a, 0x80000001u));
  EXPECT_EQ(GetEventData(a), 0x80000001u);
  EXPECT_EQ(GetEventData(b), 0xFFFFFFFFu);
  // The datum is no signal and survives waits and resets.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  ResetEvent(a);
  EXPECT_EQ(GetEventData(a), 0x80000001u);
}

// A driver that queues its event's data: each wait the event satisfies takes the oldest
// datum, it stays signalled while more wait, and one that finds no place joins the last.
TEST_F(Events, QueuedDataComeOnePerWaitInOrder) {
  HANDLE status = Auto();
  const kernel::DriverEvent driver(status, true);
  for (DWORD word : {0x10u, 0x20u, 0x40u}) driver.Queue(word);
  HANDLE both[] = {Auto(), status};
  for (DWORD word : {0x10u, 0x20u, 0x40u}) {
    ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(GetEventData(status), word);
    EXPECT_EQ(GetEventData(status), word) << "read again: the same wait's";
  }
  EXPECT_EQ(WaitForSingleObject(status, 0), WAIT_TIMEOUT);

  for (DWORD n = 0; n < kernel::DriverEvent::kQueuedData + 3; ++n) driver.Queue(1u << n);
  for (DWORD n = 0; n + 1 < kernel::DriverEvent::kQueuedData; ++n) {
    ASSERT_EQ(WaitForSingleObject(status, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetEventData(status), 1u << n);
  }
  ASSERT_EQ(WaitForSingleObject(status, 0), WAIT_OBJECT_0);
  const DWORD last = kernel::DriverEvent::kQueuedData - 1;
  EXPECT_EQ(GetEventData(status), (1u << last) | (1u << (last + 1)) | (1u << (last + 2)) | (1u << (last + 3)));
  EXPECT_EQ(WaitForSingleObject(status, 0), WAIT_TIMEOUT);

  driver.Queue(7);
  driver.Reset();
  EXPECT_EQ(WaitForSingleObject(status, 0), WAIT_TIMEOUT) << "a reset lets go of what was queued";
  // A thread that waits is woken by a datum queued.
  std::thread queuer([&] { driver.Queue(9); });
  EXPECT_EQ(WaitForSingleObject(status, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(status), 9u);
  queuer.join();
}

TEST_F(Events, NamedEventIsSharedByEveryHandleToIt) {
  HANDLE created = Keep(CreateEventW(nullptr, FALSE, FALSE, L"KernelTestShared"));
  HANDLE opened = Keep(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"KernelTestShared"));
  // Creating again returns a new handle to the same event, whose mode and state stay.
  HANDLE again = Keep(CreateEventW(nullptr, TRUE, TRUE, L"KernelTestShared"));
  EXPECT_NE(created, opened);
  EXPECT_NE(created, again);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);

  SetEventData(created, 42);
  EXPECT_EQ(GetEventData(opened), 42u);
  SetEvent(opened);
  HANDLE list[] = {again, created};
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_TIMEOUT);  // it is still auto reset
}

TEST_F(Events, OpenFindsOnlyLiveEventsOfExactlyThatName) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"CanStatusTest");
  HANDLE second = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"CanStatusTest");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (LPCWSTR other : {L"canstatustest", L"CanStatus", L"CanStatusTest ", L"", L"NoSuchEvent"}) {
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, other), nullptr)
        << "name " << testing::PrintToString(std::wstring(other));
  }
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);

  // The event and its name live while any handle is open.
  SetEvent(first);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  HANDLE third = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"CanStatusTest");
  EXPECT_NE(third, nullptr);
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(CloseHandle(third));
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"CanStatusTest"), nullptr);

  // The name can then be made again, as a new event.
  HANDLE fresh = Keep(CreateEventW(nullptr, FALSE, FALSE, L"CanStatusTest"));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
}

TEST_F(Events, UnnamedEventsAreDistinct) {
  HANDLE a = Manual();
  HANDLE b = Manual();
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L""), nullptr);
}

TEST_F(Events, WaitersCountOnlyBlockedWaits) {
  HANDLE event = Auto();
  const std::atomic<int>* waiters = kernel::EventWaiters(event);
  ASSERT_NE(waiters, nullptr);
  EXPECT_EQ(kernel::EventWaiters(GetCurrentThread()), nullptr);
  EXPECT_EQ(kernel::EventWaiters(nullptr), nullptr);
  // A wait that finds the event set never blocks.
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(waiters->load(), 0);

  // Every handle to a named event sees the same count.
  HANDLE named = Keep(CreateEventW(nullptr, FALSE, FALSE, L"EventTouchTest"));
  HANDLE opened = Keep(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"EventTouchTest"));
  std::thread waiter([&] { WaitForSingleObject(opened, 10000); });
  ASSERT_TRUE(Eventually([&] { return kernel::EventWaiters(named)->load() == 1; }));
  SetEvent(named);
  waiter.join();
  EXPECT_EQ(kernel::EventWaiters(named)->load(), 0);
}

}  // namespace
