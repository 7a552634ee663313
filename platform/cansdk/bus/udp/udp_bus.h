// "udp:GROUP:PORT": the built-in virtual bus, classic CAN frames as UDP multicast
// datagrams in python-can's udp_multicast format, so python-can nodes join it.
#pragma once

#include <string>

#include "cansdk/bus/bus.h"

namespace cansdk {

// The virtual bus is host-local by default; two platform settings widen it to a LAN:
//   CANSDK_UDP_INTERFACE  IPv4 address of the local interface to join and send on
//                         (default 127.0.0.1)
//   CANSDK_UDP_TTL        multicast time to live, 0..255 (default 0: never leaves the host)
constexpr const char* kUdpInterfaceSetting = "CANSDK_UDP_INTERFACE";
constexpr const char* kUdpTtlSetting = "CANSDK_UDP_TTL";
// Their values as given (empty: unset).
struct UdpOptions {
  std::string interface;
  std::string ttl;
};

// groupAndPort: what follows "udp:". A malformed setting fails as a bad setting.
OpenedBus OpenUdpBus(const std::string& groupAndPort, const UdpOptions& options);

}  // namespace cansdk
