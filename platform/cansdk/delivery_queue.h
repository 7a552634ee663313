// The events a controller has heard whose frames have not ended on the bus yet: each is
// held until its end, as a controller raises its receive interrupt at the end of a
// frame, and handed on in the order heard. While a stream keeps the bus busy, frames
// that have ended are handed on together, as a network driver polls under load (NAPI).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cansdk/bus/bus.h"

namespace cansdk {

class DeliveryQueue {
 public:
  static constexpr size_t kCapacity = 1024;
  // While the bus is busy, the first frame of a part of the stream is handed on at most
  // this long after its end, with every frame that ended by then: the program and the
  // receive thread then wake once for some 45 short frames at 1 Mbit/s, not for each.
  static constexpr int64_t kCoalesceNs = 2'500'000;
  // A frame that starts within this many bit times of the end of the one before it
  // followed it on a busy bus: no node answers a frame that fast.
  static constexpr unsigned kBackToBackBits = 20;

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  // Behind everything held already, to be handed on at dueNs (its frame's end) or
  // after the events before it, whichever is later. Not when full.
  void Hold(const BusEvent& event, int64_t dueNs);
  // The first event held, if it is due by nowNs (any when `anyway`), taken off; null
  // otherwise. Valid until the next Hold.
  const BusEvent* Take(int64_t nowNs, bool anyway = false);
  // An event handed on at once, never held: its frame ended at endNs.
  void Passed(const BusEvent& event, int64_t endNs);
  // When the first event is to be handed on: at its end when the bus was idle before
  // it and the next frame does not follow it back to back, at most kCoalesceNs after
  // it otherwise. INT64_MAX while nothing is held.
  int64_t NextNs(uint32_t bitRate) const;

 private:
  struct Held {
    BusEvent event;
    int64_t dueNs;
  };
  const Held& At(size_t i) const { return ring_[(head_ + i) % kCapacity]; }

  std::array<Held, kCapacity> ring_{};
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t lastEndNs_ = INT64_MIN / 2;  // of the last frame handed on
};

}  // namespace cansdk
