// Picks the backend a platform setting names.
#include <string_view>

#include "platform/cansdk/bus/bus.h"
#include "platform/cansdk/bus/memory_bus.h"
#include "platform/cansdk/bus/socketcan_bus.h"
#include "platform/cansdk/bus/udp_bus.h"

namespace cansdk {

namespace {

constexpr std::string_view kUdp = "udp:";
constexpr std::string_view kMemory = "mem:";
constexpr std::string_view kSocketCan = "socketcan:";
constexpr std::string_view kNone = "none";

enum class Kind { kBad, kNone, kUdp, kMemory, kSocketCan };

Kind Parse(const std::string& setting, UdpBusSetting& udp, std::string& error) {
  if (setting == kNone) return Kind::kNone;
  if (setting.starts_with(kUdp)) {
    return ParseUdpBusSetting(setting.substr(kUdp.size()), udp, error) ? Kind::kUdp : Kind::kBad;
  }
  if (setting.starts_with(kMemory)) {
    if (setting.size() > kMemory.size()) return Kind::kMemory;
    error = "a memory bus needs a name (mem:NAME)";
    return Kind::kBad;
  }
  if (setting.starts_with(kSocketCan)) {
    if (setting.size() > kSocketCan.size()) return Kind::kSocketCan;
    error = "a SocketCAN bus needs an interface (socketcan:IFNAME)";
    return Kind::kBad;
  }
  error = "unknown bus (expected udp:GROUP:PORT, socketcan:IFNAME, mem:NAME or none)";
  return Kind::kBad;
}

}  // namespace

bool CheckBusSetting(const std::string& setting, std::string& error) {
  UdpBusSetting udp;
  return Parse(setting, udp, error) != Kind::kBad;
}

std::unique_ptr<Bus> OpenBus(const std::string& setting, std::string& error) {
  UdpBusSetting udp;
  switch (Parse(setting, udp, error)) {
    case Kind::kNone:
      error = "no such controller";
      return nullptr;
    case Kind::kUdp:
      return OpenUdpBus(udp, error);
    case Kind::kMemory:
      return OpenMemoryBus(setting.substr(kMemory.size()), error);
    case Kind::kSocketCan:
      return OpenSocketCanBus(setting.substr(kSocketCan.size()), error);
    case Kind::kBad:
      break;
  }
  return nullptr;
}

}  // namespace cansdk
