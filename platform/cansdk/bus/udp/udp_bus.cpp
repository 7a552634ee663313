// The virtual bus on UDP multicast: sending and batch reading of frames with their
// times, the ledger that tells the frames of others lost from our own, and the bus's
// shared time.
#include "cansdk/bus/udp/udp_bus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "cansdk/bus/socket_io.h"
#include "cansdk/bus/sockets.h"
#include "cansdk/bus/udp/udp_receivers.h"
#include "cansdk/bus/udp/udp_settings.h"
#include "cansdk/bus/udp/udp_sockets.h"
#include "cansdk/bus/udp/udp_time.h"
#include "cansdk/bus/udp/udp_wire.h"
#include "cansdk/pacing/bus_time.h"
#include "common/error_line.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

using sockets::UniqueFd;
using sockets::WakeUp;
using udp::UdpSetting;

// Datagrams read at once, and the room for each: python-can reads 4096 bytes, so a
// longer datagram is no frame any node could take (MSG_TRUNC marks it).
constexpr size_t kBatch = 128;
constexpr size_t kSlotBytes = 4096;
// While a stream comes (the last wait brought more than one datagram), the first of its
// next part is let wait for the rest: a paced sender lets its transmit queue go at
// once, so the gather is shorter than on a wire, longer than that queue takes to go
// out, short against any wait of the program. A lone frame is read at once.
constexpr std::chrono::nanoseconds kGather{100'000};
// A stream that is still coming when a batch was read: gathered for this long while
// the batch is smaller than this, far less than the socket holds. The receive thread
// reads again as soon as it handed the last part on, before the program took it: the
// gather is what lets the program take it (200 us took twice the wake-ups).
constexpr std::chrono::nanoseconds kStreamGather{300'000};
constexpr size_t kStreamBatch = 32;
// Of a Receive's capacity, the place kept for the loss report.
constexpr size_t kFactRoom = 1;
// How long a read that fails unexpectedly pauses, so that it never turns into a spin.
constexpr std::chrono::milliseconds kReadErrorPause{10};
// How often a busy receiver asks the socket for its drop count where messages lack it.
constexpr std::chrono::milliseconds kDropReadEvery{5};

// Whether received messages bring the socket's drop count (SO_RXQ_OVFL is on).
bool DropsInMessages(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, &size) == 0 && on != 0;
}

// Other nodes' frames the kernel dropped: its per-socket count less our own frames it
// dropped, never going down (doc/developing.md, "Settings, in detail").
class LostFrameLedger {
 public:
  void Sending() { ownSent_.fetch_add(1, std::memory_order_relaxed); }
  void NotSent() { ownSent_.fetch_sub(1, std::memory_order_relaxed); }  // it will not come back to us
  // Receive thread only, as is what follows.
  void OwnSeen() { ++ownSeen_; }  // only where the kernel filter was refused
  uint32_t OthersLost(uint32_t kernelDrops) {
    const int64_t ownUnseen =
        static_cast<int64_t>(ownSent_.load(std::memory_order_relaxed)) - static_cast<int64_t>(ownSeen_);
    const int64_t others = static_cast<int64_t>(kernelDrops) - ownUnseen;
    if (others > static_cast<int64_t>(lost_)) lost_ = static_cast<uint32_t>(others);
    return lost_;
  }

 private:
  std::atomic<uint64_t> ownSent_{0};
  uint64_t ownSeen_ = 0;
  uint32_t lost_ = 0;
};

class UdpBus final : public Bus {
 public:
  UdpBus(UniqueFd rx, UniqueFd tx, WakeUp wake, const UdpSetting& setting, uint16_t ownPort)
      : rx_(std::move(rx)),
        tx_(std::move(tx)),
        wake_(std::move(wake)),
        ownAddress_(setting.interface),
        ownPort_(ownPort),
        dropsInMessages_(DropsInMessages(rx_.get())),
        receivers_(setting.port, rx_.get()),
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

  // The frame's end goes on the wire as its timestamp, python-can's field for the time
  // of a frame, which python-can itself overwrites with its time of receipt.
  bool Send(const Frame& frame, int64_t endNs) override {
    // The receive thread sends too (the reports of its receive errors): each thread
    // converts with an offset of its own.
    thread_local udp::EpochTime sendTime;
    uint8_t bytes[wire::kMaxEncoded];
    const size_t size = wire::EncodeFrame(frame, sendTime.Of(endNs), bytes);
    ledger_.Sending();
    sockets::SendRetry retry(tx_.get());
    while (send(tx_.get(), bytes, size, 0) != static_cast<ssize_t>(size)) {
      if (!retry.Again()) {
        ledger_.NotSent();
        return false;
      }
    }
    return true;
  }

  size_t Receive(BusEvent* events, size_t capacity, int64_t timeoutNs) override {
    EventBatch out(events, capacity, kFactRoom);
    const std::chrono::nanoseconds timeout = sockets::WaitOf(timeoutNs);
    const auto deadline = platform::MonotonicClock::now() + timeout;
    ReadBatch(out, timeout);  // a burst may be waiting already
    if (out.size() == 0 && timeout.count() > 0) {
      const auto gather = streamComing_ ? kGather : std::chrono::nanoseconds::zero();
      if (sockets::WaitForBurst(rx_.get(), wake_, timeout, std::min(gather, timeout)) == sockets::Waited::kReadable) {
        ReadBatch(out, timeout);
      }
    } else if (out.size() > 0 && out.size() < kStreamBatch && timeout.count() > 0) {
      // Frames kept coming while the last batch was handed on (a sender faster than
      // the program): the program wakes once for the stream's next part, not for each
      // few frames of it.
      sockets::Pause(std::min<std::chrono::nanoseconds>(kStreamGather, deadline - platform::MonotonicClock::now()));
      ReadBatch(out, timeout);
    }
    if (timeout.count() > 0) streamComing_ = out.size() > 1;
    // Where messages carry no drop count (qemu-user passes no SO_RXQ_OVFL), the socket
    // is asked while busy too, so that a loss shows before the run ends.
    if (out.size() == 0) {
      sockets::ReadDropCount(rx_.get(), kernelDrops_);
    } else if (!dropsInMessages_) {
      const auto now = platform::MonotonicClock::now();
      if (now - lastDropRead_ >= kDropReadEvery) {
        sockets::ReadDropCount(rx_.get(), kernelDrops_);
        lastDropRead_ = now;
      }
    }
    out.ReportLost(ledger_.OthersLost(kernelDrops_), lostReported_);
    return out.size();
  }

  void Sleep(int64_t timeoutNs) override {
    sockets::WaitForBurst(-1, wake_, sockets::WaitOf(timeoutNs), std::chrono::nanoseconds::zero());
  }
  void Interrupt() override { wake_.Signal(); }
  bool SetBitRate(uint32_t, std::string&) override { return true; }
  bool TimesFrames() const override { return false; }
  bool ModelsFaults() const override { return true; }
  // A silent receiver on another host cannot be known; one that sends is heard.
  Receivers OthersReceive() override {
    switch (receivers_.Others()) {
      case udp::PortReceivers::Found::kOthers:
        return Receivers::kOthers;
      case udp::PortReceivers::Found::kNone:
        return Receivers::kNone;
      case udp::PortReceivers::Found::kUnknown:
        break;
    }
    return Receivers::kUnknown;
  }
  std::string WhyReceiversUnknown() const override { return receivers_.unreadable(); }

 private:
  // What one recvmmsg without waiting brings, as events; own frames are left out.
  void ReadBatch(EventBatch& out, std::chrono::nanoseconds timeout) {
    const size_t asked = std::min(out.FrameRoom(), kBatch);
    const int got = sockets::ReadMessages(rx_.get(), messages_, asked, sizeof(sockaddr_in), filled_);
    if (got < 0) {
      // Not expected on a bound UDP socket but EAGAIN; never let it turn into a spin.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        sockets::Pause(std::min<std::chrono::nanoseconds>(timeout, kReadErrorPause));
      }
      return;
    }
    if (got > 0) receiveTime_.Refresh(platform::MonotonicNs());
    for (int i = 0; i < got; ++i) Decode(i, out);
  }

  void Decode(int i, EventBatch& out) {
    msghdr& h = messages_[i].msg_hdr;
    sockets::TakeDropCount(h, kernelDrops_);
    const sockaddr_in& from = slots_[i].from;
    if (from.sin_port == htons(ownPort_) && from.sin_addr.s_addr == ownAddress_) {
      ledger_.OwnSeen();
      return;
    }
    const bool whole = !(h.msg_flags & MSG_TRUNC);
    BusEvent& event = out.Add(BusEvent::Kind::kBadFrame);
    double timestamp = 0;
    if (whole && wire::DecodeFrame(buffers_.data() + i * kSlotBytes, messages_[i].msg_len, event.frame, timestamp)) {
      event.kind = BusEvent::Kind::kFrame;
      event.endNs = receiveTime_.MonotonicOf(timestamp);
    }
    // The bus time knows this host's nodes by their ports.
    if (from.sin_addr.s_addr == ownAddress_) event.sender = ntohs(from.sin_port);
  }

  UniqueFd rx_, tx_;
  WakeUp wake_;
  const uint32_t ownAddress_;
  const uint16_t ownPort_;
  const bool dropsInMessages_;
  udp::PortReceivers receivers_;
  struct Slot {
    sockaddr_in from;
    iovec iov;
    alignas(cmsghdr) char control[sockets::kDropCountControl];
  };
  std::vector<uint8_t> buffers_;  // kBatch slots of kSlotBytes
  Slot slots_[kBatch] = {};
  mmsghdr messages_[kBatch] = {};
  size_t filled_ = kBatch;  // of messages_, by the last read
  LostFrameLedger ledger_;
  // Receive thread only:
  udp::EpochTime receiveTime_;
  uint32_t kernelDrops_ = 0;
  platform::MonotonicClock::time_point lastDropRead_{};
  uint32_t lostReported_ = 0;
  bool streamComing_ = false;  // the last wait brought more than one datagram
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

}  // namespace

OpenedBus OpenUdpBus(const std::string& groupAndPort, const UdpOptions& options) {
  UdpSetting setting;
  std::string error;
  if (!udp::ParseSetting(groupAndPort, options, setting, error)) return OpenedBus::Failed(error, true);
  uint16_t ownPort = 0;
  UniqueFd tx = udp::OpenSendSocket(setting, ownPort, error);
  if (!tx) return OpenedBus::Failed(error);
  UniqueFd rx = udp::OpenReceiveSocket(setting, ownPort, error);
  if (!rx) return OpenedBus::Failed(error);
  WakeUp wake;
  if (!wake.Open(error)) return OpenedBus::Failed(error);
  // Those of buses that killed nodes left; the last node to leave removes its own.
  BusTime::RemoveUnused(SharedTimePrefix());
  std::string timeProblem;
  std::shared_ptr<BusTime> time = BusTime::OpenShared(SharedTimeName(setting), ownPort, timeProblem);
  if (!time) {
    platform::PrintErrorLine("CANSDK: udp:" + groupAndPort + ": paced alone: " + timeProblem);
  } else if (!timeProblem.empty()) {
    platform::PrintErrorLine("CANSDK: udp:" + groupAndPort + ": " + timeProblem);
  }
  OpenedBus opened;
  opened.bus = std::make_unique<UdpBus>(std::move(rx), std::move(tx), std::move(wake), setting, ownPort);
  opened.time = std::move(time);
  return opened;
}

}  // namespace cansdk
