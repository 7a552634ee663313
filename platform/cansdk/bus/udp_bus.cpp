// The virtual bus on UDP multicast.
//
// Sockets: one receive socket bound to the group and the bus port (shared with
// SO_REUSEADDR + SO_REUSEPORT) and joined to the group on the interface;
// one send socket bound to interface:0, whose ephemeral port names our own frames.
// Every member receives every datagram, its own included; a controller must not, so
// a classic BPF filter on the receive socket drops datagrams from our own address and
// port before they are queued (for a UDP socket, offset 0 is the UDP header and
// SKF_NET_OFF the IP header). Where the filter is refused, own frames are dropped here.
//
// Lost frames: the kernel counts, per socket, every datagram it did not queue: those
// that found the buffer full and those the filter dropped, so our own frames too. We
// count our own frames as sent (before send(), so that the kernel can never count one
// first) and subtract those not seen in user space from the kernel's figure (SO_RXQ_OVFL
// with each datagram, SO_MEMINFO when idle); the result is clamped at 0 and never goes
// down, so it can only lag the true loss of other nodes' frames, never exceed it.
#include "cansdk/bus/udp_bus.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "cansdk/bus/bus_time.h"
#include "cansdk/bus/error_frames.h"
#include "cansdk/bus/sockets.h"
#include "cansdk/bus/udp_wire.h"
#include "common/error_line.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

using sockets::SetOption;
using sockets::UniqueFd;
using sockets::WakeUp;

constexpr const char* kDefaultInterface = "127.0.0.1";
// Several hundred milliseconds of a full-rate bus: a reader that falls behind for a
// moment loses nothing.
constexpr int kReceiveBufferBytes = 8 << 20;
// Datagrams read at once, and the room for each: python-can reads 4096 bytes, so a
// longer datagram is no frame any node could take (MSG_TRUNC marks it).
constexpr size_t kBatch = 64;
constexpr size_t kSlotBytes = 4096;
// How long a woken receiver lets a burst gather: longer than a paced sender takes to
// put out what its transmit queue lets go at once, short against any wait of the program.
constexpr long kCoalesceNs = 100'000;
// A send that finds no buffer space waits for room this many times, 10 ms each.
constexpr int kSendRetries = 20;
constexpr int kSendRetryMs = 10;
// How often a busy receiver asks the socket for its drop count where messages lack it.
constexpr std::chrono::milliseconds kDropReadEvery{5};

// The bus a setting names, with the two interface settings.
struct UdpSetting {
  uint32_t group = 0;  // IPv4, network byte order
  uint16_t port = 0;
  uint32_t interface = 0;  // IPv4, network byte order
  int ttl = 0;
};

bool ParseDecimal(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned long>(c - '0');
  }
  return out <= max;
}

// "GROUP:PORT" and the two options.
bool ParseSetting(const std::string& text, const UdpOptions& options, UdpSetting& out, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "expected udp:GROUP:PORT";
    return false;
  }
  const std::string group = text.substr(0, colon), port = text.substr(colon + 1);
  in_addr address{};
  if (inet_pton(AF_INET, group.c_str(), &address) != 1 || !IN_MULTICAST(ntohl(address.s_addr))) {
    error = "\"" + platform::ShownValue(group) + "\" is not an IPv4 multicast group";
    return false;
  }
  unsigned long portNumber;
  if (!ParseDecimal(port, 65535, portNumber) || portNumber == 0) {
    error = "\"" + platform::ShownValue(port) + "\" is not a port (1..65535)";
    return false;
  }
  out.group = address.s_addr;
  out.port = static_cast<uint16_t>(portNumber);

  const std::string interface = options.interface.empty() ? kDefaultInterface : options.interface;
  if (inet_pton(AF_INET, interface.c_str(), &address) != 1 || IN_MULTICAST(ntohl(address.s_addr)) ||
      address.s_addr == htonl(INADDR_ANY)) {
    error = std::string(kUdpInterfaceSetting) + "=" + platform::ShownValue(interface) +
            " is not the IPv4 address of an interface";
    return false;
  }
  out.interface = address.s_addr;

  unsigned long ttlValue = 0;
  if (!options.ttl.empty() && !ParseDecimal(options.ttl, 255, ttlValue)) {
    error = std::string(kUdpTtlSetting) + "=" + platform::ShownValue(options.ttl) + " is not a time to live (0..255)";
    return false;
  }
  out.ttl = static_cast<int>(ttlValue);
  return true;
}

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  in.sin_port = htons(port);
  return in;
}

// Whether received messages bring the socket's drop count (SO_RXQ_OVFL is on).
bool DropsInMessages(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, &size) == 0 && on != 0;
}

class UdpBus final : public Bus {
 public:
  UdpBus(UniqueFd rx, UniqueFd tx, WakeUp wake, std::unique_ptr<BusTime> time, const UdpSetting& setting,
         uint16_t ownPort)
      : rx_(std::move(rx)),
        tx_(std::move(tx)),
        wake_(std::move(wake)),
        time_(std::move(time)),
        ownAddress_(setting.interface),
        ownPort_(ownPort),
        dropsInMessages_(DropsInMessages(rx_.get())),
        buffers_(kBatch * kSlotBytes) {
    for (size_t i = 0; i < kBatch; ++i) {
      Slot& slot = slots_[i];
      slot.iov = {buffers_.data() + i * kSlotBytes, kSlotBytes};
      msghdr& h = messages_[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &slot.from;
      h.msg_iov = &slot.iov;
      h.msg_iovlen = 1;
      h.msg_control = slot.control;
    }
  }

  bool Send(const Frame& frame) override {
    uint8_t bytes[wire::kMaxEncoded];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const size_t size = wire::EncodeFrame(frame, static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9, bytes);
    ownSent_.fetch_add(1, std::memory_order_relaxed);
    for (int tries = 0;;) {
      if (send(tx_.get(), bytes, size, 0) == static_cast<ssize_t>(size)) {
        return true;
      }
      if (errno == EINTR) continue;
      if ((errno == ENOBUFS || errno == EAGAIN) && ++tries <= kSendRetries) {
        pollfd p{tx_.get(), POLLOUT, 0};
        poll(&p, 1, kSendRetryMs);
        continue;
      }
      ownSent_.fetch_sub(1, std::memory_order_relaxed);  // it will not come back to us
      return false;
    }
  }

  size_t Receive(BusEvent* events, size_t capacity, int timeoutMs) override {
    // One place stays free for the loss report.
    const size_t room = std::min(capacity > 1 ? capacity - 1 : capacity, kBatch);
    size_t n = ReadBatch(events, room, timeoutMs);  // a burst may be waiting already
    if (n == 0 && WaitReadable(timeoutMs)) {
      Coalesce();
      n = ReadBatch(events, room, timeoutMs);
    }
    // Where messages carry no drop count (qemu-user passes no SO_RXQ_OVFL), the socket
    // is asked while busy too, so that a loss shows before the run ends.
    if (n == 0) {
      sockets::ReadDropCount(rx_.get(), kernelDrops_);
    } else if (!dropsInMessages_) {
      const auto now = platform::MonotonicClock::now();
      if (now - lastDropRead_ >= kDropReadEvery) {
        sockets::ReadDropCount(rx_.get(), kernelDrops_);
        lastDropRead_ = now;
      }
    }
    const uint32_t lost = OthersLost();
    if (lost != lostReported_ && n < capacity) {
      BusEvent& event = events[n++];
      event = BusEvent{};
      event.kind = BusEvent::Kind::kLost;
      event.lostTotal = lostReported_ = lost;
    }
    return n;
  }

  void Interrupt() override { wake_.Signal(); }
  bool SetBitRate(uint32_t, std::string&) override { return true; }
  bool TimesFrames() const override { return false; }
  BusTime* SharedTime() override { return time_.get(); }

 private:
  // What one recvmmsg without waiting brings, as events; own frames are left out.
  size_t ReadBatch(BusEvent* events, size_t count, int timeoutMs) {
    for (size_t i = 0; i < count; ++i) {
      msghdr& h = messages_[i].msg_hdr;
      h.msg_namelen = sizeof slots_[i].from;
      h.msg_controllen = sizeof slots_[i].control;
    }
    int got;
    do {
      got = recvmmsg(rx_.get(), messages_, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Not expected on a bound UDP socket but EAGAIN; never let it turn into a spin.
      if (errno != EAGAIN && errno != EWOULDBLOCK) poll(nullptr, 0, std::min(timeoutMs, kSendRetryMs));
      return 0;
    }
    return Decode(static_cast<size_t>(got), events);
  }

  size_t Decode(size_t count, BusEvent* events) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      msghdr& h = messages_[i].msg_hdr;
      sockets::TakeDropCount(h, kernelDrops_);
      const sockaddr_in& from = slots_[i].from;
      if (from.sin_port == htons(ownPort_) && from.sin_addr.s_addr == ownAddress_) {
        ++ownSeen_;  // only where the kernel filter was refused
        continue;
      }
      BusEvent& event = events[n++];
      event = BusEvent{};
      const bool whole = !(h.msg_flags & MSG_TRUNC);
      event.kind = whole && wire::DecodeFrame(buffers_.data() + i * kSlotBytes, messages_[i].msg_len, event.frame)
                       ? BusEvent::Kind::kFrame
                       : BusEvent::Kind::kBadFrame;
      TakeErrorFacts(event);
      event.foreign = !(time_ && from.sin_addr.s_addr == ownAddress_ && time_->IsMember(ntohs(from.sin_port)));
    }
    return n;
  }

  // False after the time-out or an Interrupt.
  bool WaitReadable(int timeoutMs) {
    pollfd p[2] = {{rx_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (poll(p, 2, std::max(timeoutMs, 0)) <= 0) return false;
    if (p[1].revents & POLLIN) {
      wake_.Drain();
      return false;
    }
    return true;
  }

  // Woken by the first datagram of a burst: let the rest of it arrive, so that the
  // burst costs this thread and the program one wake-up, not one per frame.
  static void Coalesce() {
    timespec pause{0, kCoalesceNs};
    nanosleep(&pause, nullptr);
  }

  uint32_t OthersLost() {
    const int64_t ownUnseen = static_cast<int64_t>(ownSent_.load(std::memory_order_relaxed)) - ownSeen_;
    const int64_t others = static_cast<int64_t>(kernelDrops_) - ownUnseen;
    if (others > static_cast<int64_t>(lost_)) lost_ = static_cast<uint32_t>(others);
    return lost_;
  }

  UniqueFd rx_, tx_;
  WakeUp wake_;
  const std::unique_ptr<BusTime> time_;  // null where it could not be shared
  const uint32_t ownAddress_;
  const uint16_t ownPort_;
  const bool dropsInMessages_;
  struct Slot {
    sockaddr_in from;
    iovec iov;
    alignas(cmsghdr) char control[sockets::kDropCountControl];
  };
  std::vector<uint8_t> buffers_;  // kBatch slots of kSlotBytes
  Slot slots_[kBatch] = {};
  mmsghdr messages_[kBatch] = {};
  std::atomic<uint64_t> ownSent_{0};
  // Receive thread only:
  uint64_t ownSeen_ = 0;
  uint32_t kernelDrops_ = 0;
  platform::MonotonicClock::time_point lastDropRead_{};
  uint32_t lost_ = 0;
  uint32_t lostReported_ = 0;
};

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
    if (!(i->ifa_flags & IFF_UP)) return ": interface " + name + " is down (ip link set " + name + " up)";
    // The loopback delivers to the host's own members without the flag.
    if (!(i->ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK))) {
      return ": interface " + name + " has no multicast (ip link set " + name + " multicast on)";
    }
    return "";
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

// Bound to interface:0 and connected to the group; its ephemeral port names our own
// frames, which ownPort receives.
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

// Bound to the group and the bus port, shared (SO_REUSEPORT) with the other nodes
// of this host, and joined to the group.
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

}  // namespace

OpenedBus OpenUdpBus(const std::string& groupAndPort, const UdpOptions& options) {
  UdpSetting setting;
  std::string error;
  if (!ParseSetting(groupAndPort, options, setting, error)) return OpenedBus::Failed(error, true);
  uint16_t ownPort = 0;
  UniqueFd tx = OpenSendSocket(setting, ownPort, error);
  if (!tx) return OpenedBus::Failed(error);
  UniqueFd rx = OpenReceiveSocket(setting, ownPort, error);
  if (!rx) return OpenedBus::Failed(error);
  WakeUp wake;
  if (!wake.Open(error)) return OpenedBus::Failed(error);
  // Those of buses that killed nodes left; the last node to leave removes its own.
  BusTime::RemoveUnused(SharedTimePrefix());
  std::string timeProblem;
  std::unique_ptr<BusTime> time = BusTime::OpenShared(SharedTimeName(setting), ownPort, timeProblem);
  if (!time) {
    platform::PrintErrorLine("CANSDK: udp:" + groupAndPort + ": paced alone: " + timeProblem);
  } else if (!timeProblem.empty()) {
    platform::PrintErrorLine("CANSDK: udp:" + groupAndPort + ": " + timeProblem);
  }
  OpenedBus opened;
  opened.bus =
      std::make_unique<UdpBus>(std::move(rx), std::move(tx), std::move(wake), std::move(time), setting, ownPort);
  return opened;
}

}  // namespace cansdk
