// The time the nodes of one virtual bus share on this host: its segment's name, and
// opening it, or pacing alone where it cannot be had.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cansdk/bus/udp/udp_settings.h"
#include "cansdk/pacing/bus_time.h"

namespace cansdk::udp {

// The bus's shared time; null where the node paces alone. Why it does, or that the
// segment was reset, goes to stderr as one line naming the bus by `groupAndPort`.
std::shared_ptr<BusTime> OpenSharedTime(const UdpSetting& setting, uint16_t ownPort, const std::string& groupAndPort);

}  // namespace cansdk::udp
