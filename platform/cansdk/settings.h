// The CAN driver's platform settings (the README's table), every one read here, once
// per CANOpenHandle, so that a channel opens on the environment as it stands then.
#pragma once

#include <optional>
#include <string>

#include "cansdk/bus/udp/udp_bus.h"
#include "cansdk/channel.h"
#include "cansdk/faults.h"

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
  std::string faultsText;  // CANSDK_FAULTS as given; empty: no faults
  std::optional<FaultSettings> faults;
  std::string faultsWhy;  // where faultsText is set and malformed
};

// The settings of the controller named L"CAN1:" or L"CAN2:"; nullopt for any other name.
std::optional<ControllerSettings> ReadControllerSettings(const wchar_t* device);

}  // namespace cansdk
