// "udp:GROUP:PORT": the built-in virtual bus, classic CAN frames as UDP multicast
// datagrams in python-can's udp_multicast format, so python-can nodes join it.
// Host-local by default; two platform settings (UdpOptions) widen it to a LAN:
//   CANSDK_UDP_INTERFACE  IPv4 address of the local interface to join and send on
//                         (default 127.0.0.1)
//   CANSDK_UDP_TTL        multicast time to live, 0..255 (default 0: never leaves the host)
#pragma once

#include <string>

#include "cansdk/bus/bus.h"

namespace cansdk {

// groupAndPort: what follows "udp:". A malformed setting fails as a bad setting.
OpenedBus OpenUdpBus(const std::string& groupAndPort, const UdpOptions& options);

}  // namespace cansdk
