// Software bit timing for buses that have none of their own: each transmission
// holds the bus for its frame's length at the bit rate, in real time.
#pragma once

#include <cstdint>

namespace cansdk {

class Pacer {
 public:
  // Up to this much bus time may be booked ahead of now, like a controller's
  // transmit FIFO; a sender that finds more waits until only kResumeNs is left,
  // so it sleeps about once per sixteen short frames and never spins. The margin
  // keeps the CPU each frame costs both nodes low; the long-run rate stays exact.
  static constexpr int64_t kQueueAheadNs = 1'000'000;
  static constexpr int64_t kResumeNs = 100'000;

  // queued: whether frames may be booked ahead as above. Without, each frame waits
  // until the one before it has left the bus: for a bus that delivers at once what it
  // is given, where a burst would overrun the receiver.
  explicit Pacer(uint32_t bitRate, bool queued = true)
      : bitRate_(bitRate), aheadNs_(queued ? kQueueAheadNs : 0), resumeNs_(queued ? kResumeNs : 0) {}

  // Not thread-safe: the channel transmits one frame at a time.
  void SetBitRate(uint32_t bitRate);
  // Books `bits` bit times on the bus, first sleeping while the queue ahead is full.
  void Transmit(unsigned bits);

 private:
  uint32_t bitRate_;
  const int64_t aheadNs_;
  const int64_t resumeNs_;
  int64_t busyUntilNs_ = 0;  // CLOCK_MONOTONIC
  uint64_t remainder_ = 0;   // of busyUntilNs_, in 1/bitRate_ ns, so long runs stay exact
};

}  // namespace cansdk
