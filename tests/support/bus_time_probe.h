// What the tests see of a bus time beyond what the product asks of it: the frames that
// wait for the bus, a ring of every node's bell after a test clock moved, and when the
// bus is next free.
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
    for (const BusTime::Member& member : time.layout_.load()->members) {
      waiting += std::atomic_ref<uint64_t>(const_cast<uint64_t&>(member.bid)).load(std::memory_order_acquire) != 0;
    }
    return waiting;
  }
  // Every node of the time looks again.
  static void WakeAll(BusTime& time) {
    for (BusTime::Member& member : time.layout_.load()->members) {
      std::atomic_ref<uint32_t>(member.bell).fetch_add(1, std::memory_order_release);
      platform::FutexWakeAll(&member.bell);
    }
  }
  // When the bus is next free (CLOCK_MONOTONIC ns; in the past when idle).
  static int64_t FreeAtNs(const BusTime& time) {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(time.layout_.load()->busyUntilNs)).load();
  }
};

}  // namespace cansdk
