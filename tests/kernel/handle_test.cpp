// The handle table: handle values, CloseHandle on every kind of object, and driver
// objects whose destructors call back into the kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kernel.h"
#include "kernel/handle_table.h"

namespace {

struct Probe final : kernel::KernelObject {
  explicit Probe(int* destroyed) : destroyed(destroyed) {}
  ~Probe() override { ++*destroyed; }
  int* destroyed;
};

// Like a CAN channel: its destructor signals an event and closes another handle.
struct Channel : kernel::KernelObject {
  Channel(HANDLE event, HANDLE other) : event(event), other(other) {}
  ~Channel() override {
    SetEventData(event, 99);
    SetEvent(event);
    CloseHandle(other);
  }
  HANDLE event, other;
};

TEST(Handles, ValuesAreFreshAndNeverReserved) {
  std::set<HANDLE> seen;
  int destroyed = 0;
  for (int i = 0; i < 1000; ++i) {
    HANDLE h = kernel::InsertHandle(std::make_shared<Probe>(&destroyed));
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, GetCurrentThread());
    ASSERT_TRUE(seen.insert(h).second);
    // A closed value is not handed out again at once.
    if (i % 2 == 0) {
      ASSERT_TRUE(CloseHandle(h));
    }
  }
  for (HANDLE h : seen) CloseHandle(h);
  EXPECT_EQ(destroyed, 1000);
  EXPECT_EQ(kernel::InsertHandle(nullptr), nullptr);
}

TEST(Handles, CloseReleasesTheObjectAndFailsForUnknownHandles) {
  int destroyed = 0;
  auto probe = std::make_shared<Probe>(&destroyed);
  HANDLE h = kernel::InsertHandle(probe);
  EXPECT_EQ(kernel::LookupHandle(h), probe);
  EXPECT_EQ(kernel::LookupHandleAs<Probe>(h), probe);
  probe.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(kernel::LookupHandle(h), nullptr);
  EXPECT_FALSE(CloseHandle(h));
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345678)}) {
    EXPECT_FALSE(CloseHandle(bad));
  }
  // Closing the current-thread pseudo-handle has no effect.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_DEFAULT);
}

TEST(Handles, ObjectInUseOutlivesItsHandle) {
  int destroyed = 0;
  HANDLE h = kernel::InsertHandle(std::make_shared<Probe>(&destroyed));
  std::shared_ptr<kernel::KernelObject> inUse = kernel::LookupHandle(h);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(destroyed, 0);
  inUse.reset();
  EXPECT_EQ(destroyed, 1);
}

// A thread that looks the same handles up for every frame keeps them at hand; a close
// in another thread still ends the handle there at once, and keeps no object alive.
TEST(Handles, AHandleClosedElsewhereIsGoneForAThreadThatUsedItOften) {
  int destroyed = 0;
  HANDLE closed = kernel::InsertHandle(std::make_shared<Probe>(&destroyed));
  HANDLE kept = kernel::InsertHandle(std::make_shared<Probe>(&destroyed));
  std::atomic<int> step{0};
  bool foundBefore = false, foundAfter = true, keptAfter = false;
  std::thread user([&] {
    for (int i = 0; i < 10; ++i) foundBefore = kernel::LookupHandle(closed) && kernel::LookupHandle(kept);
    step = 1;
    while (step != 2) std::this_thread::yield();
    foundAfter = kernel::LookupHandle(closed) != nullptr;
    keptAfter = kernel::LookupHandle(kept) != nullptr;
  });
  while (step != 1) std::this_thread::yield();
  // Still in use here, like a channel its receive thread holds: alive, but not by its handle.
  std::shared_ptr<kernel::KernelObject> inUse = kernel::LookupHandle(closed);
  EXPECT_TRUE(CloseHandle(closed));
  step = 2;
  user.join();
  EXPECT_EQ(destroyed, 0);
  inUse.reset();
  EXPECT_EQ(destroyed, 1) << "the user thread kept the object alive";
  EXPECT_TRUE(foundBefore);
  EXPECT_FALSE(foundAfter);
  EXPECT_TRUE(keptAfter);
  CloseHandle(kept);
}

TEST(Handles, LookupAsChecksTheKind) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  int destroyed = 0;
  HANDLE probe = kernel::InsertHandle(std::make_shared<Probe>(&destroyed));
  EXPECT_EQ(kernel::LookupHandleAs<Probe>(event), nullptr);
  EXPECT_NE(kernel::LookupHandleAs<Probe>(probe), nullptr);
  // A driver object is no event.
  EXPECT_EQ(WaitForSingleObject(probe, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(probe));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(probe));
}

TEST(Handles, DestructorMayCallTheKernel) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int destroyed = 0;
  HANDLE other = kernel::InsertHandle(std::make_shared<Probe>(&destroyed));
  HANDLE channel = kernel::InsertHandle(std::make_shared<Channel>(event, other));
  EXPECT_TRUE(CloseHandle(channel));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(event), 99u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(CloseHandle(other));
  // The last handle of an event may also go inside another object's destructor.
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, L"KernelTestInDestructor");
  HANDLE owner = kernel::InsertHandle(std::make_shared<Channel>(event, named));
  EXPECT_TRUE(CloseHandle(owner));
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"KernelTestInDestructor"), nullptr);
  CloseHandle(event);
}

TEST(Handles, ConcurrentInsertAndCloseKeepEveryObjectOnce) {
  int destroyed[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&destroyed, t] {
      for (int i = 0; i < 2000; ++i) {
        HANDLE h = kernel::InsertHandle(std::make_shared<Probe>(&destroyed[t]));
        if (!CloseHandle(h)) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int d : destroyed) EXPECT_EQ(d, 2000);
}

}  // namespace
