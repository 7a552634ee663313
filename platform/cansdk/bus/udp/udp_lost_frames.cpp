// The virtual bus's loss count: the kernel's drops, asked of each message or of the
// socket, less this node's own.
#include "cansdk/bus/udp/udp_lost_frames.h"

#include <chrono>

#include "cansdk/bus/sockets.h"

namespace cansdk::udp {

namespace {

// How often a busy receiver asks the socket for its drop count where messages lack it.
constexpr std::chrono::milliseconds kDropReadEvery{5};

// Whether received messages bring the socket's drop count (SO_RXQ_OVFL is on).
bool DropsInMessages(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, &size) == 0 && on != 0;
}

}  // namespace

LostFrameLedger::LostFrameLedger(int rxFd) : rxFd_(rxFd), dropsInMessages_(DropsInMessages(rxFd)) {}

void LostFrameLedger::Report(EventBatch& out) {
  // Where messages carry no drop count (qemu-user passes no SO_RXQ_OVFL), the socket
  // is asked while busy too, so that a loss shows before the run ends.
  if (out.size() == 0) {
    sockets::ReadDropCount(rxFd_, kernelDrops_);
  } else if (!dropsInMessages_) {
    const auto now = platform::MonotonicClock::now();
    if (now - lastDropRead_ >= kDropReadEvery) {
      sockets::ReadDropCount(rxFd_, kernelDrops_);
      lastDropRead_ = now;
    }
  }
  out.ReportLost(OthersLost(kernelDrops_), lostReported_);
}

uint32_t LostFrameLedger::OthersLost(uint32_t kernelDrops) {
  const int64_t ownUnseen =
      static_cast<int64_t>(ownSent_.load(std::memory_order_relaxed)) - static_cast<int64_t>(ownSeen_);
  const int64_t others = static_cast<int64_t>(kernelDrops) - ownUnseen;
  if (others > static_cast<int64_t>(lost_)) lost_ = static_cast<uint32_t>(others);
  return lost_;
}

}  // namespace cansdk::udp
