// What events are made of, for the parts of the kernel that wait on them (event.cpp),
// name them (event_names.cpp) and look inside them in tests (tests/support).
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/futex.h"
#include "kernel/driver_event.h"
#include "kernel/handle_table.h"

namespace kernel {

// Each blocked wait has its own, enlisted on the events it waits for: a SetEvent wakes
// only the threads that wait on that event, not every waiter in the process (the CAN
// driver signals once per frame). The wake-up comes after the lock is released, so the
// woken thread does not run straight into the lock its waker still holds; waiters are
// shared so that one that timed out meanwhile is still there to be notified. Outside
// the anonymous namespace, as DriverEvent holds one (driver_event.h). A futex word, not
// a condition variable: glibc's relocks the mutex as contended after every wake-up,
// which costs the woken thread a second futex call.
struct Waiter {
  uint32_t rung = 0;  // through std::atomic_ref only: the futex word
  // While it is enlisted, under WaitLock(): when the wait ends by itself (its futex's
  // time-out), nullptr for none.
  const timespec* until = nullptr;
  uint32_t Rung() { return std::atomic_ref(rung).load(std::memory_order_acquire); }
  void Ring() {
    std::atomic_ref(rung).fetch_add(1, std::memory_order_release);
    platform::FutexWakeAll(&rung, true);
  }
};

// Guards every event's state and its waits (event.cpp).
std::mutex& WaitLock();

// Names of live events. An entry outlives its event only until the event's
// destructor erases it, so an expired entry means "no such event".
struct NameRegistry {
  std::mutex mutex;
  std::unordered_map<std::wstring, std::weak_ptr<Event>> events;
};

NameRegistry& Names();  // event_names.cpp

class Event final : public KernelObject {
 public:
  Event(bool manualReset, bool initialState, std::wstring name)
      : manualReset(manualReset), name(std::move(name)), signalled(initialState) {}

  ~Event() override;  // lets go of its name (event_names.cpp)

  const bool manualReset;
  const std::wstring name;
  std::atomic<DWORD> data{0};
  std::atomic<int> waiters{0};  // blocked waits, for EventWaiters

  // Changed under WaitLock() only, but read (and a manual-reset event's taken) without
  // it by a wait that finds its first event signalled: a wait for frames that are
  // waiting already takes no lock.
  std::atomic<bool> signalled;
  // Set once, before its first datum is queued: such an event is taken under WaitLock()
  // only.
  std::atomic<bool> queuesData{false};
  // Guarded by WaitLock().
  std::vector<std::shared_ptr<Waiter>> blocked;
  std::array<DWORD, DriverEvent::kQueuedData> queue{};  // the data queued, oldest at queueHead
  size_t queueHead = 0, queued = 0;
};

// The event a handle names, or nullptr.
std::shared_ptr<Event> LookupEvent(HANDLE handle);

}  // namespace kernel
