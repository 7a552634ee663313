// "socketcan:IFNAME": a controller on a Linux CAN interface (can0 of a board, vcan0)
// through a raw CAN socket.
#pragma once

#include <string>

#include "cansdk/bus/bus.h"

namespace cansdk {

// Fails when IFNAME is no CAN interface or cannot be bound. An interface that is down
// opens, and the bus then says it is not up.
OpenedBus OpenSocketCanBus(const std::string& ifname);

}  // namespace cansdk
