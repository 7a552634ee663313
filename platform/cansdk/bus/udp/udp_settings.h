// The virtual bus's setting ("GROUP:PORT") and its two options, read into addresses.
#pragma once

#include <cstdint>
#include <string>

#include "cansdk/bus/udp/udp_bus.h"

namespace cansdk::udp {

struct UdpSetting {
  uint32_t group = 0;  // IPv4, network byte order
  uint16_t port = 0;
  uint32_t interface = 0;  // IPv4, network byte order
  int ttl = 0;
};

// False with the one-line reason when the setting or an option is malformed.
bool ParseSetting(const std::string& text, const UdpOptions& options, UdpSetting& out, std::string& error);

}  // namespace cansdk::udp
