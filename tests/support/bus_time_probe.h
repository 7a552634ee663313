// What the tests see of a bus time beyond what the product asks of it: the frames that
// wait for the bus, and a ring of every node's bell after a test clock moved.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cansdk/pacing/bus_time.h"
#include "common/futex.h"

namespace cansdk {

class BusTimeProbe {
 public:
  static size_t Waiting(const BusTime& time) {
    size_t waiting = 0;
    for (const BusTime::Member& member : time.layout_->members) {
      waiting += std::atomic_ref<uint64_t>(const_cast<uint64_t&>(member.bid)).load(std::memory_order_acquire) != 0;
    }
    return waiting;
  }
  // Every node of the time looks again.
  static void WakeAll(BusTime& time) {
    for (BusTime::Member& member : time.layout_->members) {
      std::atomic_ref<uint32_t>(member.bell).fetch_add(1, std::memory_order_release);
      platform::FutexWakeAll(&member.bell);
    }
  }
};

}  // namespace cansdk
