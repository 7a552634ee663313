// Opening the bus a platform setting names, and the registry of backends that the
// product does not carry.
#pragma once

#include <string>

#include "cansdk/bus/bus.h"
#include "cansdk/bus/udp/udp_bus.h"

namespace cansdk {

// Opens the bus a platform setting names ("udp:GROUP:PORT", "socketcan:IFNAME", a
// registered backend's form, "none": no such controller).
OpenedBus OpenBus(const std::string& setting, const UdpOptions& udp);

// A backend the product does not carry, such as the tests' in-process bus: settings
// that begin with `prefix` open through `open`, given the rest, and `form` joins the
// forms an unknown setting's error names. Register before any channel opens (from a
// static initialiser): OpenBus reads the registry without a lock.
using BusOpener = OpenedBus (*)(const std::string& rest);
void RegisterBus(std::string prefix, std::string form, BusOpener open);

}  // namespace cansdk
