// The channel: opens and closes a controller, runs its receive thread, batches the
// status words it raises, and decides whether its transmissions are paced.
#include "cansdk/channel.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "cansdk/bus/error_frames.h"
#include "cansdk/bus/frame_bits.h"
#include "common/error_line.h"
#include "common/monotonic.h"
#include "kernel/thread_priority.h"

namespace cansdk {

namespace {

// How long the receive thread waits on the bus at a time; Interrupt ends a wait early.
constexpr int kReceiveWaitMs = 250;
// Events taken from the bus at once: room for the frames of a stream that end together.
constexpr size_t kReceiveBatch = 128;
// Nodes outside the shared time count as sending for as long as the hearer's lease: while
// they do, the receive thread reads as frames come, since it may book them for the
// host's paced nodes; otherwise it sleeps until the held frames are due.
constexpr int64_t kOthersHeardNs = 100'000'000;
// How often a node that sends nothing puts its place in the shared time right.
constexpr int64_t kKeepPlaceEveryNs = 100'000'000;
// The frame that holds the bus longest: extended, 8 bytes, every stuff bit.
constexpr unsigned kLongestFrameBits = 160;
// A stamped end may lie this far behind the moment it is read: the receive thread reads
// what came at least this often while it holds frames, and a little scheduling.
constexpr int64_t kReadLagNs = DeliveryQueue::kCoalesceNs + 1'000'000;
// The default 50 us would hand a frame on 50 us after its end.
constexpr unsigned long kTimerSlackNs = 1'000;

uint16_t StampNow() { return static_cast<uint16_t>(platform::MonotonicNs() / 1'000'000); }

ControllerState::Model ModelOf(const Bus& bus, const std::optional<FaultSettings>& faults) {
  if (!bus.ModelsFaults()) return ControllerState::Model::kReports;
  return faults ? ControllerState::Model::kRules : ControllerState::Model::kCounts;
}

}  // namespace

std::shared_ptr<Channel> Channel::Open(OpenedBus opened, Pacing pacing, const std::optional<FaultSettings>& faults,
                                       std::string label, std::string& error) {
  HANDLE message = CreateEventW(nullptr, TRUE, FALSE, CANSDK_MESSAGE_EVENT_NAME);
  HANDLE status = CreateEventW(nullptr, FALSE, FALSE, CANSDK_STATUS_EVENT_NAME);
  if (!message || !status) {
    if (message) CloseHandle(message);
    if (status) CloseHandle(status);
    error = "cannot create the driver's events";
    return nullptr;
  }
  // The names may live on from an earlier channel: start from nothing waiting.
  ResetEvent(message);
  SetEventData(message, 0);
  ResetEvent(status);
  SetEventData(status, 0);
  auto channel = std::make_shared<Channel>(Key(), std::move(opened), pacing, faults, std::move(label), message, status);
  try {
    channel->receiver_ = std::thread([raw = channel.get()] { raw->ReceiveLoop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the receive thread: ") + e.what();
    return nullptr;
  }
  return channel;
}

Channel::Channel(Key, OpenedBus opened, Pacing pacing, const std::optional<FaultSettings>& faults, std::string label,
                 HANDLE messageEvent, HANDLE statusEvent)
    : bus_(std::move(opened.bus)),
      paced_(pacing == Pacing::kAlways || (pacing == Pacing::kOn && !bus_->TimesFrames())),
      label_(std::move(label)),
      messageEvent_(messageEvent),
      statusEvent_(statusEvent),
      message_(messageEvent),
      // Each change of state is seen: one status word per wait, in order.
      status_(statusEvent, true),
      // A controller that delivers at once (an emulated one) must not be handed bursts.
      pacer_(kDefaultBitRate, pacing != Pacing::kAlways || !bus_->TimesFrames()),
      state_(bus_->Up(), ModelOf(*bus_, faults)) {
  pacer_.ShareTime(std::move(opened.time));
  if (!faults) return;
  txDice_ = std::make_unique<FaultDice>(*faults, FaultDice::Of::kTransmissions);
  rxDice_ = std::make_unique<FaultDice>(*faults, FaultDice::Of::kReceptions);
  if (faults->ackOnBus && bus_->OthersReceive() == Bus::Receivers::kUnknown) {
    platform::PrintErrorLine("CANSDK: " + label_ + ": ack: which nodes receive cannot be told (" +
                             bus_->WhyReceiversUnknown() +
                             "): a frame counts as acknowledged while frames of other nodes come, and goes out "
                             "once either way");
  }
  if (faults->busOffNow) {
    ChannelLocks::Controller lock(locks_);
    RaiseAtOnce(state_.GoBusOff(), true);
    NoteBusOff();
  }
}

Channel::~Channel() {
  stopping_ = true;
  bus_->Interrupt();
  if (receiver_.joinable()) receiver_.join();
  // The program may still hold the events: leave them saying nothing waits.
  ResetEvent(messageEvent_);
  SetEventData(messageEvent_, 0);
  CloseHandle(messageEvent_);
  CloseHandle(statusEvent_);
}

bool Channel::SetBitRate(uint32_t bitRate, std::string& error) {
  if (bitRate < kMinBitRate || bitRate > kMaxBitRate) {
    error = "bit rate " + std::to_string(bitRate) + " out of range (" + std::to_string(kMinBitRate) + ".." +
            std::to_string(kMaxBitRate) + ")";
    return false;
  }
  ChannelLocks::Transmission transmission(locks_);
  if (!bus_->SetBitRate(bitRate, error)) return false;
  pacer_.SetBitRate(bitRate);
  // Started by this call: the program asked for it, so it is no change to report.
  if (bus_->Up()) {
    const auto lock = transmission.AlsoController();
    state_.Started();
  }
  return true;
}

bool Channel::Prepare(uint32_t bufferWord, uint32_t format) {
  ChannelLocks::Controller lock(locks_);
  return queue_.Prepare(bufferWord, format);
}

bool Channel::Receive(TransferRequest& request) {
  ChannelLocks::Controller lock(locks_);
  const bool delivered = queue_.Deliver(request);
  PublishWaiting();
  return delivered;
}

bool Channel::Send(TransferRequest& request) {
  BufferDescriptor& d = request.descriptors[0];
  Frame frame;
  frame.extended = d.extended == 1;
  frame.id = d.id;
  if (frame.id >= (frame.extended ? kExtendedIdLimit : kStandardIdLimit)) return false;
  frame.length = static_cast<uint8_t>(std::min<uint16_t>(d.length, 8));
  std::memcpy(frame.data, d.data, frame.length);

  bool sent;
  if (txDice_) {
    sent = SendWithFaults(frame);
  } else {
    ChannelLocks::Transmission transmission(locks_);
    sent = PutOnBus(frame, FrameBits(frame), ArbitrationKey(frame));
  }
  if (!sent) {
    ChannelLocks::Controller lock(locks_);
    state_.SendFailed();
    RaiseAtOnce(CAN_STATUS_TX_FAILED, false);
    return false;
  }
  if (d.resultAddress) *d.resultAddress = d.buffer;
  return true;
}

void Channel::Status(ChannelStatus& out) {
  ChannelLocks::Controller lock(locks_);
  out.rx = queue_.received();
  out.del = queue_.delivered();
  out.glob = glob_;
  out.drop = queue_.dropped();
  out.lastControllerStatus = state_.state();
  out.errCnt = state_.CounterWord();
}

void Channel::ReceiveLoop() {
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  // It stands for the controller's interrupt: the program's thread it wakes waits until
  // it sleeps again, rather than taking the processor from it.
  kernel::ApplyToThisThread(kernel::kInterruptThreadPriority);
  BusEvent batch[kReceiveBatch];
  while (!stopping_) {
    const size_t n = ReceiveNext(batch);
    if (stopping_) break;
    if (txDice_) ServeHeld();
    if (n > 0 || !delivery_.empty()) HandOn(batch, n);
    KeepPlace(pacer_.clock().NowNs());
  }
}

Channel::ReceiveWait Channel::NextWait(int64_t nowNs) const {
  if (delivery_.empty()) return ReceiveWait::kForArrivals;
  if (nowNs - othersHeardAtNs_ < kOthersHeardNs) return ReceiveWait::kForArrivalsUntilDue;
  return ReceiveWait::kUntilDue;
}

size_t Channel::ReceiveNext(BusEvent* batch) {
  const int waitMs = txDice_ ? ReceiveWaitMs(kReceiveWaitMs) : kReceiveWaitMs;
  const int64_t longestNs = waitMs * 1'000'000LL;
  const int64_t now = pacer_.clock().NowNs();
  const int64_t untilDueNs = std::clamp<int64_t>(delivery_.NextNs(pacer_.bitRate()) - now, 0, longestNs);
  switch (NextWait(now)) {
    case ReceiveWait::kForArrivals:
      return bus_->Receive(batch, kReceiveBatch, longestNs);
    case ReceiveWait::kForArrivalsUntilDue:
      return bus_->Receive(batch, kReceiveBatch, untilDueNs);
    case ReceiveWait::kUntilDue:
      if (untilDueNs > 0) bus_->Sleep(untilDueNs);
      break;
  }
  return bus_->Receive(batch, kReceiveBatch, 0);
}

void Channel::KeepPlace(int64_t nowNs) {
  if (nowNs - placeKeptAtNs_ < kKeepPlaceEveryNs) return;
  placeKeptAtNs_ = nowNs;
  ChannelLocks::TransmissionIfFree transmission(locks_);
  if (transmission) pacer_.KeepPlace();
}

void Channel::HandOn(const BusEvent* batch, size_t count) {
  Arrivals arrivals = ArrivalsNow();
  const int64_t now = arrivals.nowNs;
  {
    const kernel::WakesAfter wakes;  // after the lock below is released
    ChannelLocks::Controller lock(locks_);
    bool handed = false;
    for (size_t i = 0; i < count; ++i) {
      const BusEvent& event = batch[i];
      const int64_t dueNs = Arrive(event, arrivals);
      if (dueNs <= now && delivery_.empty()) {
        delivery_.Passed(event, dueNs);
        OnEvent(event);
        handed = true;
        continue;
      }
      // Full only when stamps hold frames back beyond any bound a sender keeps: the
      // oldest is handed on early rather than lost.
      if (delivery_.full()) OnEvent(*delivery_.Take(now, true));
      delivery_.Hold(event, dueNs);
    }
    for (const BusEvent* event; (event = delivery_.Take(now)) != nullptr; handed = true) OnEvent(*event);
    if (handed) {
      // Once per hand-over: the program wakes once for a burst, and finds all of it.
      RaiseBatch();
      PublishWaiting();
    }
  }
  if (!reports_.empty()) SendReports();
}

// A node of the shared time booked its frame there, within the time's own bound; a
// node outside it lets its frames go at most its window ahead, and a time beyond that,
// or older than the frame and the read lag, is taken as the moment heard: no sender's
// clock or stamp holds frames back further.
Channel::Arrivals Channel::ArrivalsNow() const {
  const int64_t now = pacer_.clock().NowNs();
  const int64_t longest = pacer_.LengthNs(kLongestFrameBits);
  return Arrivals{now, now - longest - kReadLagNs, now + kStampAheadNs + longest, now + BusTime::kMaxAheadNs};
}

int64_t Channel::Arrive(const BusEvent& event, Arrivals& arrivals) {
  const int64_t now = arrivals.nowNs;
  if (event.kind != BusEvent::Kind::kFrame) return now;
  // A batch comes mostly from one node: asked once while it is the same.
  if (event.sender != arrivals.lastSender || event.sender == 0) {
    arrivals.lastSender = event.sender;
    arrivals.lastMember = pacer_.SharesTimeWith(event.sender);
  }
  const bool member = arrivals.lastMember;
  if (!member) othersHeardAtNs_ = now;
  if (!Paced()) return now;
  const int64_t latest = member ? arrivals.latestMemberNs : arrivals.latestNs;
  const bool plausible = event.endNs >= arrivals.staleNs && event.endNs <= latest;
  const int64_t endNs = plausible ? event.endNs : 0;
  // The frame held the bus; paced nodes that did not book it make room for it.
  if (!member) pacer_.Heard(FrameBits(event.frame), endNs);
  return plausible ? endNs : now;
}

void Channel::OnEvent(const BusEvent& event) {
  uint32_t status = 0;  // what the event says
  uint32_t change = 0;  // the word of the change of state it made, or the link's
  switch (event.kind) {
    case BusEvent::Kind::kFrame:
      if (!state_.Hears()) break;
      ++glob_;
      if (event.frame.error) {
        status = HeardErrorFrame(event, change);
      } else {
        bool kept = true;
        if (rxDice_) status = ReceiveWithFaults(event, kept, change);
        if (kept && queue_.StoreBeginsOverrun(event.frame, StampNow())) status |= CAN_STATUS_RX_OVERRUN;
      }
      break;
    case BusEvent::Kind::kBadFrame:
      ++glob_;
      queue_.CountDrop();
      status = CAN_STATUS_BAD_FRAME;
      change = state_.ErrorSeen();
      break;
    case BusEvent::Kind::kLinkDown:
      state_.LinkDown();
      change = CAN_STATUS_BUS_DOWN;
      break;
    case BusEvent::Kind::kLinkUp:
      state_.LinkUp();
      change = CAN_STATUS_BUS_UP;
      break;
    case BusEvent::Kind::kController:
      change = state_.Reported(event);
      break;
    case BusEvent::Kind::kLost:
      if (queue_.LossBeginsOverrun(event.lostTotal)) status = CAN_STATUS_RX_OVERRUN;
      break;
  }
  Raise(status | change, change != 0);
}

// A real controller's error frame is its own report. To a controller in software it is
// another node's error flag, whatever it says of that node: an error seen here, or one
// that destroyed a frame of its own, which it then sends again.
uint32_t Channel::HeardErrorFrame(const BusEvent& event, uint32_t& change) {
  change = state_.Reported(event);
  if (const unsigned bits = sent_.BitsEndingAt(event.endNs); bits != 0 && bus_->ModelsFaults()) {
    change |= state_.OwnFrameDestroyed();
    owedBits_.fetch_add(bits + kErrorFlagBits, std::memory_order_relaxed);
  } else {
    change |= state_.ErrorSeen();
  }
  return ErrorFrameStatus(event.frame.id);
}

void Channel::Raise(uint32_t statusWord, bool change) {
  if (statusWord == 0) return;
  if (!change) {
    batchStatus_ |= statusWord;
    return;
  }
  RaiseBatch();
  status_.Queue(statusWord);
}

void Channel::RaiseBatch() {
  if (batchStatus_ == 0) return;
  status_.Queue(batchStatus_);
  batchStatus_ = 0;
}

void Channel::PublishWaiting() {
  message_.SetData(static_cast<DWORD>(queue_.waiting()));
  if (queue_.waiting() > 0) {
    message_.Set();
  } else {
    message_.Reset();
  }
}

}  // namespace cansdk
