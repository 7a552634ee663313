// The CAN link of an interface over rtnetlink: what the SocketCAN backend reads of it
// (kind, up, the controller's state and error counters, bit rate, frames it lost),
// setting its bit rate, and what the controller's reports add up to. Spoken directly:
// one request answers all of it, no library is needed on a board, and nothing is
// printed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "cansdk/bus/bus.h"

namespace cansdk::netlink {

struct CanLink {
  std::string kind;  // "can" for a controller with bit timing, "vcan", "vxcan", ...
  bool up = false;   // IFF_UP
  bool hasState = false;
  uint32_t state = 0;  // CAN_STATE_* of linux/can/netlink.h
  bool hasCounters = false;
  uint16_t rxErrors = 0;
  uint16_t txErrors = 0;
  uint32_t bitRate = 0;  // 0 until one is set
  // Of the interface's statistics, since it was registered: overruns of the controller
  // (rx_over_errors, rx_fifo_errors, rx_missed_errors), and frames the kernel's queue
  // of received frames had no room for (rx_dropped), echoes of own frames included.
  uint64_t rxOverruns = 0;
  uint64_t rxDropped = 0;
};

// Each returns 0 or the errno of the failure (ENODEV: no such interface; EPERM:
// changes need CAP_NET_ADMIN).
int ReadLink(int ifindex, CanLink& link);
int SetLinkUp(int ifindex, bool up);
// The interface must be down; the kernel works out the bit timing.
int SetLinkBitRate(int ifindex, uint32_t bitRate);

// Stops the controller, sets the rate, starts it again and returns once it carries
// frames (2 s at most); one that is up at the rate is left alone. False with a
// one-line reason naming ifname.
bool ConfigureBitRate(int ifindex, const std::string& ifname, uint32_t bitRate, std::string& error);

// What the controller reports of itself, reading after reading: its state and error
// counters, handed on as a fact when they changed, and the frames lost below the
// socket. It counts an overrun once however many frames it cost, in an error frame and
// in its statistics alike, so the larger of the two counts is what is known lost
// there; the kernel's drops come on top.
class ControllerReports {
 public:
  explicit ControllerReports(const CanLink& first) : overrunsBase_(first.rxOverruns), droppedBase_(first.rxDropped) {}
  // A new reading: true with `event` filled when state or counters changed.
  bool Take(const CanLink& link, BusEvent& event);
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
  CanLink last_;
  uint32_t overrunFrames_ = 0;
  uint64_t overrunsBase_;
  uint64_t overruns_ = 0;
  uint64_t droppedBase_;
  uint64_t dropped_ = 0;
  uint32_t lostBefore_ = 0;
};

}  // namespace cansdk::netlink
