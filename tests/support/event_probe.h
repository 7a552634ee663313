// What the tests see of kernel events beyond what the program asks of them: the waits
// blocked on one without a time-out, and an event's name forgotten, as for an event a
// driver never published.
#pragma once

#include <mutex>
#include <string>

#include "kernel/event_object.h"

namespace kernel {

class EventProbe {
 public:
  // Waits now blocked on the event that end only when it is signalled; -1: no event.
  static int EndlessWaiters(HANDLE handle) {
    const std::shared_ptr<Event> event = LookupEvent(handle);
    if (!event) return -1;
    std::lock_guard lock(WaitLock());
    int endless = 0;
    for (const std::shared_ptr<Waiter>& waiter : event->blocked) endless += waiter->until == nullptr;
    return endless;
  }

  // OpenEventW finds the event by this name no more; the event itself goes on, and one
  // made later may take the name again.
  static void Unname(const std::wstring& name) {
    NameRegistry& names = Names();
    std::lock_guard lock(names.mutex);
    names.events.erase(name);
  }
};

}  // namespace kernel
