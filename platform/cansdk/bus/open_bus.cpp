// Picks the backend a platform setting names.
#include <string_view>
#include <vector>

#include "cansdk/bus/open_bus.h"
#include "cansdk/bus/socketcan/socketcan_bus.h"
#include "cansdk/bus/udp/udp_bus.h"
#include "common/no_destructor.h"

namespace cansdk {

namespace {

constexpr std::string_view kUdp = "udp:";
constexpr std::string_view kSocketCan = "socketcan:";
constexpr std::string_view kNone = "none";

// The prefix selects the backend and is cut off before `open` gets the rest; `form` only appears
// in the message for an unknown bus.
struct RegisteredBus {
  std::string prefix;
  std::string form;
  BusOpener open;
};

// Left standing at exit: a channel may still open then.
std::vector<RegisteredBus>& registeredBuses() {
  // Built on first use, so a static initializer of another source file can already register.
  static platform::NoDestructor<std::vector<RegisteredBus>> buses;
  return *buses;
}

}  // namespace

// The list has no lock, so registration must not overlap with OpenBus on another thread.
void RegisterBus(std::string prefix, std::string form, BusOpener open) {
  registeredBuses().push_back({std::move(prefix), std::move(form), open});
}

OpenedBus OpenBus(const std::string& setting, const UdpOptions& udp) {
  if (setting == kNone) return OpenedBus::Failed("no such controller");
  if (setting.starts_with(kUdp)) return OpenUdpBus(setting.substr(kUdp.size()), udp);
  if (setting.starts_with(kSocketCan)) {
    if (setting.size() == kSocketCan.size()) {
      return OpenedBus::Failed("a SocketCAN bus needs an interface (socketcan:IFNAME)", true);
    }
    return OpenSocketCanBus(setting.substr(kSocketCan.size()));
  }
  // The first match in order of registration wins: with "a:" registered before "a:b:", the setting
  // "a:b:c" goes to "a:" as "b:c". The built-in prefixes were tested earlier and cannot be
  // replaced.
  for (const RegisteredBus& bus : registeredBuses()) {
    if (setting.starts_with(bus.prefix)) return bus.open(setting.substr(bus.prefix.size()));
  }
  std::string expected = "udp:GROUP:PORT, socketcan:IFNAME";
  for (const RegisteredBus& bus : registeredBuses()) expected += ", " + bus.form;
  return OpenedBus::Failed("unknown bus (expected " + expected + " or none)", true);
}

}  // namespace cansdk
