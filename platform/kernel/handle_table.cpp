// The process-wide handle table: handle values map to shared objects. An object is
// released outside the table's lock, because a driver object's destructor may call
// back into the kernel (a CAN channel stops its receive thread, which signals events).
#include "kernel/handle_table.h"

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
    std::shared_lock lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  // Hands the table's reference to the caller, who drops it after the lock is gone.
  std::shared_ptr<KernelObject> Remove(HANDLE handle) {
    std::unique_lock lock(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<KernelObject> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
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
