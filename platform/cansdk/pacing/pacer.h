// Software bit timing for buses that have none of their own: each transmission
// holds the bus for its frame's length at the bit rate, in real time, on a time the
// node keeps alone or shares with the other nodes of its bus (BusTime).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cansdk/pacing/bus_time.h"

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

  // The bus's own time, shared with its other nodes; null: alone.
  void ShareTime(std::shared_ptr<BusTime> time) {
    shared_ = std::move(time);
    time_ = shared_ ? shared_.get() : &own_;
  }
  // Whether a frame of `sender` (BusEvent::sender) is booked already: its node shares
  // this time.
  bool SharesTimeWith(uint16_t sender) const { return shared_ && sender != 0 && shared_->IsMember(sender); }

  // Transmit, KeepPlace and SetBitRate: one thread at a time (the channel sends one frame
  // at a time). Heard: any thread.
  void SetBitRate(uint32_t bitRate);
  uint32_t bitRate() const { return bitRate_.load(std::memory_order_relaxed); }
  // Books `bits` bit times for a frame of arbitration key `key`, first sleeping while
  // the queue ahead is full or a better frame of another node waits. Returns when the
  // frame's bits end on the bus.
  int64_t Transmit(unsigned bits, uint32_t key);
  // Keeps this node's place in a shared time while it sends nothing; as Transmit, one
  // thread at a time.
  void KeepPlace() {
    if (shared_) shared_->KeepSlot();
  }
  // A frame of a node that does not share this time took `bits` bit times of the bus,
  // ending at endNs as its sender stamped it (a time the caller found plausible), or,
  // with 0, starting as it was heard.
  void Heard(unsigned bits, int64_t endNs);
  // The bit times of `bits` at the bit rate, in ns.
  int64_t LengthNs(unsigned bits) const;
  // What the time is read and slept on.
  BusClock& clock() const { return time_->clock(); }

 private:
  // The time it books on, for tests (tests/support/pacer_probe.h).
  friend class PacerProbe;

  std::atomic<uint32_t> bitRate_;
  const int64_t aheadNs_;
  const int64_t resumeNs_;
  uint64_t remainder_ = 0;  // of the booked time, in 1/bitRate_ ns, so long runs stay exact
  BusTime own_;
  std::shared_ptr<BusTime> shared_;
  BusTime* time_ = &own_;
};

}  // namespace cansdk
