// Reads the driver's settings: the one place that looks at the environment for it.
#include "cansdk/settings.h"

#include <net/if.h>

#include <cstdlib>
#include <cwchar>

namespace cansdk {

namespace {

struct Controller {
  const wchar_t* device;
  const char* label;
  const char* busVariable;
  const char* interface;       // the board's port, when the machine has one
  const char* virtualSetting;  // else the built-in virtual bus
};

constexpr Controller kControllers[] = {
    {L"CAN1:", "CAN1", "CANSDK_CAN1", "can0", "udp:239.74.163.2:43113"},
    {L"CAN2:", "CAN2", "CANSDK_CAN2", "can1", "udp:239.74.163.2:43114"},
};

std::string Read(const char* variable, const char* unset = "") {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
  const char* value = std::getenv(variable);
  return value ? value : unset;
}

// Unset or empty, a controller is the machine's CAN port of its number if there is
// one, as on the device, and a node of the virtual bus otherwise.
std::string DefaultBus(const Controller& controller, std::string& fellBack) {
  if (if_nametoindex(controller.interface) != 0) return std::string("socketcan:") + controller.interface;
  fellBack = std::string("no ") + controller.interface + " here";
  return controller.virtualSetting;
}

std::optional<Pacing> ParsePacing(const std::string& text) {
  if (text == "on") return Pacing::kOn;
  if (text == "off") return Pacing::kOff;
  if (text == "always") return Pacing::kAlways;
  return std::nullopt;
}

}  // namespace

std::optional<ControllerSettings> ReadControllerSettings(const wchar_t* device) {
  for (const Controller& controller : kControllers) {
    if (!device || std::wcscmp(device, controller.device) != 0) continue;
    ControllerSettings settings;
    settings.label = controller.label;
    settings.busVariable = controller.busVariable;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
    const char* bus = std::getenv(controller.busVariable);
    settings.bus = bus && *bus ? bus : DefaultBus(controller, settings.fellBack);
    settings.pacingText = Read(kPacingSetting, "on");
    settings.pacing = ParsePacing(settings.pacingText);
    settings.udp.interface = Read(kUdpInterfaceSetting);
    settings.udp.ttl = Read(kUdpTtlSetting);
    settings.faultsText = Read(kFaultsSetting);
    if (!settings.faultsText.empty()) settings.faults = ParseFaults(settings.faultsText, settings.faultsWhy);
    return settings;
  }
  return std::nullopt;
}

}  // namespace cansdk
