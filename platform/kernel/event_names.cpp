// The names of events: CreateEventW makes or finds one by its name, OpenEventW finds
// it, and the name goes with the event's last handle.
#include "common/no_destructor.h"
#include "kernel/event_object.h"

namespace kernel {

NameRegistry& Names() {
  static platform::NoDestructor<NameRegistry> names;
  return *names;
}

Event::~Event() {
  if (name.empty()) return;
  NameRegistry& names = Names();
  std::lock_guard lock(names.mutex);
  auto it = names.events.find(name);
  // A new event may already have taken the name over.
  if (it != names.events.end() && it->second.expired()) names.events.erase(it);
}

}  // namespace kernel

using kernel::Event;

HANDLE CreateEventW(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name == nullptr || *name == L'\0') {
    return kernel::InsertHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE, L""));
  }
  std::shared_ptr<Event> event;  // outlives the registry lock, see ~Event
  {
    kernel::NameRegistry& names = kernel::Names();
    std::lock_guard lock(names.mutex);
    std::weak_ptr<Event>& entry = names.events[name];
    event = entry.lock();
    if (!event) {
      event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE, name);
      entry = event;
    }
  }
  return kernel::InsertHandle(std::move(event));
}

HANDLE OpenEventW(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, LPCWSTR name) {
  if (name == nullptr) return nullptr;
  std::shared_ptr<Event> event;
  {
    kernel::NameRegistry& names = kernel::Names();
    std::lock_guard lock(names.mutex);
    auto it = names.events.find(name);
    if (it != names.events.end()) event = it->second.lock();
  }
  return event ? kernel::InsertHandle(std::move(event)) : nullptr;
}
