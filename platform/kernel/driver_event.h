// For drivers: an event they created and signal themselves, held by reference, so
// that a signal costs no handle-table lookup (a receive thread signals a few times for
// every frame). The program's handles to the same event stay valid beside it.
#pragma once

#include <memory>

#include "kernel.h"

namespace kernel {

class Event;

class DriverEvent {
 public:
  DriverEvent() = default;
  // The event `handle` names now; empty when it names none. It stays alive while
  // this reference does, whatever becomes of the handle.
  explicit DriverEvent(HANDLE handle);

  explicit operator bool() const { return static_cast<bool>(event_); }
  void Set() const;
  void Reset() const;
  void SetData(DWORD data) const;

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
