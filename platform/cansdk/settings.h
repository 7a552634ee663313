// The CAN driver's platform settings, every one read here, once per CANOpenHandle, so
// that a channel opens on the environment as it stands then:
//
//   CANSDK_CAN1, CANSDK_CAN2   the bus of each controller:
//     udp:GROUP:PORT     the built-in virtual bus (bus/udp_bus.h); the default, on
//                        udp:239.74.163.2:43113 and :43114, where the machine has no
//                        CAN port of the controller's number
//     socketcan:IFNAME   Linux's CAN stack (bus/socketcan_bus.h); the default where
//                        can0 (CAN1) or can1 (CAN2) exists
//     none               no such controller
//   CANSDK_PACING         when frames are paced in software to their exact length at the
//                        bit rate: on (default) where the bus does not time them, off
//                        never, always also on a controller with bit timing
//   CANSDK_UDP_INTERFACE, CANSDK_UDP_TTL   the virtual bus's interface and time to live
//                        (bus/udp_bus.h)
#pragma once

#include <optional>
#include <string>

#include "cansdk/bus/udp_bus.h"
#include "cansdk/channel.h"

namespace cansdk {

constexpr const char* kPacingSetting = "CANSDK_PACING";

struct ControllerSettings {
  std::string label;        // "CAN1": what the driver calls it on stderr
  std::string busVariable;  // "CANSDK_CAN1"
  std::string bus;          // its value, or the default
  // Why the default is the virtual bus ("no can0 here"); empty where the setting
  // named the bus or the machine has the controller's port.
  std::string fellBack;
  std::string pacingText;        // CANSDK_PACING as given, "on" when unset
  std::optional<Pacing> pacing;  // nullopt: pacingText is none of on, off, always
  UdpOptions udp;
};

// The settings of the controller named L"CAN1:" or L"CAN2:"; nullopt for any other name.
std::optional<ControllerSettings> ReadControllerSettings(const wchar_t* device);

}  // namespace cansdk
