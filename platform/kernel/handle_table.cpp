// The process-wide handle table: handle values map to shared objects. An object is
// released outside the table's lock, because a driver object's destructor may call
// back into the kernel (a CAN channel stops its receive thread, which signals events).
#include "kernel/handle_table.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/no_destructor.h"

namespace kernel {
namespace {

// Handles step by four, like the device kernel's, and are not reused until the
// counter wraps, so a stale handle does not silently name a newer object.
constexpr uintptr_t kHandleStep = 4;

bool IsReserved(uintptr_t value) {
  return value == 0 || reinterpret_cast<HANDLE>(value) == INVALID_HANDLE_VALUE ||
         reinterpret_cast<HANDLE>(value) == CurrentThreadPseudoHandle();
}

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::unique_lock lock(mutex_);
    uintptr_t value;
    do {
      next_ += kHandleStep;
      value = next_;
    } while (IsReserved(value) || objects_.count(value) != 0);
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> Lookup(HANDLE handle) {
    const uint64_t removals = removals_.load(std::memory_order_acquire);
    RecentHandles& recent = Recent();
    if (recent.removals == removals) {
      for (const RecentHandles::Entry& entry : recent.entries) {
        // No handle was removed since: the table still holds the object.
        if (entry.handle == handle) return entry.object.lock();
      }
    } else {
      recent = RecentHandles{};
      recent.removals = removals;
    }
    std::shared_ptr<KernelObject> object;
    {
      std::shared_lock lock(mutex_);
      auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
      if (it == objects_.end()) return nullptr;
      object = it->second;
    }
    recent.entries[recent.next] = {handle, object};
    recent.next = (recent.next + 1) % RecentHandles::kEntries;
    return object;
  }

  // Hands the table's reference to the caller, who drops it after the lock is gone.
  std::shared_ptr<KernelObject> Remove(HANDLE handle) {
    std::unique_lock lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<KernelObject> object = std::move(it->second);
    objects_.erase(it);
    removals_.fetch_add(1, std::memory_order_release);
    return object;
  }

 private:
  // The handles a thread looked up last (a wait and a read per frame take the same
  // few), valid while no handle is removed: no lock, no search. Weak, so that a closed
  // handle's object goes when its last user lets go, as without them.
  // NOLINTNEXTLINE(bugprone-reserved-identifier): names the compiler's own copy of `entries` makes, not ours.
  struct RecentHandles {
    static constexpr size_t kEntries = 4;
    struct Entry {
      HANDLE handle = nullptr;
      std::weak_ptr<KernelObject> object;
    };
    Entry entries[kEntries];
    size_t next = 0;
    uint64_t removals = UINT64_MAX;
  };
  static RecentHandles& Recent() {
    thread_local RecentHandles recent;
    return recent;
  }

  std::atomic<uint64_t> removals_{0};
  std::shared_mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects_;
  uintptr_t next_ = 0;
};

HandleTable& Table() {
  static platform::NoDestructor<HandleTable> table;
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  return Table().Insert(std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) { return Table().Lookup(handle); }

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object = Table().Remove(handle);
  return object != nullptr;  // the object goes here, if this was its last user
}

}  // namespace kernel

BOOL CloseHandle(HANDLE handle) {
  if (handle == kernel::CurrentThreadPseudoHandle()) return TRUE;  // closing it has no effect
  return kernel::RemoveHandle(handle) ? TRUE : FALSE;
}
