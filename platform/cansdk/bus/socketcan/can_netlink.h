// The CAN link of an interface over rtnetlink: what the SocketCAN backend reads of it
// (kind, up, the controller's state and error counters, bit rate, frames it lost) and
// setting its bit rate. Spoken directly:
// one request answers all of it, no library is needed on a board, and nothing is
// printed.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace cansdk::netlink
