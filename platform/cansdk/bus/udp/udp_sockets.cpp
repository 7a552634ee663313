// Opens the virtual bus's send and receive sockets (udp_sockets.h), with advice where
// the interface's address would not serve.
#include "cansdk/bus/udp/udp_sockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace cansdk::udp {

namespace {

using sockets::SetOption;
using sockets::UniqueFd;

// Several hundred milliseconds of a full-rate bus: a reader that falls behind for a
// moment loses nothing.
constexpr int kReceiveBufferBytes = 8 << 20;

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  in.sin_port = htons(port);
  return in;
}

std::string DownAdvice(const std::string& name) {
  return ": interface " + name + " is down (ip link set " + name + " up)";
}

// What a user can do when the interface's address would not serve: no interface has
// it, or the one that has it is down or without multicast. Empty when it looks fine.
std::string InterfaceAdvice(uint32_t address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  char shown[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, shown, sizeof shown);
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET ||
        reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != address) {
      continue;
    }
    const std::string name = i->ifa_name;
    if (!(i->ifa_flags & IFF_UP)) return DownAdvice(name);
    // The loopback delivers to the host's own members without the flag.
    if (!(i->ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK))) {
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): returned, so made once, not per pass.
      return ": interface " + name + " has no multicast (ip link set " + name + " multicast on)";
    }
    return "";
  }
  // A loopback that is down has no address yet: a fresh network namespace's lo.
  if ((ntohl(address) >> 24) == 127) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if ((i->ifa_flags & IFF_LOOPBACK) && !(i->ifa_flags & IFF_UP)) return DownAdvice(i->ifa_name);
    }
  }
  return std::string(": no interface has the address ") + shown + " (" + kUdpInterfaceSetting +
         "; ip -4 address shows theirs)";
}

// The error of a call that used the interface's address, with what to do about it.
std::string InterfaceError(const std::string& what, uint32_t address) {
  const bool addressFault = errno == EADDRNOTAVAIL || errno == ENODEV || errno == ENETUNREACH;
  const std::string text = sockets::ErrnoText(what);
  return addressFault ? text + InterfaceAdvice(address) : text;
}

}  // namespace

UniqueFd OpenSendSocket(const UdpSetting& setting, uint16_t& ownPort, std::string& error) {
  UniqueFd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!tx) {
    error = sockets::ErrnoText("socket");
    return UniqueFd();
  }
  const sockaddr_in local = Address(setting.interface, 0);
  if (bind(tx.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    error = InterfaceError("bind send socket to the interface address", setting.interface);
    return UniqueFd();
  }
  sockaddr_in bound{};
  socklen_t boundSize = sizeof bound;
  // Without its port the own-frame filter would let the node hear itself.
  if (getsockname(tx.get(), reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) {
    error = sockets::ErrnoText("getsockname of the send socket");
    return UniqueFd();
  }
  ownPort = ntohs(bound.sin_port);
  in_addr interface {};
  interface.s_addr = setting.interface;
  // Where the option is not passed on (qemu-user), the bound source address picks the
  // interface all the same: Linux routes multicast out of the device that owns it.
  const bool interfaceSet = SetOption(tx.get(), IPPROTO_IP, IP_MULTICAST_IF, interface) || errno == ENOPROTOOPT;
  if (!interfaceSet || !SetOption(tx.get(), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(setting.ttl)) ||
      !SetOption(tx.get(), IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(1))) {
    error = InterfaceError("multicast options of the send socket", setting.interface);
    return UniqueFd();
  }
  // Connected, the socket keeps its route instead of looking it up for every frame.
  const sockaddr_in group = Address(setting.group, setting.port);
  if (connect(tx.get(), reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
    error = InterfaceError("connect the send socket to the group", setting.interface);
    return UniqueFd();
  }
  return tx;
}

UniqueFd OpenReceiveSocket(const UdpSetting& setting, uint16_t ownPort, std::string& error) {
  UniqueFd rx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!rx) {
    error = sockets::ErrnoText("socket");
    return UniqueFd();
  }
  // The filter goes on before the socket is bound, so no own frame slips through.
  // Where it is refused, Receive drops own frames itself.
  sockets::AttachSourceFilter(rx.get(), setting.interface, htons(ownPort));
  if (!SetOption(rx.get(), SOL_SOCKET, SO_REUSEADDR, 1) || !SetOption(rx.get(), SOL_SOCKET, SO_REUSEPORT, 1)) {
    error = sockets::ErrnoText("SO_REUSEADDR/SO_REUSEPORT");
    return UniqueFd();
  }
  sockets::SetReceiveBuffer(rx.get(), kReceiveBufferBytes);
  SetOption(rx.get(), SOL_SOCKET, SO_RXQ_OVFL, 1);
  // Bound to the group: only datagrams sent to it are frames, not unicast to the port
  // nor other groups that some socket of this host joined on it.
  const sockaddr_in bus = Address(setting.group, setting.port);
  if (bind(rx.get(), reinterpret_cast<const sockaddr*>(&bus), sizeof bus) != 0) {
    error = sockets::ErrnoText("bind port " + std::to_string(setting.port));
    return UniqueFd();
  }
  ip_mreq join{};
  join.imr_multiaddr.s_addr = setting.group;
  join.imr_interface.s_addr = setting.interface;
  if (!SetOption(rx.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, join)) {
    error = InterfaceError("join the multicast group", setting.interface);
    return UniqueFd();
  }
  return rx;
}

}  // namespace cansdk::udp
