// The virtual bus on UDP multicast: sending and batch reading of frames with their
// times.
#include "cansdk/bus/udp/udp_bus.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "cansdk/bus/socket_io.h"
#include "cansdk/bus/sockets.h"
#include "cansdk/bus/udp/udp_lost_frames.h"
#include "cansdk/bus/udp/udp_receivers.h"
#include "cansdk/bus/udp/udp_settings.h"
#include "cansdk/bus/udp/udp_shared_time.h"
#include "cansdk/bus/udp/udp_sockets.h"
#include "cansdk/bus/udp/udp_time.h"
#include "cansdk/bus/udp/udp_wire.h"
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

class UdpBus final : public Bus {
 public:
  UdpBus(UniqueFd rx, UniqueFd tx, WakeUp wake, const UdpSetting& setting, uint16_t ownPort)
      : rx_(std::move(rx)),
        tx_(std::move(tx)),
        wake_(std::move(wake)),
        ownAddress_(setting.interface),
        ownPort_(ownPort),
        receivers_(setting.port, rx_.get()),
        ledger_(rx_.get()),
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
    ledger_.Report(out);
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
    ledger_.TakeDropCount(h);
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
  udp::PortReceivers receivers_;
  udp::LostFrameLedger ledger_;
  struct Slot {
    sockaddr_in from;
    iovec iov;
    alignas(cmsghdr) char control[sockets::kDropCountControl];
  };
  std::vector<uint8_t> buffers_;  // kBatch slots of kSlotBytes
  Slot slots_[kBatch] = {};
  mmsghdr messages_[kBatch] = {};
  size_t filled_ = kBatch;  // of messages_, by the last read
  // Receive thread only:
  udp::EpochTime receiveTime_;
  bool streamComing_ = false;  // the last wait brought more than one datagram
};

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
  std::shared_ptr<BusTime> time = udp::OpenSharedTime(setting, ownPort, groupAndPort);
  OpenedBus opened;
  opened.bus = std::make_unique<UdpBus>(std::move(rx), std::move(tx), std::move(wake), setting, ownPort);
  opened.time = std::move(time);
  return opened;
}

}  // namespace cansdk
