// The batch of events one Receive hands back, filled the same way by every backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cansdk/bus/bus.h"

namespace cansdk {

// Events a Receive hands back, appended in order. Of its capacity, `factRoom` places
// are kept for the facts that follow the frames (the loss report, and what else the
// backend tells), so that a full batch of frames never crowds a loss out.
class EventBatch {
 public:
  EventBatch(BusEvent* events, size_t capacity, size_t factRoom)
      : events_(events), capacity_(capacity), factRoom_(factRoom) {}
  size_t size() const { return size_; }
  bool Full() const { return size_ == capacity_; }
  // Room for frames: the capacity less the fact room, but one place at least, less what
  // the batch holds. Asked again after each frame, it still keeps the fact room.
  size_t FrameRoom() const {
    const size_t frameLimit = capacity_ > factRoom_ ? capacity_ - factRoom_ : (capacity_ > 0 ? 1 : 0);
    return size_ < frameLimit ? frameLimit - size_ : 0;
  }
  BusEvent& Add(BusEvent::Kind kind) {
    BusEvent& event = events_[size_++];
    event = BusEvent{};
    event.kind = kind;
    return event;
  }
  void Add(const BusEvent& event) { events_[size_++] = event; }
  // A kLost event where the running total grew since the last one and there is room;
  // a report that finds none comes with the next Receive.
  void ReportLost(uint32_t total, uint32_t& reported) {
    if (total <= reported || Full()) return;
    Add(BusEvent::Kind::kLost).lostTotal = total;
    reported = total;
  }

 private:
  BusEvent* events_;
  size_t capacity_;
  size_t factRoom_;
  size_t size_ = 0;
};

}  // namespace cansdk
