// Picks the backend a platform setting names.
#include <string_view>

#include "cansdk/bus/bus.h"
#include "cansdk/bus/memory_bus.h"
#include "cansdk/bus/socketcan_bus.h"
#include "cansdk/bus/udp_bus.h"

namespace cansdk {

namespace {

constexpr std::string_view kUdp = "udp:";
constexpr std::string_view kMemory = "mem:";
constexpr std::string_view kSocketCan = "socketcan:";
constexpr std::string_view kNone = "none";

}  // namespace

OpenedBus OpenBus(const std::string& setting, const UdpOptions& udp) {
  if (setting == kNone) return OpenedBus::Failed("no such controller");
  if (setting.starts_with(kUdp)) return OpenUdpBus(setting.substr(kUdp.size()), udp);
  if (setting.starts_with(kSocketCan)) {
    if (setting.size() == kSocketCan.size()) {
      return OpenedBus::Failed("a SocketCAN bus needs an interface (socketcan:IFNAME)", true);
    }
    return OpenSocketCanBus(setting.substr(kSocketCan.size()));
  }
  if (setting.starts_with(kMemory)) {
    if (setting.size() == kMemory.size()) return OpenedBus::Failed("a memory bus needs a name (mem:NAME)", true);
    return OpenMemoryBus(setting.substr(kMemory.size()));
  }
  return OpenedBus::Failed("unknown bus (expected udp:GROUP:PORT, socketcan:IFNAME, mem:NAME or none)", true);
}

}  // namespace cansdk
