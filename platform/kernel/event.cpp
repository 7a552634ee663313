// Events and the waits on them. One lock guards every event's state, so a wait on
// several events sees them all at one instant and takes exactly the lowest signalled one.
#include <atomic>
#include <mutex>
#include <vector>

#include "common/futex.h"
#include "common/monotonic.h"
#include "common/no_destructor.h"
#include "kernel/driver_event.h"
#include "kernel/event_object.h"
#include "kernel/event_waiters.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_time.h"

namespace kernel {

// Guards every event's state and its waits.
std::mutex& WaitLock() {
  static platform::NoDestructor<std::mutex> lock;
  return *lock;
}

std::shared_ptr<Event> LookupEvent(HANDLE handle) { return LookupHandleAs<Event>(handle); }

namespace {

using EventList = std::vector<std::shared_ptr<Event>>;

// The events of this thread's wait, in a list it keeps (no allocation, and no 64 empty
// references made and dropped, per wait); let go when the wait ends.
class WaitList {
 public:
  WaitList() : events_(Mine()) {}
  ~WaitList() { events_.clear(); }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  EventList& events() { return events_; }

 private:
  static EventList& Mine() {
    thread_local EventList events;
    return events;
  }
  EventList& events_;
};

// Whether `event` is signalled, reset if auto reset: without WaitLock() a caller may
// rely on it only for the first event of its list, which no other can come before, and
// not for an event that queues data. Of one that does, the oldest datum becomes its datum.
bool Take(Event& event) {
  if (event.manualReset) return event.signalled.load(std::memory_order_acquire);
  bool set = true;
  if (!event.signalled.compare_exchange_strong(set, false, std::memory_order_acq_rel)) return false;
  if (event.queued > 0) {
    event.data.store(event.queue[event.queueHead]);
    event.queueHead = (event.queueHead + 1) % event.queue.size();
    if (--event.queued > 0) event.signalled.store(true, std::memory_order_release);
  }
  return true;
}

// Under WaitLock(): the index of the lowest signalled event, reset if auto reset.
bool TakeSignalled(const EventList& events, DWORD count, DWORD* index) {
  for (DWORD i = 0; i < count; ++i) {
    if (Take(*events[i])) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Under WaitLock(): a blocked wait is visible on its events for as long as it blocks.
class Enlistment {
 public:
  Enlistment(const EventList& events, DWORD count, const std::shared_ptr<Waiter>& waiter)
      : events_(events), count_(count), waiter_(waiter) {
    for (DWORD i = 0; i < count_; ++i) {
      events_[i]->blocked.push_back(waiter_);
      events_[i]->waiters.fetch_add(1);
    }
  }
  ~Enlistment() {
    for (DWORD i = 0; i < count_; ++i) {
      std::vector<std::shared_ptr<Waiter>>& blocked = events_[i]->blocked;
      for (auto it = blocked.begin(); it != blocked.end(); ++it) {
        if (*it == waiter_) {
          blocked.erase(it);
          break;  // the same event listed twice was enlisted twice
        }
      }
      events_[i]->waiters.fetch_sub(1);
    }
  }
  Enlistment(const Enlistment&) = delete;
  Enlistment& operator=(const Enlistment&) = delete;

 private:
  const EventList& events_;
  DWORD count_;
  const std::shared_ptr<Waiter>& waiter_;
};

DWORD WaitForEvents(DWORD count, const HANDLE* handles, DWORD milliseconds) {
  WaitList list;  // declared before the lock: the last reference may go only after unlocking
  EventList& events = list.events();
  for (DWORD i = 0; i < count; ++i) {
    events.push_back(LookupEvent(handles[i]));
    if (!events[i]) return WAIT_FAILED;
  }
  // The deadline is fixed once, before any wake-up, so spurious wake-ups cannot stretch it.
  const bool forever = milliseconds == INFINITE;
  const auto deadline =
      platform::MonotonicClock::now() + (forever ? std::chrono::nanoseconds(0) : ScaledDuration(milliseconds));
  if (!events[0]->queuesData.load(std::memory_order_acquire) && Take(*events[0])) return WAIT_OBJECT_0;
  std::unique_lock lock(WaitLock());
  DWORD index;
  if (TakeSignalled(events, count, &index)) return WAIT_OBJECT_0 + index;
  if (milliseconds == 0) return WAIT_TIMEOUT;

  // One per thread: a signaller that still holds it from an earlier wait only wakes
  // this one early, and the loop below looks again.
  thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  const timespec until = platform::TimespecOf(deadline.time_since_epoch().count());
  waiter->until = forever ? nullptr : &until;
  Enlistment enlistment(events, count, waiter);
  for (;;) {
    // Read under the lock: a signaller rings only after it took the lock and found us.
    const uint32_t seen = waiter->Rung();
    lock.unlock();
    platform::FutexWait(&waiter->rung, seen, waiter->until, true);
    lock.lock();
    if (TakeSignalled(events, count, &index)) return WAIT_OBJECT_0 + index;
    // A signal that came with the deadline still counts, as above.
    if (!forever && platform::MonotonicClock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace

const std::atomic<int>* EventWaiters(HANDLE event) {
  std::shared_ptr<Event> found = LookupEvent(event);
  return found ? &found->waiters : nullptr;
}

}  // namespace kernel

namespace kernel {

namespace {

// Reused by each thread for every SetEvent: no allocation per signal.
thread_local std::vector<std::shared_ptr<Waiter>> toWake;
thread_local int wakesDeferred = 0;

void WakeAll() {
  for (const auto& waiter : toWake) waiter->Ring();
  toWake.clear();
}

// Under WaitLock().
void SignalLocked(Event& event) {
  if (event.signalled.load(std::memory_order_relaxed)) return;
  event.signalled.store(true, std::memory_order_release);
  // Wake every waiter of this event: the first to run may be satisfied by another
  // event of its list, and then one of the others must take this one.
  toWake.insert(toWake.end(), event.blocked.begin(), event.blocked.end());
}

void Signal(Event& event) {
  // Signalled already: nothing changes, and no waiter is blocked on it.
  if (event.signalled.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(WaitLock());
    SignalLocked(event);
  }
  if (wakesDeferred == 0) WakeAll();
}

void Unsignal(Event& event) {
  if (!event.signalled.load(std::memory_order_acquire) && !event.queuesData.load(std::memory_order_acquire)) return;
  std::lock_guard lock(WaitLock());
  event.signalled.store(false, std::memory_order_release);
  event.queued = 0;
}

void Enqueue(Event& event, DWORD data) {
  {
    std::lock_guard lock(WaitLock());
    if (event.queued == event.queue.size()) {
      event.queue[(event.queueHead + event.queued - 1) % event.queue.size()] |= data;
    } else {
      event.queue[(event.queueHead + event.queued) % event.queue.size()] = data;
      ++event.queued;
    }
    SignalLocked(event);
  }
  if (wakesDeferred == 0) WakeAll();
}

}  // namespace

DriverEvent::DriverEvent(HANDLE handle, bool queuesData) : event_(LookupEvent(handle)) {
  if (event_ && queuesData) event_->queuesData.store(true, std::memory_order_release);
}

WakesAfter::WakesAfter() { ++wakesDeferred; }
WakesAfter::~WakesAfter() {
  if (--wakesDeferred == 0) WakeAll();
}

void DriverEvent::Set() const { Signal(*event_); }
void DriverEvent::Reset() const { Unsignal(*event_); }
void DriverEvent::SetData(DWORD data) const { event_->data.store(data); }
void DriverEvent::Queue(DWORD data) const { Enqueue(*event_, data); }

}  // namespace kernel

using kernel::Event;

BOOL SetEvent(HANDLE handle) {
  std::shared_ptr<Event> event = kernel::LookupEvent(handle);
  if (!event) return FALSE;
  kernel::Signal(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::shared_ptr<Event> event = kernel::LookupEvent(handle);
  if (!event) return FALSE;
  kernel::Unsignal(*event);
  return TRUE;
}

BOOL SetEventData(HANDLE handle, DWORD data) {
  std::shared_ptr<Event> event = kernel::LookupEvent(handle);
  if (!event) return FALSE;
  event->data.store(data);
  return TRUE;
}

DWORD GetEventData(HANDLE handle) {
  std::shared_ptr<Event> event = kernel::LookupEvent(handle);
  return event ? event->data.load() : 0;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return kernel::WaitForEvents(1, &handle, milliseconds); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (waitAll != FALSE || count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
  return kernel::WaitForEvents(count, handles, milliseconds);
}
