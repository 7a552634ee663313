// What a SocketCAN controller's link readings add up to, as the facts the controller
// model takes: its state and error counters when they change, and the frames lost
// below the socket.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cansdk/bus/bus.h"
#include "cansdk/bus/socketcan/can_netlink.h"

namespace cansdk {

// What the controller reports of itself, reading after reading: its state and error
// counters, handed on as a fact when they changed, and the frames lost below the
// socket. It counts an overrun once however many frames it cost, in an error frame and
// in its statistics alike, so the larger of the two counts is what is known lost
// there; the kernel's drops come on top.
class ControllerReports {
 public:
  explicit ControllerReports(const netlink::CanLink& first)
      : overrunsBase_(first.rxOverruns), droppedBase_(first.rxDropped) {}
  // A new reading: true with `event` filled when state or counters changed.
  bool Take(const netlink::CanLink& link, BusEvent& event);
  void NoteOverrunFrame() { ++overrunFrames_; }
  // rx_dropped read between two readings of the link.
  void TakeDropped(uint64_t rxDropped) {
    if (rxDropped >= droppedBase_) dropped_ = std::max(dropped_, rxDropped - droppedBase_);
  }
  // A new interface of the name counts from nothing; what the old one lost stays.
  void NewInterface();
  // Hand on the next reading whatever it says (the link came back).
  void Forget() { reported_ = false; }
  uint32_t Lost() const;
  // Overruns whose error frame never reached the socket. One the kernel dropped is
  // among its drops too, though it was no frame of the bus.
  uint32_t UnseenOverrunFrames() const;
  // What the kernel's queue of received frames dropped, of this interface.
  uint32_t Dropped() const { return static_cast<uint32_t>(dropped_); }

 private:
  bool reported_ = false;
  netlink::CanLink last_;
  uint32_t overrunFrames_ = 0;
  uint64_t overrunsBase_;
  uint64_t overruns_ = 0;
  uint64_t droppedBase_;
  uint64_t dropped_ = 0;
  uint32_t lostBefore_ = 0;
};

}  // namespace cansdk
