// The controller on a Linux CAN interface: frames in and out of one raw CAN socket.
//
// Own frames are not handed on, while other sockets of this host still see them
// (loopback stays on), as nodes on one wire do. Every error class is asked for, and FD
// frames are let in only so that they are reported instead of vanishing unseen.
//
// The link (can_netlink.h) is looked at every few seconds, soon after an error frame,
// and when a call on the socket says the interface went down (ENETDOWN) or away
// (ENODEV). The kernel says that once, to whichever call comes first, a send
// included, so a send that meets it asks the receive side to look. While down,
// Receive waits on the wake-up only and looks twice a second whether the interface is
// back, binding again when it came back as a new interface.
//
// Lost frames: those the socket could not queue (SO_RXQ_OVFL, exact), those the kernel
// dropped before any socket (rx_dropped) and those the controller could not keep. The
// controller reports an overrun as an error frame and in its statistics, once per
// overrun however many frames it cost, so the larger of the two is the number known
// lost there: it can only fall short of the truth. The kernel drops a node's own
// frames too, as they come back from the controller (the echo), and counts them where
// it counts the frames of others; so the socket takes its own echoes
// (CAN_RAW_RECV_OWN_MSGS) only to count them, and a frame sent and never seen again
// is the node's own drop, not a loss. rx_dropped is read after every batch of frames
// (one small file read), so the count is current when the frames are handed on: a
// program that reads Drop on a stop frame finds every drop of the frames before it.
#include "cansdk/bus/socketcan_bus.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "cansdk/bus/can_netlink.h"
#include "cansdk/bus/controller_reports.h"
#include "cansdk/bus/socketcan_frames.h"
#include "cansdk/bus/sockets.h"
#include "common/error_line.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

using Clock = platform::MonotonicClock;
using sockets::UniqueFd;
using sockets::WakeUp;
using std::chrono::milliseconds;

// A send that finds the queues full keeps trying this long, then fails.
constexpr milliseconds kSendTimeout{1000};
// A full device queue leaves the socket writable, so poll(POLLOUT) returns at once;
// the retry then backs off from one frame time up to a few.
constexpr long kFirstBackoffNs = 50'000;
constexpr long kMaxBackoffNs = 1'000'000;
constexpr milliseconds kIdleCheck{2000};
constexpr milliseconds kDownCheck{500};
// After an error frame the controller's own view follows, at most this often.
constexpr milliseconds kSoonCheck{20};
// How long a woken receiver lets a burst gather: a few frame times at 1 Mbit/s, short
// against any wait of the program.
constexpr long kGatherNs = 200'000;
// About a second of a full 1 Mbit/s bus (a queued frame takes some 1 KiB of buffer).
constexpr int kReceiveBufferBytes = 16 << 20;
constexpr size_t kBatch = 64;
// Of a Receive's capacity, what is kept for facts after the frames.
constexpr size_t kFactRoom = 2;

int WaitMs(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
}

ifreq Request(const std::string& ifname) {
  ifreq request{};
  std::memcpy(request.ifr_name, ifname.data(), std::min(ifname.size(), sizeof request.ifr_name - 1));
  return request;
}

// The interface's rx_dropped in sysfs, kept open: none where sysfs is not mounted.
UniqueFd OpenDroppedFile(const std::string& ifname) {
  const std::string path = "/sys/class/net/" + ifname + "/statistics/rx_dropped";
  return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool Bind(int fd, int ifindex) {
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = ifindex;
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// What the kernel noted on the socket while the link changed is old news.
void ClearSocketError(int fd) {
  int stale;
  socklen_t size = sizeof stale;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &stale, &size);
}

// Woken by the first frame of a burst: let the rest of it arrive, so that the burst
// costs the receive thread and the program one wake-up, not one per frame. On an
// emulated controller that halves the guest's load, and with it the receive overruns.
void LetBurstGather() {
  const timespec pause{0, kGatherNs};
  nanosleep(&pause, nullptr);
}

// Events a Receive hands back, appended in order.
class Events {
 public:
  Events(BusEvent* events, size_t capacity) : events_(events), capacity_(capacity) {}
  size_t size() const { return size_; }
  bool Full() const { return size_ == capacity_; }
  // Room for frames, keeping some for the facts that follow them.
  size_t FrameRoom() const {
    const size_t left = capacity_ - size_;
    return left > kFactRoom ? left - kFactRoom : std::min<size_t>(left, 1);
  }
  BusEvent& Add(BusEvent::Kind kind) {
    BusEvent& event = events_[size_++];
    event = BusEvent{};
    event.kind = kind;
    return event;
  }

 private:
  BusEvent* events_;
  size_t capacity_;
  size_t size_ = 0;
};

class SocketCanBus final : public Bus {
 public:
  SocketCanBus(UniqueFd socket, WakeUp wake, std::string ifname, int ifindex, const netlink::CanLink& link)
      : socket_(std::move(socket)),
        wake_(std::move(wake)),
        ifname_(std::move(ifname)),
        bitTiming_(link.kind == "can"),
        down_(!link.up),
        ifindex_(ifindex),
        nextCheck_(Clock::now()),
        controller_(link),
        droppedFile_(OpenDroppedFile(ifname_)) {
    for (size_t i = 0; i < kBatch; ++i) {
      slots_[i].iov = {&slots_[i].frame, sizeof slots_[i].frame};
      msghdr& h = messages_[i].msg_hdr;
      h.msg_iov = &slots_[i].iov;
      h.msg_iovlen = 1;
      h.msg_control = slots_[i].control;
    }
  }

  bool Send(const Frame& frame) override;
  size_t Receive(BusEvent* events, size_t capacity, int timeoutMs) override;
  void Interrupt() override { wake_.Signal(); }
  bool SetBitRate(uint32_t bitRate, std::string& error) override;
  bool TimesFrames() const override { return bitTiming_; }
  bool Up() const override { return !down_; }

 private:
  struct Slot {
    canfd_frame frame;
    iovec iov;
    alignas(cmsghdr) char control[sockets::kDropCountControl];
  };
  // Marks the time SetBitRate runs: odd while it runs, one more each time it ends.
  class Reconfiguring {
   public:
    explicit Reconfiguring(std::atomic<uint32_t>& epoch) : epoch_(epoch) { ++epoch_; }
    ~Reconfiguring() { ++epoch_; }

   private:
    std::atomic<uint32_t>& epoch_;
  };

  void ReadFrames(Events& out, uint32_t epoch);
  void Classify(const Slot& slot, size_t size, int flags, Events& out);
  void LookAtLink(Events& out);
  bool ComeBack(int ifindex);
  void GoDown(Events& out);
  void ReportLosses(Events& out);
  uint32_t Unechoed() const;
  void ReadDropped();

  const UniqueFd socket_;
  WakeUp wake_;
  const std::string ifname_;
  const bool bitTiming_;
  std::atomic<bool> down_;
  std::atomic<bool> checkNow_{false};  // a send saw the interface go
  std::atomic<uint32_t> reconfigurations_{0};
  // Counted before the kernel has the frame, so its echo never comes first.
  std::atomic<uint32_t> sent_{0};

  std::mutex linkMutex_;  // the link's state between the receive side and SetBitRate
  int ifindex_;
  bool goneAway_ = false;  // unregistered: the socket lost its binding

  // Receive thread only:
  Clock::time_point nextCheck_;
  ControllerReports controller_;
  UniqueFd droppedFile_;
  uint32_t socketDrops_ = 0;
  uint32_t lostReported_ = 0;
  uint32_t echoes_ = 0;
  // Sent while the link went down: dropped with the transmit queue, never echoed.
  uint32_t unechoedForgotten_ = 0;
  Slot slots_[kBatch] = {};
  mmsghdr messages_[kBatch] = {};
};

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
    ++sent_;
    const ssize_t n = send(socket_.get(), &out, sizeof out, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof out)) return true;
    --sent_;  // a frame the kernel refused never comes back
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      const Clock::time_point before = Clock::now();
      if (before >= deadline) return false;
      pollfd p{socket_.get(), POLLOUT, 0};
      poll(&p, 1, WaitMs(deadline - before));
      if (Clock::now() - before < std::chrono::nanoseconds(backoffNs)) {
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
      wake_.Signal();
    }
    return false;
  }
}

size_t SocketCanBus::Receive(BusEvent* events, size_t capacity, int timeoutMs) {
  Events out(events, capacity);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + milliseconds(std::max(timeoutMs, 0));
  if (checkNow_.exchange(false) || start >= nextCheck_) LookAtLink(out);
  if (out.size() == 0) {
    const uint32_t epoch = reconfigurations_;
    const bool watchSocket = !down_;
    pollfd p[2] = {{wake_.fd(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // While down the socket is not watched: a pending error would wake us for nothing.
    const int ready = poll(p, watchSocket ? 2 : 1, WaitMs(std::min(deadline, nextCheck_) - start));
    if (ready > 0 && (p[0].revents & POLLIN)) {
      wake_.Drain();
    } else if (ready > 0 && watchSocket) {
      LetBurstGather();
      ReadFrames(out, epoch);
      ReadDropped();
    } else if (ready == 0) {
      // A loss with no frame after it tells no message: ask the socket.
      sockets::ReadDropCount(socket_.get(), socketDrops_);
    }
  }
  ReportLosses(out);
  return out.size();
}

void SocketCanBus::ReadFrames(Events& out, uint32_t epoch) {
  const size_t room = std::min(out.FrameRoom(), kBatch);
  for (size_t i = 0; i < room; ++i) {
    messages_[i].msg_hdr.msg_controllen = sizeof slots_[i].control;
    messages_[i].msg_hdr.msg_flags = 0;
  }
  int got;
  do {
    got = recvmmsg(socket_.get(), messages_, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == ENODEV) {
      std::lock_guard lock(linkMutex_);
      goneAway_ = true;
    }
    // SetBitRate takes the link down on purpose, and says so itself.
    const bool ours = (epoch & 1) != 0 || reconfigurations_ != epoch;
    if ((errno == ENETDOWN && !ours) || errno == ENODEV) {
      std::lock_guard lock(linkMutex_);
      GoDown(out);
    }
    return;  // EAGAIN, or an error the call has now cleared
  }
  for (int i = 0; i < got; ++i) {
    sockets::TakeDropCount(messages_[i].msg_hdr, socketDrops_);
    if (messages_[i].msg_hdr.msg_flags & MSG_CONFIRM) {  // this socket's own frame
      // None outstanding: the echo of a frame given up for lost when the link went.
      if (Unechoed() == 0 && unechoedForgotten_ > 0) {
        --unechoedForgotten_;
      } else {
        ++echoes_;
      }
      continue;
    }
    Classify(slots_[i], messages_[i].msg_len, messages_[i].msg_hdr.msg_flags, out);
  }
}

void SocketCanBus::Classify(const Slot& slot, size_t size, int flags, Events& out) {
  const BusEvent event = ClassifySocketCanRead(&slot.frame, size, flags & MSG_TRUNC);
  out.Add(event.kind) = event;
  if (!event.frame.error) return;
  if ((event.frame.id & CAN_ERR_CRTL) && (event.frame.data[1] & CAN_ERR_CRTL_RX_OVERFLOW)) {
    controller_.NoteOverrunFrame();
  }
  // What the controller itself says of it follows soon.
  nextCheck_ = std::min(nextCheck_, Clock::now() + kSoonCheck);
}

void SocketCanBus::LookAtLink(Events& out) {
  std::lock_guard lock(linkMutex_);
  const Clock::time_point now = Clock::now();
  const int index = static_cast<int>(if_nametoindex(ifname_.c_str()));
  netlink::CanLink link;
  const bool readable = index != 0 && netlink::ReadLink(index, link) == 0;
  if (down_) {
    nextCheck_ = now + kDownCheck;
    if (!readable || !link.up || !ComeBack(index)) return;
    out.Add(BusEvent::Kind::kLinkUp);
    controller_.Forget();
  } else if (!readable || !link.up || index != ifindex_) {
    // Removed and made again between two looks: the same name, but our binding is gone.
    if (index != ifindex_) goneAway_ = true;
    GoDown(out);
    return;
  }
  nextCheck_ = now + kIdleCheck;
  BusEvent report;
  if (!out.Full() && controller_.Take(link, report)) out.Add(BusEvent::Kind::kController) = report;
}

bool SocketCanBus::ComeBack(int ifindex) {
  if (goneAway_ || ifindex != ifindex_) {
    // Unregistering took the socket's filters too: receive everything again.
    const can_filter all{0, 0};
    setsockopt(socket_.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all);
    if (!Bind(socket_.get(), ifindex)) return false;
    ifindex_ = ifindex;
    goneAway_ = false;
    controller_.NewInterface();
    droppedFile_ = OpenDroppedFile(ifname_);
  }
  ClearSocketError(socket_.get());
  unechoedForgotten_ += Unechoed();
  down_ = false;
  return true;
}

void SocketCanBus::GoDown(Events& out) {
  if (down_) return;
  down_ = true;
  nextCheck_ = Clock::now() + kDownCheck;
  out.Add(BusEvent::Kind::kLinkDown);
}

void SocketCanBus::ReadDropped() {
  if (!droppedFile_) return;
  char text[24];
  const ssize_t n = pread(droppedFile_.get(), text, sizeof text, 0);
  uint64_t dropped = 0;
  if (n > 0 && std::from_chars(text, text + n, dropped).ec == std::errc()) controller_.TakeDropped(dropped);
}

// Own frames sent and not seen again: in flight, or dropped by the kernel.
uint32_t SocketCanBus::Unechoed() const {
  const auto outstanding = static_cast<int32_t>(sent_ - echoes_ - unechoedForgotten_);
  return outstanding > 0 ? static_cast<uint32_t>(outstanding) : 0;
}

void SocketCanBus::ReportLosses(Events& out) {
  // Every own frame the kernel dropped is in the counts, so `own` exceeds them only
  // for a moment (a frame in flight counts too): the total falls short until its echo
  // comes. An overrun's error frame that was dropped is taken off the drops, as the
  // overrun counts already; where a controller sends none, the total falls short.
  const uint32_t below = socketDrops_ + controller_.Lost(), own = Unechoed();
  const uint32_t drops = socketDrops_ + controller_.Dropped();
  const uint32_t notLost = own + std::min(controller_.UnseenOverrunFrames(), drops > own ? drops - own : 0);
  const uint32_t total = below > notLost ? below - notLost : 0;
  if (total <= lostReported_ || out.Full()) return;
  out.Add(BusEvent::Kind::kLost).lostTotal = total;
  lostReported_ = total;
}

bool SocketCanBus::SetBitRate(uint32_t bitRate, std::string& error) {
  if (!bitTiming_) return true;  // vcan and its kind: no bit timing, paced in software
  std::lock_guard lock(linkMutex_);
  const Reconfiguring reconfiguring(reconfigurations_);
  if (!netlink::ConfigureBitRate(ifindex_, ifname_, bitRate, error)) return false;
  ClearSocketError(socket_.get());
  down_ = false;
  wake_.Signal();  // a receive side that waited for the link looks at the socket again
  return true;
}

}  // namespace

OpenedBus OpenSocketCanBus(const std::string& ifname) {
  using sockets::SetOption;
  if (ifname.empty() || ifname.size() >= IFNAMSIZ || ifname.find('/') != std::string::npos) {
    return OpenedBus::Failed("\"" + platform::ShownValue(ifname) + "\" is no interface name", true);
  }
  UniqueFd socket(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
  if (!socket) {
    return OpenedBus::Failed(errno == EAFNOSUPPORT ? "this kernel has no SocketCAN (modprobe can-raw)"
                                                   : sockets::ErrnoText("socket(PF_CAN)"));
  }
  const int fd = socket.get();
  ifreq request = Request(ifname);
  if (ioctl(fd, SIOCGIFINDEX, &request) != 0) {
    return OpenedBus::Failed("no interface " + ifname);
  }
  const int ifindex = request.ifr_ifindex;
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_CAN) {
    return OpenedBus::Failed(ifname + " is no CAN interface");
  }
  netlink::CanLink link;
  if (const int failure = netlink::ReadLink(ifindex, link); failure != 0) {
    return OpenedBus::Failed("cannot read the link of " + ifname + ": " + std::strerror(failure));
  }

  const can_err_mask_t everyError = CAN_ERR_MASK;
  if (!SetOption(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, everyError) || !SetOption(fd, SOL_SOCKET, SO_RXQ_OVFL, 1) ||
      !SetOption(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, 1)) {
    return OpenedBus::Failed(sockets::ErrnoText("options of the CAN socket"));
  }
  SetOption(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1);  // refused where the kernel knows no FD
  sockets::SetReceiveBuffer(fd, kReceiveBufferBytes);
  if (!Bind(fd, ifindex)) {
    return OpenedBus::Failed(sockets::ErrnoText("bind to " + ifname));
  }
  WakeUp wake;
  std::string error;
  if (!wake.Open(error)) return OpenedBus::Failed(error);
  OpenedBus opened;
  opened.bus = std::make_unique<SocketCanBus>(std::move(socket), std::move(wake), ifname, ifindex, link);
  return opened;
}

}  // namespace cansdk
