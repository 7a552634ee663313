// Software bit timing for buses that have none of their own: each transmission
// holds the bus for its frame's length at the bit rate, in real time.
#pragma once

#include <cstdint>
#include <mutex>

namespace cansdk {

class Pacer {
 public:
  // Up to this much bus time may be booked ahead of now, like a controller's
  // transmit FIFO; a sender that finds more waits until only kResumeNs is left,
  // so it sleeps about once per sixteen short frames and never spins. The margin
  // keeps the CPU each frame costs both nodes low; the long-run rate stays exact.
  static constexpr int64_t kQueueAheadNs = 1'000'000;
  static constexpr int64_t kResumeNs = 100'000;

  explicit Pacer(uint32_t bitRate) : bitRate_(bitRate) {}

  void SetBitRate(uint32_t bitRate);
  // Books `bits` bit times on the bus, first sleeping while the queue ahead is full.
  void Transmit(unsigned bits);

 private:
  std::mutex mutex_;
  uint32_t bitRate_;
  int64_t busyUntilNs_ = 0;  // CLOCK_MONOTONIC
  uint64_t remainder_ = 0;   // of busyUntilNs_, in 1/bitRate_ ns, so long runs stay exact
};

}  // namespace cansdk
