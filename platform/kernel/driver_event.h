// For drivers: an event they created and signal themselves, held by reference, so
// that a signal costs no handle-table lookup (a receive thread signals a few times for
// every frame). The program's handles to the same event stay valid beside it.
#pragma once

#include <cstddef>
#include <memory>

#include "kernel.h"

namespace kernel {

class Event;

class DriverEvent {
 public:
  // Data queued on an auto-reset event: at most this many wait, and a datum that finds
  // no place is OR'ed into the last.
  static constexpr size_t kQueuedData = 16;

  DriverEvent() = default;
  // The event `handle` names now; empty when it names none. It stays alive while
  // this reference does, whatever becomes of the handle. With `queuesData`, the event
  // takes its data through Queue from now on.
  explicit DriverEvent(HANDLE handle, bool queuesData = false);

  explicit operator bool() const { return static_cast<bool>(event_); }
  void Set() const;
  // Also lets go of the data queued.
  void Reset() const;
  void SetData(DWORD data) const;
  // Appends `data` and signals the event: each wait it satisfies takes the oldest
  // datum queued as the event's datum (GetEventData), and it stays signalled while
  // more are queued, so that one waiting thread meets each datum once, in order.
  void Queue(DWORD data) const;

 private:
  std::shared_ptr<Event> event_;
};

// While one lives on a thread, the waits its signals satisfy are woken only when it
// ends: a driver that signals under a lock of its own declares one before the lock, so
// that the woken thread does not run straight into that lock.
class WakesAfter {
 public:
  WakesAfter();
  ~WakesAfter();
  WakesAfter(const WakesAfter&) = delete;
  WakesAfter& operator=(const WakesAfter&) = delete;
};

}  // namespace kernel
