// The virtual bus's two sockets: one to send on, whose port names this node's own
// frames, and one to receive on, shared with the other nodes of the host.
#pragma once

#include <cstdint>
#include <string>

#include "cansdk/bus/sockets.h"
#include "cansdk/bus/udp/udp_settings.h"

namespace cansdk::udp {

// Bound to interface:0 and connected to the group; its ephemeral port, which ownPort
// receives, names our own frames. Invalid with the reason on failure.
sockets::UniqueFd OpenSendSocket(const UdpSetting& setting, uint16_t& ownPort, std::string& error);

// Bound to the group and the bus port, shared (SO_REUSEPORT) with the other nodes of
// this host, and joined to the group. Every member receives every datagram, its own
// included; a controller must not, so a classic BPF filter drops datagrams from our
// own address and ownPort before they are queued. Where the filter is refused, the
// receiver drops own frames itself. Invalid with the reason on failure.
sockets::UniqueFd OpenReceiveSocket(const UdpSetting& setting, uint16_t ownPort, std::string& error);

}  // namespace cansdk::udp
