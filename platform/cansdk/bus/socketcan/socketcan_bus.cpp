// The controller on a Linux CAN interface: frames in and out of one raw CAN socket,
// and what the socket and the controller tell of frames lost.
#include "cansdk/bus/socketcan/socketcan_bus.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cansdk/bus/error_frames.h"
#include "cansdk/bus/socket_io.h"
#include "cansdk/bus/socketcan/can_netlink.h"
#include "cansdk/bus/socketcan/socketcan_frames.h"
#include "cansdk/bus/socketcan/socketcan_link.h"
#include "cansdk/bus/sockets.h"
#include "common/error_line.h"
#include "common/error_text.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

using Clock = platform::MonotonicClock;
using socketcan::LinkWatch;
using sockets::UniqueFd;
using sockets::WakeUp;

// A controller hands the frames of a burst over one frame time apart, as the wire
// carries them, so the gather spans a few frame times at 1 Mbit/s; short against any
// wait of the program. On an emulated controller it halves the guest's load, and with
// it the receive overruns.
constexpr std::chrono::nanoseconds kGather{200'000};
// About a second of a full 1 Mbit/s bus (a queued frame takes some 1 KiB of buffer).
constexpr int kReceiveBufferBytes = 16 << 20;
constexpr size_t kBatch = 64;
// Of a Receive's capacity, what is kept for facts after the frames: the controller's
// report and the loss report.
constexpr size_t kFactRoom = 2;

ifreq Request(const std::string& ifname) {
  ifreq request{};
  std::memcpy(request.ifr_name, ifname.data(), std::min(ifname.size(), sizeof request.ifr_name - 1));
  return request;
}

// Own frames are not handed on, while other sockets of this host still see them
// (loopback stays on), as nodes on one wire do.
class SocketCanBus final : public Bus {
 public:
  SocketCanBus(UniqueFd socket, WakeUp wake, std::string ifname, int ifindex, const netlink::CanLink& link)
      : socket_(std::move(socket)),
        wake_(std::move(wake)),
        link_(socket_.get(), wake_, std::move(ifname), ifindex, link) {
    for (size_t i = 0; i < kBatch; ++i) {
      slots_[i].iov = {&slots_[i].frame, sizeof slots_[i].frame};
      msghdr& h = messages_[i].msg_hdr;
      h.msg_iov = &slots_[i].iov;
      h.msg_iovlen = 1;
      h.msg_control = slots_[i].control;
    }
  }

  // No CAN frame carries its time: a controller takes a frame as its last bits pass.
  bool Send(const Frame& frame, int64_t endNs) override;
  size_t Receive(BusEvent* events, size_t capacity, int64_t timeoutNs) override;
  void Sleep(int64_t timeoutNs) override {
    sockets::WaitForBurst(-1, wake_, sockets::WaitOf(timeoutNs), std::chrono::nanoseconds::zero());
  }
  void Interrupt() override { wake_.Signal(); }
  bool SetBitRate(uint32_t bitRate, std::string& error) override {
    return !link_.BitTiming() || link_.SetBitRate(bitRate, error);  // vcan and its kind: paced in software
  }
  bool TimesFrames() const override { return link_.BitTiming(); }
  bool Up() const override { return link_.Up(); }

 private:
  struct Slot {
    canfd_frame frame;
    iovec iov;
    alignas(cmsghdr) char control[sockets::kDropCountControl];
  };

  void ReadFrames(EventBatch& out, uint32_t mark);
  void Classify(const Slot& slot, size_t size, int flags, EventBatch& out);
  void ReportLosses(EventBatch& out);
  uint32_t Unechoed() const;

  const UniqueFd socket_;
  WakeUp wake_;
  LinkWatch link_;
  // Counted before the kernel has the frame, so its echo never comes first.
  std::atomic<uint32_t> sent_{0};

  // Receive thread only:
  uint32_t socketDrops_ = 0;
  uint32_t lostReported_ = 0;
  uint32_t echoes_ = 0;
  // Sent while the link went down: dropped with the transmit queue, never echoed.
  uint32_t unechoedForgotten_ = 0;
  Slot slots_[kBatch] = {};
  mmsghdr messages_[kBatch] = {};
  size_t filled_ = kBatch;  // of messages_, by the last read
};

bool SocketCanBus::Send(const Frame& frame, int64_t) {
  // A controller does not send error frames on request.
  if (frame.error || frame.length > CAN_MAX_DLEN || !link_.Up()) return false;
  can_frame out{};
  out.can_id = frame.extended ? (frame.id & CAN_EFF_MASK) | CAN_EFF_FLAG : frame.id & CAN_SFF_MASK;
  if (frame.remote) out.can_id |= CAN_RTR_FLAG;
  out.len = frame.length;
  if (!frame.remote) std::memcpy(out.data, frame.data, frame.length);

  sockets::SendRetry retry(socket_.get());
  for (;;) {
    ++sent_;
    const ssize_t n = send(socket_.get(), &out, sizeof out, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof out)) return true;
    --sent_;  // a frame the kernel refused never comes back
    if (n < 0 && retry.Again()) continue;
    if (n < 0 && (errno == ENETDOWN || errno == ENODEV || errno == ENXIO)) link_.SendFoundLinkGone();
    return false;
  }
}

size_t SocketCanBus::Receive(BusEvent* events, size_t capacity, int64_t timeoutNs) {
  EventBatch out(events, capacity, kFactRoom);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + sockets::WaitOf(timeoutNs);
  if (link_.LookDue(start)) link_.LookAtLink(out, [this] { unechoedForgotten_ += Unechoed(); });
  if (out.size() == 0) {
    const uint32_t mark = link_.Mark();
    // While down the socket is not watched: a pending error would wake us for nothing.
    const int watched = link_.Up() ? socket_.get() : -1;
    switch (sockets::WaitForBurst(watched, wake_, std::min(deadline, link_.NextCheck()) - start, kGather)) {
      case sockets::Waited::kReadable:
        ReadFrames(out, mark);
        link_.ReadDropped();
        break;
      case sockets::Waited::kTimedOut:
        // A loss with no frame after it tells no message: ask the socket.
        sockets::ReadDropCount(socket_.get(), socketDrops_);
        break;
      case sockets::Waited::kWoken:
        break;
    }
  }
  ReportLosses(out);
  return out.size();
}

void SocketCanBus::ReadFrames(EventBatch& out, uint32_t mark) {
  const int got = sockets::ReadMessages(socket_.get(), messages_, std::min(out.FrameRoom(), kBatch), 0, filled_);
  if (got < 0) {
    link_.ReadFailed(errno, mark, out);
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

void SocketCanBus::Classify(const Slot& slot, size_t size, int flags, EventBatch& out) {
  const BusEvent event = ClassifySocketCanRead(&slot.frame, size, flags & MSG_TRUNC);
  out.Add(event);
  if (!event.frame.error) return;
  if (ReportsReceiveOverrun(event.frame)) link_.controller().NoteOverrunFrame();
  link_.LookSoon();
}

// Own frames sent and not seen again: in flight, or dropped by the kernel.
uint32_t SocketCanBus::Unechoed() const {
  const auto outstanding = static_cast<int32_t>(sent_ - echoes_ - unechoedForgotten_);
  return outstanding > 0 ? static_cast<uint32_t>(outstanding) : 0;
}

// Lost frames: those the socket could not queue (SO_RXQ_OVFL, exact), those the kernel
// dropped before any socket (rx_dropped) and those the controller could not keep. The
// controller counts an overrun once however many frames it cost, and the kernel counts
// our own dropped echoes with the frames of others; both are taken into account here
// (doc/developing.md, "The VM and SocketCAN"). rx_dropped is read after every batch
// so that a program that reads Drop on a stop frame finds every drop before it.
void SocketCanBus::ReportLosses(EventBatch& out) {
  // Every own frame the kernel dropped is in the counts, so `own` exceeds them only
  // for a moment (a frame in flight counts too): the total falls short until its echo
  // comes. An overrun's error frame that was dropped is taken off the drops, as the
  // overrun counts already; where a controller sends none, the total falls short.
  const ControllerReports& controller = link_.controller();
  const uint32_t below = socketDrops_ + controller.Lost(), own = Unechoed();
  const uint32_t drops = socketDrops_ + controller.Dropped();
  const uint32_t notLost = own + std::min(controller.UnseenOverrunFrames(), drops > own ? drops - own : 0);
  out.ReportLost(below > notLost ? below - notLost : 0, lostReported_);
}

}  // namespace

// Every error class is asked for, and FD frames are let in only so that they are
// reported instead of vanishing unseen.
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
    return OpenedBus::Failed("cannot read the link of " + ifname + ": " + platform::ErrorText(failure));
  }

  const can_err_mask_t everyError = CAN_ERR_MASK;
  if (!SetOption(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, everyError) || !SetOption(fd, SOL_SOCKET, SO_RXQ_OVFL, 1) ||
      !SetOption(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, 1)) {
    return OpenedBus::Failed(sockets::ErrnoText("options of the CAN socket"));
  }
  SetOption(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1);  // refused where the kernel knows no FD
  sockets::SetReceiveBuffer(fd, kReceiveBufferBytes);
  if (!socketcan::Bind(fd, ifindex)) {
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
