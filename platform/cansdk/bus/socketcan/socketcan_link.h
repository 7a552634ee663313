// Link supervision of the SocketCAN backend: when to look at the interface, what a
// look finds (down, back, back as a new interface), and the controller's own view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "cansdk/bus/socket_io.h"
#include "cansdk/bus/socketcan/can_netlink.h"
#include "cansdk/bus/socketcan/controller_reports.h"
#include "cansdk/bus/sockets.h"
#include "common/monotonic.h"

namespace cansdk::socketcan {

// Tells an ENETDOWN the backend caused itself from one of the bus. A bit-rate change
// takes the link down on purpose and says so itself, yet the receive side may meet
// its ENETDOWN on the socket. The count steps once when a change starts and once when
// it ends, so it is odd while one runs: a read that took an even mark and still finds
// it after the error overlapped no change, and its ENETDOWN is the bus's.
class SelfCausedDown {
 public:
  uint32_t Mark() const { return count_; }
  bool Ours(uint32_t mark) const { return (mark & 1) != 0 || count_ != mark; }

  // Marks the time it lives as a change of our own.
  class Change {
   public:
    explicit Change(SelfCausedDown& down) : count_(down.count_) { ++count_; }
    ~Change() { ++count_; }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    std::atomic<uint32_t>& count_;
  };

 private:
  std::atomic<uint32_t> count_{0};
};

// The link is looked at every few seconds, soon after an error frame, and when a call
// on the socket says the interface went down (ENETDOWN) or away (ENODEV). The kernel
// says that once, to whichever call comes first, a send included, so a send that meets
// it asks the receive side to look. While down, the receive side waits on the wake-up
// only and looks twice a second whether the interface is back, binding the socket
// again where it came back as a new interface.
class LinkWatch {
 public:
  using Clock = platform::MonotonicClock;

  LinkWatch(int socket, sockets::WakeUp& wake, std::string ifname, int ifindex, const netlink::CanLink& link);

  // Any thread:
  bool BitTiming() const { return bitTiming_; }
  bool Up() const { return !down_; }
  // A send met ENETDOWN, ENODEV or ENXIO and may have taken the socket's error, which
  // the receive side then never sees.
  void SendFoundLinkGone();

  // The receive thread:
  bool LookDue(Clock::time_point now) { return checkNow_.exchange(false) || now >= nextCheck_; }
  Clock::time_point NextCheck() const { return nextCheck_; }
  // After an error frame, what the controller itself says of it follows soon.
  void LookSoon();
  // Adds kLinkDown, kLinkUp and the controller's report as the look finds them.
  // beforeUp runs when the link is back, before sends are let through again.
  void LookAtLink(EventBatch& out, const std::function<void()>& beforeUp);
  // A read on the socket, begun at `mark` (SelfCausedDown), failed with `error`.
  void ReadFailed(int error, uint32_t mark, EventBatch& out);
  uint32_t Mark() const { return selfCaused_.Mark(); }
  // The interface's rx_dropped, handed to the controller's view.
  void ReadDropped();
  ControllerReports& controller() { return controller_; }

  // The application's thread: false with a one-line reason.
  bool SetBitRate(uint32_t bitRate, std::string& error);

 private:
  bool ComeBack(int ifindex, const std::function<void()>& beforeUp);
  void GoDown(EventBatch& out);

  const int socket_;
  sockets::WakeUp& wake_;
  const std::string ifname_;
  const bool bitTiming_;
  std::atomic<bool> down_;
  std::atomic<bool> checkNow_{false};
  SelfCausedDown selfCaused_;

  std::mutex mutex_;  // the link's state between the receive side and SetBitRate
  int ifindex_;
  bool goneAway_ = false;  // unregistered: the socket lost its binding

  // The receive thread only:
  Clock::time_point nextCheck_;
  ControllerReports controller_;
  sockets::UniqueFd droppedFile_;
};

// Binds the CAN socket fd to the interface.
bool Bind(int fd, int ifindex);

}  // namespace cansdk::socketcan
