// Frames that every pacer of the process booked, and heard: how a test sees that a
// channel paced, without timing it.
#pragma once

#include <atomic>
#include <cstdint>

#include "cansdk/pacing/pacer.h"

namespace cansdk {

class PacerProbe {
 public:
  static uint64_t Booked() { return Pacer::booked_.load(std::memory_order_relaxed); }
  static uint64_t Heard() { return Pacer::heard_.load(std::memory_order_relaxed); }
};

}  // namespace cansdk
