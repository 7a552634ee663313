// The controller on a Linux CAN interface.
//
// One raw CAN socket bound to the interface. Own frames are not received
// (CAN_RAW_RECV_OWN_MSGS stays off) while other sockets of this host still see them
// (loopback stays on), as nodes on one wire do. Every error class is asked for, and FD
// frames are let in only so that they are reported instead of vanishing unseen.
//
// Down and gone: the kernel reports ENETDOWN (down) or ENODEV (unregistered: the
// socket loses its binding) once, to whichever call on the socket comes first, a send
// included. So a send that meets it asks the receive side to look, and the receive side
// also looks at IFF_UP every few seconds. While down, Receive waits on the wake
// descriptor only and looks twice a second whether the interface is back, binding
// again when it came back as a new interface.
#include "platform/cansdk/bus/socketcan_bus.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef MORVEK_HAVE_LIBSOCKETCAN
#include <libsocketcan.h>
#endif

namespace cansdk {

namespace {

using std::chrono::milliseconds;

// A send that finds the queues full keeps trying this long, then fails.
constexpr milliseconds kSendTimeout{1000};
// A full device queue leaves the socket writable, so poll(POLLOUT) returns at once;
// the retry then backs off from one frame time up to a few.
constexpr long kFirstBackoffNs = 50'000;
constexpr long kMaxBackoffNs = 1'000'000;
constexpr milliseconds kIdleCheck{2000};
constexpr milliseconds kDownCheck{500};
// About a second of a full 1 Mbit/s bus (a queued frame takes some 1 KiB of buffer).
constexpr int kReceiveBufferBytes = 16 << 20;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

template <class T>
bool SetOption(int fd, int level, int name, T value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

ifreq Request(const std::string& ifname) {
  ifreq request{};
  std::memcpy(request.ifr_name, ifname.data(), std::min(ifname.size(), sizeof request.ifr_name - 1));
  return request;
}

int WaitMs(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
}

// The link kind netlink reports: "can" for a controller of the CAN device layer (a
// real one, with bit timing), "vcan", "vxcan", ...; empty when it cannot be read.
std::string LinkKind(int ifindex) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return {};
  struct {
    nlmsghdr header;
    ifinfomsg link;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = ifindex;
  alignas(nlmsghdr) char answer[16384];
  ssize_t n = -1;
  if (send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    n = recv(fd, answer, sizeof answer, 0);
  }
  close(fd);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (n <= 0 || !NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != RTM_NEWLINK) return {};
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  int left = static_cast<int>(IFLA_PAYLOAD(header));
  for (const rtattr* a = IFLA_RTA(link); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type != IFLA_LINKINFO) continue;
    int innerLeft = static_cast<int>(RTA_PAYLOAD(a));
    for (const rtattr* b = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(b, innerLeft);
         b = RTA_NEXT(b, innerLeft)) {
      if (b->rta_type == IFLA_INFO_KIND) {
        const auto* kind = static_cast<const char*>(RTA_DATA(b));
        return std::string(kind, strnlen(kind, RTA_PAYLOAD(b)));
      }
    }
  }
  return {};
}

}  // namespace

SocketCanBus::SocketCanBus(Fd socket, Fd wake, std::string ifname, int ifindex, bool up, bool bitTiming)
    : socket_(std::move(socket)),
      wake_(std::move(wake)),
      ifname_(std::move(ifname)),
      bitTiming_(bitTiming),
      down_(false),
      state_(CAN_STATE_ERROR_ACTIVE),
      ifindex_(ifindex),
      // An interface that is down when opened is reported so by the first Receive.
      nextCheck_(up ? Clock::now() + kIdleCheck : Clock::now()) {}

std::unique_ptr<SocketCanBus> SocketCanBus::Open(const std::string& ifname, std::string& error) {
  if (ifname.empty() || ifname.size() >= IFNAMSIZ || ifname.find('/') != std::string::npos) {
    error = "\"" + ifname + "\" is no interface name";
    return nullptr;
  }
  Fd socket(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
  if (socket.get() < 0) {
    error = errno == EAFNOSUPPORT ? "this kernel has no SocketCAN (modprobe can-raw)" : Errno("socket(PF_CAN)");
    return nullptr;
  }
  const int fd = socket.get();
  ifreq request = Request(ifname);
  if (ioctl(fd, SIOCGIFINDEX, &request) != 0) {
    error = "no interface " + ifname;
    return nullptr;
  }
  const int ifindex = request.ifr_ifindex;
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_CAN) {
    error = ifname + " is no CAN interface";
    return nullptr;
  }
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);

  const can_err_mask_t everyError = CAN_ERR_MASK;
  if (!SetOption(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, everyError) || !SetOption(fd, SOL_SOCKET, SO_RXQ_OVFL, 1)) {
    error = Errno("options of the CAN socket");
    return nullptr;
  }
  SetOption(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1);  // refused where the kernel knows no FD
  if (!SetOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBufferBytes)) {
    SetOption(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);  // capped by rmem_max
  }
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = Errno("bind to " + ifname);
    return nullptr;
  }
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    error = Errno("eventfd");
    return nullptr;
  }

  // Bit timing itself is reported only once a rate is set, so the kind is the test.
  const bool bitTiming = LinkKind(ifindex) == "can";
  return std::unique_ptr<SocketCanBus>(
      new SocketCanBus(std::move(socket), std::move(wake), ifname, ifindex, up, bitTiming));
}

std::unique_ptr<Bus> OpenSocketCanBus(const std::string& ifname, std::string& error) {
  return SocketCanBus::Open(ifname, error);
}

bool SocketCanBus::Send(const Frame& frame) {
  // A controller does not send error frames on request.
  if (frame.error || frame.length > CAN_MAX_DLEN || down_) return false;
  can_frame out{};
  out.can_id = frame.extended ? (frame.id & CAN_EFF_MASK) | CAN_EFF_FLAG : frame.id & CAN_SFF_MASK;
  if (frame.remote) out.can_id |= CAN_RTR_FLAG;
  out.len = frame.length;
  if (!frame.remote) std::memcpy(out.data, frame.data, frame.length);

  const Clock::time_point deadline = Clock::now() + kSendTimeout;
  long backoffNs = kFirstBackoffNs;
  for (;;) {
    const ssize_t n = send(socket_.get(), &out, sizeof out, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof out)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      const Clock::time_point before = Clock::now();
      if (before >= deadline) return false;
      pollfd p{socket_.get(), POLLOUT, 0};
      poll(&p, 1, WaitMs(deadline - before));
      if (Clock::now() - before < std::chrono::microseconds(backoffNs / 1000)) {
        const timespec pause{0, backoffNs};
        nanosleep(&pause, nullptr);
        backoffNs = std::min(backoffNs * 2, kMaxBackoffNs);
      }
      continue;
    }
    if (n < 0 && (errno == ENETDOWN || errno == ENODEV || errno == ENXIO)) {
      // This call may have taken the socket's error, which the receive side then never
      // sees: ask it to look.
      checkNow_ = true;
      const uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    }
    return false;
  }
}

BusEvent SocketCanBus::Receive(int timeoutMs) {
  BusEvent event;
  const Clock::time_point deadline = Clock::now() + milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (down_) {
      if (now >= nextCheck_) {
        nextCheck_ = now + kDownCheck;
        if (ComeBack()) {
          event.kind = BusEvent::Kind::kUp;
          ReadCounters(event);
          break;
        }
      }
    } else if (checkNow_.exchange(false) || now >= nextCheck_) {
      nextCheck_ = now + kIdleCheck;
      if (!reconfiguring_ && !InterfaceUp()) {
        GoDown();
        event.kind = BusEvent::Kind::kDown;
        break;
      }
      ReadCounters(event);
      ReadKernelDrops();
    }

    pollfd p[2] = {{wake_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // While down the socket is not watched: a pending error would wake us for nothing.
    const int ready = poll(p, down_ ? 1 : 2, WaitMs(std::min(deadline, nextCheck_) - now));
    if (ready < 0 && errno != EINTR) break;  // not expected; taken as a time-out
    if (ready > 0 && (p[0].revents & POLLIN)) {
      uint64_t count;
      (void)!read(wake_.get(), &count, sizeof count);
      if (interrupted_.exchange(false)) break;
      continue;
    }
    if (ready > 0 && !down_ && (p[1].revents & (POLLIN | POLLERR)) && ReadOne(event)) break;
    if (Clock::now() >= deadline) {
      if (event.kind == BusEvent::Kind::kNone) ReadKernelDrops();
      break;
    }
  }
  event.lostTotal = kernelDrops_;
  return event;
}

size_t SocketCanBus::ReceiveMany(BusEvent* events, size_t capacity, int timeoutMs) {
  events[0] = Receive(timeoutMs);
  size_t taken = 1;
  // The rest of a burst in one go, so that the program is signalled once for it.
  while (taken < capacity && events[taken - 1].kind == BusEvent::Kind::kFrame && !down_) {
    events[taken] = BusEvent{};
    if (!ReadOne(events[taken])) break;
    events[taken].lostTotal = kernelDrops_;
    ++taken;
  }
  return taken;
}

void SocketCanBus::Interrupt() {
  interrupted_ = true;
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
}

bool SocketCanBus::ReadOne(BusEvent& event) {
  canfd_frame frame;
  iovec iov{&frame, sizeof frame};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket_.get(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ENETDOWN || errno == ENODEV) {
      if (errno == ENODEV) goneAway_ = true;
      if (reconfiguring_) return false;
      GoDown();
      event.kind = BusEvent::Kind::kDown;
      return true;
    }
    return false;  // EAGAIN, or an error the call has now cleared
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&kernelDrops_, CMSG_DATA(c), sizeof kernelDrops_);
    }
  }
  if (message.msg_flags & MSG_TRUNC) {
    event.kind = BusEvent::Kind::kBadFrame;
    return true;
  }
  Classify(&frame, static_cast<size_t>(n), event);
  return true;
}

void SocketCanBus::Classify(const void* bytes, size_t size, BusEvent& event) {
  if (size != CAN_MTU) {  // an FD frame (CANFD_MTU), or anything else no classic frame
    event.kind = BusEvent::Kind::kBadFrame;
    return;
  }
  can_frame in;
  std::memcpy(&in, bytes, sizeof in);
  Frame& frame = event.frame;
  frame.length = std::min<uint8_t>(in.len, CAN_MAX_DLEN);
  event.kind = BusEvent::Kind::kFrame;
  if (in.can_id & CAN_ERR_FLAG) {
    frame.error = true;
    frame.id = in.can_id & CAN_ERR_MASK;
    std::memcpy(frame.data, in.data, frame.length);
    NoteErrorFrame(frame, event);
    return;
  }
  frame.extended = in.can_id & CAN_EFF_FLAG;
  frame.remote = in.can_id & CAN_RTR_FLAG;
  frame.id = in.can_id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  if (!frame.remote) std::memcpy(frame.data, in.data, frame.length);
}

void SocketCanBus::NoteErrorFrame(const Frame& frame, BusEvent& event) {
  const uint32_t errorClass = frame.id;
  const uint8_t controller = frame.data[1];
  if (errorClass & CAN_ERR_BUSOFF) {
    state_ = CAN_STATE_BUS_OFF;
  } else if (errorClass & CAN_ERR_CRTL) {
    if (controller & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) {
      state_ = CAN_STATE_ERROR_PASSIVE;
    } else if (controller & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) {
      state_ = CAN_STATE_ERROR_WARNING;
    } else if (controller & CAN_ERR_CRTL_ACTIVE) {
      state_ = CAN_STATE_ERROR_ACTIVE;
    }
  }
  if (errorClass & CAN_ERR_RESTARTED) state_ = CAN_STATE_ERROR_ACTIVE;
  event.hasState = true;
  event.state = static_cast<uint8_t>(state_.load(std::memory_order_relaxed));
#ifdef CAN_ERR_CNT
  if (errorClass & CAN_ERR_CNT) {
    event.hasCounters = true;
    event.txErrors = frame.data[6];
    event.rxErrors = frame.data[7];
  }
#endif
  ReadCounters(event);
}

bool SocketCanBus::InterfaceUp() {
  ifreq request = Request(ifname_);
  if (ioctl(socket_.get(), SIOCGIFFLAGS, &request) != 0 || !(request.ifr_flags & IFF_UP)) return false;
  // Removed and made again between two looks: the same name, but our binding is gone.
  if (ioctl(socket_.get(), SIOCGIFINDEX, &request) != 0) return false;
  if (request.ifr_ifindex != ifindex_) {
    goneAway_ = true;
    return false;
  }
  return true;
}

bool SocketCanBus::ComeBack() {
  ifreq request = Request(ifname_);
  if (ioctl(socket_.get(), SIOCGIFFLAGS, &request) != 0 || !(request.ifr_flags & IFF_UP)) return false;
  if (ioctl(socket_.get(), SIOCGIFINDEX, &request) != 0) return false;
  if (goneAway_ || request.ifr_ifindex != ifindex_) {
    // Unregistering took the socket's filters too: receive everything again.
    const can_filter all{0, 0};
    setsockopt(socket_.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    ifindex_ = request.ifr_ifindex;
    goneAway_ = false;
  }
  // What the kernel noted while we were down is old news.
  int stale;
  socklen_t size = sizeof stale;
  getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &stale, &size);
  state_ = CAN_STATE_ERROR_ACTIVE;
  down_ = false;
  nextCheck_ = Clock::now() + kIdleCheck;
  return true;
}

void SocketCanBus::GoDown() {
  down_ = true;
  state_ = CAN_STATE_STOPPED;
  nextCheck_ = Clock::now() + kDownCheck;
}

void SocketCanBus::ReadCounters(BusEvent& event) {
#ifdef MORVEK_HAVE_LIBSOCKETCAN
  if (!bitTiming_) return;
  can_berr_counter counters{};
  // Not every driver keeps counters, and libsocketcan says so on stderr: ask once.
  if (berrReadable_ && can_get_berr_counter(ifname_.c_str(), &counters) == 0) {
    event.hasCounters = true;
    event.txErrors = counters.txerr;
    event.rxErrors = counters.rxerr;
  } else {
    berrReadable_ = false;
  }
  int state;
  if (can_get_state(ifname_.c_str(), &state) == 0 && state >= CAN_STATE_ERROR_ACTIVE && state <= CAN_STATE_BUS_OFF) {
    state_ = static_cast<uint32_t>(state);
  }
#else
  (void)event;
#endif
}

void SocketCanBus::ReadKernelDrops() {
  // SO_RXQ_OVFL comes only with a frame; when none follows a loss, ask the socket.
  uint32_t info[SK_MEMINFO_VARS];
  socklen_t size = sizeof info;
  if (getsockopt(socket_.get(), SOL_SOCKET, SO_MEMINFO, info, &size) == 0 && size > SK_MEMINFO_DROPS * 4) {
    kernelDrops_ = info[SK_MEMINFO_DROPS];
  }
}

bool SocketCanBus::SetBitRate(uint32_t bitRate) {
#ifdef MORVEK_HAVE_LIBSOCKETCAN
  if (!bitTiming_) return false;
  const char* name = ifname_.c_str();
  can_bittiming timing{};
  if (can_get_bittiming(name, &timing) == 0 && timing.bitrate == bitRate) return true;
  // The rate can only be set while the interface is down; the receive side must not
  // take that for the interface going away.
  reconfiguring_ = true;
  ifreq request = Request(ifname_);
  const bool wasUp = ioctl(socket_.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
  const bool stopped = !wasUp || can_do_stop(name) == 0;
  const bool set = stopped && can_set_bitrate(name, bitRate) == 0;
  if (stopped && (wasUp || set)) can_do_start(name);
  int stale;
  socklen_t size = sizeof stale;
  getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &stale, &size);
  reconfiguring_ = false;
  return set;
#else
  (void)bitRate;
  return false;
#endif
}

}  // namespace cansdk
