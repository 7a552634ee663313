// The virtual bus's shared time: one segment per user, network namespace, group and port.
#include "cansdk/bus/udp/udp_shared_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/error_line.h"

namespace cansdk::udp {

namespace {

// The shared memory names of this user's bus times.
std::string SharedTimePrefix() { return "/morvek-bus-time-u" + std::to_string(geteuid()) + "-"; }

// The shared memory name of the bus's time: one per user, network namespace (its
// own multicast world), group and port.
std::string SharedTimeName(const UdpSetting& setting) {
  char link[64] = {};
  std::string space = "0";
  if (readlink("/proc/self/ns/net", link, sizeof link - 1) > 0) {
    space.clear();
    for (const char* c = link; *c; ++c) {
      if (*c >= '0' && *c <= '9') space += *c;
    }
  }
  char group[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = setting.group;
  inet_ntop(AF_INET, &address, group, sizeof group);
  return SharedTimePrefix() + "n" + space + "-" + group + "-" + std::to_string(setting.port);
}

}  // namespace

std::shared_ptr<BusTime> OpenSharedTime(const UdpSetting& setting, uint16_t ownPort, const std::string& groupAndPort) {
  // Those of buses that killed nodes left; the last node to leave removes its own.
  BusTime::RemoveUnused(SharedTimePrefix());
  std::string timeProblem;
  std::shared_ptr<BusTime> time = BusTime::OpenShared(SharedTimeName(setting), ownPort, timeProblem);
  if (!time) {
    platform::PrintErrorLine("CANSDK: udp:" + groupAndPort + ": paced alone: " + timeProblem);
  } else if (!timeProblem.empty()) {
    platform::PrintErrorLine("CANSDK: udp:" + groupAndPort + ": " + timeProblem);
  }
  return time;
}

}  // namespace cansdk::udp
