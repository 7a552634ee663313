// What the virtual bus lost of other nodes' frames, from the kernel's drop count of the
// receive socket.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "cansdk/bus/event_batch.h"
#include "cansdk/bus/sockets.h"
#include "common/monotonic.h"

namespace cansdk::udp {

// Other nodes' frames the kernel dropped: its per-socket count less our own frames it
// dropped, never going down (doc/developing.md, "Settings, in detail").
class LostFrameLedger {
 public:
  // rxFd: the receive socket, which outlives the ledger.
  explicit LostFrameLedger(int rxFd);
  void Sending() { ownSent_.fetch_add(1, std::memory_order_relaxed); }
  void NotSent() { ownSent_.fetch_sub(1, std::memory_order_relaxed); }  // it will not come back to us
  // Receive thread only, as is what follows.
  void OwnSeen() { ++ownSeen_; }  // only where the kernel filter was refused
  // Per datagram: kept in the header, as the frame path calls it.
  void TakeDropCount(msghdr& message) { sockets::TakeDropCount(message, kernelDrops_); }
  // After a Receive's reads: the loss so far, where it grew, as the batch's last event.
  void Report(EventBatch& out);

 private:
  uint32_t OthersLost(uint32_t kernelDrops);

  const int rxFd_;
  const bool dropsInMessages_;
  std::atomic<uint64_t> ownSent_{0};
  uint64_t ownSeen_ = 0;
  uint32_t lost_ = 0;
  uint32_t kernelDrops_ = 0;
  platform::MonotonicClock::time_point lastDropRead_{};
  uint32_t lostReported_ = 0;
};

}  // namespace cansdk::udp
