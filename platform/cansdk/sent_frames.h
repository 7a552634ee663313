// The ends on the bus of the frames a node sent last, so that an error frame another
// node puts on the bus for one of them is known as its own: written by the sending
// thread, read by the receive thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace cansdk {

class SentFrames {
 public:
  // Ends this far from a frame's own are its: more than the roundings of the times on
  // the wire, less than the shortest frame.
  static constexpr int64_t kSameEndNs = 10'000;

  // Sending thread only.
  void Note(int64_t endNs, unsigned bits) {
    const uint32_t next = next_.load(std::memory_order_relaxed);
    slots_[next % kSlots].store(endNs << kBitsWidth | (bits & kBitsMask), std::memory_order_relaxed);
    next_.store(next + 1, std::memory_order_release);
  }
  // The bits of the frame sent last that ended at endNs, or 0 if none of the last
  // kSlots did.
  unsigned BitsEndingAt(int64_t endNs) const {
    for (const std::atomic<int64_t>& slot : slots_) {
      const int64_t noted = slot.load(std::memory_order_relaxed);
      const int64_t end = noted >> kBitsWidth;
      if (noted != 0 && end - endNs <= kSameEndNs && endNs - end <= kSameEndNs) return noted & kBitsMask;
    }
    return 0;
  }

 private:
  // The frames of the longest hand-over of a busy bus and then some: 2.5 ms of
  // 47-bit frames at 1 Mbit/s are 53.
  static constexpr uint32_t kSlots = 128;
  static constexpr int kBitsWidth = 8;  // a frame has at most 160 bits
  static constexpr int64_t kBitsMask = (1 << kBitsWidth) - 1;

  std::array<std::atomic<int64_t>, kSlots> slots_{};  // end << 8 | bits; 0: none yet
  std::atomic<uint32_t> next_{0};
};

}  // namespace cansdk
