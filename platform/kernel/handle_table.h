// Every handle the kernel stand-in gives out names one object in a process-wide
// table. Drivers (the CAN channel) put their own objects in it, so that CloseHandle
// releases them like any other handle.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "kernel.h"

namespace kernel {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// What GetCurrentThread returns: it names whichever thread uses it, is in no table
// and needs no CloseHandle.
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// A fresh handle for the object (NULL for a null object); never NULL, INVALID_HANDLE_VALUE or a pseudo-handle.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object a handle names, or nullptr.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Drops the table's reference; the object goes when its last user lets go.
bool RemoveHandle(HANDLE handle);

// Of a final class only: its type is compared, not searched for (a wait looks its
// handles up for every frame).
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  static_assert(std::is_final_v<T>, "compared by its exact type");
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return nullptr;
  const KernelObject& named = *object;
  if (typeid(named) != typeid(T)) return nullptr;
  return std::static_pointer_cast<T>(std::move(object));
}

}  // namespace kernel
