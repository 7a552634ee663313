// "udp:GROUP:PORT": the built-in virtual bus, classic CAN frames as UDP multicast
// datagrams in python-can's udp_multicast format, so python-can nodes join it.
// Host-local by default; two platform settings widen it to a LAN:
//   CANSDK_UDP_INTERFACE  IPv4 address of the local interface to join and send on
//                         (default 127.0.0.1)
//   CANSDK_UDP_TTL        multicast time to live, 0..255 (default 0: never leaves the host)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/cansdk/bus/bus.h"

namespace cansdk {

struct UdpBusSetting {
  uint32_t group = 0;      // IPv4, network byte order
  uint16_t port = 0;
  uint32_t interface = 0;  // IPv4, network byte order
  int ttl = 0;
};

// "GROUP:PORT" (what follows "udp:"), with the two interface settings above.
bool ParseUdpBusSetting(const std::string& text, UdpBusSetting& out, std::string& error);
std::unique_ptr<Bus> OpenUdpBus(const UdpBusSetting& setting, std::string& error);

// Makes the kernel drop, before they are queued, datagrams on socket fd that come
// from address:port (network byte order): a node's own frames. False if refused.
bool AttachOwnFrameFilter(int fd, uint32_t address, uint16_t port);

}  // namespace cansdk
