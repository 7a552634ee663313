// Held events in a ring, in the order heard (delivery_queue.h).
#include "cansdk/delivery_queue.h"

#include "cansdk/bus/frame_bits.h"

namespace cansdk {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

int64_t BitsNs(unsigned bits, uint32_t bitRate) {
  return static_cast<int64_t>(static_cast<uint64_t>(bits) * kNsPerSecond / bitRate);
}

}  // namespace

void DeliveryQueue::Hold(const BusEvent& event, int64_t dueNs) {
  ring_[(head_ + count_) % kCapacity] = Held{event, dueNs};
  ++count_;
}

const BusEvent* DeliveryQueue::Take(int64_t nowNs, bool anyway) {
  if (count_ == 0) return nullptr;
  const Held& first = ring_[head_];
  if (first.dueNs > nowNs && !anyway) return nullptr;
  head_ = (head_ + 1) % kCapacity;
  --count_;
  if (first.event.kind == BusEvent::Kind::kFrame) lastEndNs_ = first.dueNs;
  return &first.event;
}

void DeliveryQueue::Passed(const BusEvent& event, int64_t endNs) {
  if (event.kind == BusEvent::Kind::kFrame) lastEndNs_ = endNs;
}

// The lengths are worked out here, once a wake-up for the frames it looks at, not for
// every frame heard.
int64_t DeliveryQueue::NextNs(uint32_t bitRate) const {
  if (count_ == 0) return INT64_MAX;
  const Held& first = At(0);
  const int64_t slackNs = BitsNs(kBackToBackBits, bitRate);
  auto follows = [&](const Held& held, int64_t endBeforeNs) {
    return held.dueNs - BitsNs(FrameBits(held.event.frame), bitRate) <= endBeforeNs + slackNs;
  };
  const bool busy = follows(first, lastEndNs_) || (count_ > 1 && follows(At(1), first.dueNs));
  return busy ? first.dueNs + kCoalesceNs : first.dueNs;
}

}  // namespace cansdk
