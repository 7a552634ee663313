// Threads and priorities: CreateThread, the default priority, the range, and the
// nice value a priority becomes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>

#include "kernel.h"
#include "kernel/thread_priority.h"
#include "thread_nice.h"

namespace {

using test_support::NiceOfThisThread;

// Runs a check on a thread made by CreateThread and waits for it to end.
void OnKernelThread(const std::function<void()>& body) {
  // The new thread works on this local through a pointer, so it must stay alive until done is set.
  // The lambda below captures nothing, because it has to convert to a plain function pointer; the
  // body therefore travels in here.
  struct Job {
    const std::function<void()>* body;
    HANDLE done;
  } job{&body, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* job = static_cast<Job*>(p);
        (*job->body)();
        // Last use of job in the thread: once this is set, the waiting side may return and its
        // stack frame is gone.
        SetEvent(job->done);
        return 0;
      },
      &job, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Closing the handle does not stop the thread. Its end is learned from the event, as a thread
  // handle cannot be waited on here.
  CloseHandle(thread);
  ASSERT_EQ(WaitForSingleObject(job.done, 30000), WAIT_OBJECT_0);
  CloseHandle(job.done);
}

// Shared by a test and the thread running Observe. The test creates and closes the events and
// keeps this object alive until ended is set. The results are atomics because one thread writes
// them and another reads them.
struct Started {
  HANDLE go;     // the thread waits for it before it ends
  HANDLE ready;  // set by the thread once it has read its priority at start
  HANDLE ended;  // set by the thread with what it saw at its end
  // The starting values are outside what a thread can report: priorities run from 0 to 255 and
  // nice ends at 19. A result that was never written thus fails the comparison.
  std::atomic<int> priorityAtStart{-1};
  std::atomic<int> priorityAtEnd{-1};
  std::atomic<int> niceAtEnd{99};
  LPVOID parameter = nullptr;
};

// Each result is stored before its event is set, so a test that has waited for ready or ended
// reads the finished value. Between the two the thread stands at go, which gives the test time to
// change its priority or close its handle.
DWORD Observe(LPVOID p) {
  auto* s = static_cast<Started*>(p);
  s->priorityAtStart = CeGetThreadPriority(GetCurrentThread());
  SetEvent(s->ready);
  WaitForSingleObject(s->go, 30000);
  s->priorityAtEnd = CeGetThreadPriority(GetCurrentThread());
  s->niceAtEnd = NiceOfThisThread();
  SetEvent(s->ended);
  return 0;
}

TEST(Threads, RunAtOnceAndOutliveTheirHandle) {
  Started s;
  // Manual reset, so go stays set and lets the second thread below straight through. The other two
  // reset themselves on a successful wait and can be used again for that thread.
  s.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  s.ended = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD id = 0, otherId = 0;
  HANDLE thread = CreateThread(nullptr, 0, Observe, &s, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(s.ready, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(s.priorityAtStart.load(), THREAD_PRIORITY_DEFAULT);
  EXPECT_EQ(CeGetThreadPriority(thread), THREAD_PRIORITY_DEFAULT);
  // A thread handle is no waitable event here.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(CloseHandle(thread));
  EXPECT_EQ(CeGetThreadPriority(thread), THREAD_PRIORITY_ERROR_RETURN);
  SetEvent(s.go);  // the thread runs on without its handle
  ASSERT_EQ(WaitForSingleObject(s.ended, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(s.priorityAtEnd.load(), THREAD_PRIORITY_DEFAULT);

  // A fresh object, so that the first thread's results cannot pass for those of the second.
  Started t;
  t.go = s.go;
  t.ready = s.ready;
  t.ended = s.ended;
  HANDLE second = CreateThread(nullptr, 256 * 1024, Observe, &t, 0, &otherId);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(otherId, id);
  CloseHandle(second);
  // The earlier wait used up the first signal, so this one comes from the second thread.
  ASSERT_EQ(WaitForSingleObject(s.ended, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(t.priorityAtStart.load(), THREAD_PRIORITY_DEFAULT);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  for (HANDLE h : {s.go, s.ready, s.ended}) CloseHandle(h);
}

TEST(Threads, PriorityIsKeptWithinRange) {
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_DEFAULT);
  OnKernelThread([] {
    HANDLE self = GetCurrentThread();
    // 251, the default, comes last: the refused values below must then leave exactly that priority
    // in place.
    for (int p : {0, 1, 150, 248, 250, 252, 255, 251}) {
      EXPECT_TRUE(CeSetThreadPriority(self, p)) << p;
      EXPECT_EQ(CeGetThreadPriority(self), p);
    }
    for (int bad : {-1, 256, 1000, INT_MIN, INT_MAX}) {
      EXPECT_FALSE(CeSetThreadPriority(self, bad)) << bad;
      EXPECT_EQ(CeGetThreadPriority(self), THREAD_PRIORITY_DEFAULT);
    }
  });
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (HANDLE notThread : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
    EXPECT_EQ(CeGetThreadPriority(notThread), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_FALSE(CeSetThreadPriority(notThread, 150));
  }
  CloseHandle(event);
}

TEST(Threads, PriorityMapsOntoNice) {
  struct Case {
    int priority, base, nice;
  };
  // The default 251 gives the base itself. Above it each step adds one; below it several steps
  // share a nice, so 250 and 248 both give -1. The result is held within -20..19: 255 at base 18
  // would be 22 and becomes 19, and 0 at base -5 would be -25 and becomes -20.
  const Case cases[] = {
      {251, 0, 0}, {252, 0, 1},   {255, 0, 4},  {250, 0, -1}, {248, 0, -1},  {150, 0, -9}, {1, 0, -20},
      {0, 0, -20}, {251, 10, 10}, {150, 10, 1}, {0, 10, -10}, {255, 18, 19}, {0, -5, -20}, {251, -5, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel::NiceForPriority(c.priority, c.base), c.nice) << c.priority << " at base " << c.base;
  }
  // More urgent never means a higher nice.
  for (int p = 1; p <= 255; ++p) EXPECT_LE(kernel::NiceForPriority(p - 1, 0), kernel::NiceForPriority(p, 0)) << p;
}

// Run as root here, so Linux applies every value.
TEST(Threads, PriorityBecomesTheThreadsNice) {
  if (geteuid() != 0) GTEST_SKIP() << "raising urgency needs CAP_SYS_NICE or RLIMIT_NICE";
  const int base = NiceOfThisThread();
  OnKernelThread([base] {
    EXPECT_EQ(NiceOfThisThread(), base);
    // Each nice is reckoned from the base and not from the one before. At base 0 the thread goes
    // to -9, -20, 4 and back to 0.
    for (int p : {150, 0, 255, 251}) {
      ASSERT_TRUE(CeSetThreadPriority(GetCurrentThread(), p));
      EXPECT_EQ(NiceOfThisThread(), kernel::NiceForPriority(p, base)) << p;
    }
  });
}

TEST(Threads, NewThreadStartsAtTheDefaultWhateverItsCreator) {
  if (geteuid() != 0) GTEST_SKIP() << "raising urgency needs CAP_SYS_NICE or RLIMIT_NICE";
  const int base = NiceOfThisThread();
  OnKernelThread([base] {
    ASSERT_TRUE(CeSetThreadPriority(GetCurrentThread(), 150));
    ASSERT_EQ(NiceOfThisThread(), kernel::NiceForPriority(150, base));
    // Linux would hand the creator's nice down to the new thread.
    OnKernelThread([base] {
      EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_DEFAULT);
      EXPECT_EQ(NiceOfThisThread(), base);
    });
  });
}

TEST(Threads, PrioritySetThroughTheHandleReachesThatThread) {
  Started s;
  s.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  s.ended = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const int base = NiceOfThisThread();
  HANDLE thread = CreateThread(nullptr, 0, Observe, &s, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(s.ready, 30000), WAIT_OBJECT_0);
  // The thread is still waiting for go, so its reading at the end must show this change made from
  // outside.
  EXPECT_TRUE(CeSetThreadPriority(thread, 200));
  EXPECT_EQ(CeGetThreadPriority(thread), 200);
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_DEFAULT);  // this one unchanged
  SetEvent(s.go);
  ASSERT_EQ(WaitForSingleObject(s.ended, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(s.priorityAtEnd.load(), 200);
  // Without root Linux may refuse the more urgent nice, while the priority reported above is the
  // same either way.
  if (geteuid() == 0) {
    EXPECT_EQ(s.niceAtEnd.load(), kernel::NiceForPriority(200, base));
  }
  EXPECT_EQ(NiceOfThisThread(), base);
  // The handle may outlive the thread: the priority stays readable and settable.
  EXPECT_TRUE(CeSetThreadPriority(thread, 100));
  EXPECT_EQ(CeGetThreadPriority(thread), 100);
  CloseHandle(thread);
  for (HANDLE h : {s.go, s.ready, s.ended}) CloseHandle(h);
}

}  // namespace
