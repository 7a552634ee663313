// What a node meets on a bus whose faults it was asked to model: its transmissions
// destroyed and sent again, errors on reception, which an error-active node's flag
// makes every node meet, bus-off and the restart after it, and frames no other node
// acknowledges, kept and retried as a controller does.
#include <time.h>

#include <algorithm>

#include "cansdk/bus/error_frames.h"
#include "cansdk/bus/frame_bits.h"
#include "cansdk/bus/socket_io.h"
#include "cansdk/channel.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

// Bus-off is left after 128 occurrences of 11 recessive bits.
constexpr uint64_t kRecoveryBits = uint64_t{128} * 11;
// What a controller keeps while nobody acknowledges: its own frame and, behind it, a
// CAN interface's transmit queue (txqueuelen 10).
constexpr size_t kHeldFrames = 11;
// Held frames are given up as a send that finds the queue full is (SendRetry).
constexpr int64_t kHeldForNs = std::chrono::nanoseconds(sockets::SendRetry::kSendTimeout).count();
// Another node counts as receiving for this long after its last frame.
constexpr int64_t kHeardForNs = 1'000'000'000;
// While frames are held, or the node is off the bus, the receive thread looks this often.
constexpr int kServeEveryMs = 5;
constexpr int64_t kServeEveryNs = kServeEveryMs * 1'000'000LL;
constexpr uint32_t kAckErrorClass = error_frame::kAck | error_frame::kCounters;

void SleepUntil(int64_t untilNs) {
  const timespec until = platform::TimespecOf(untilNs);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

// The report a controller makes of an error it met, with its counters after it.
Frame ReportOf(const DestroyedFrame& destroyed, uint32_t counterWord) {
  Frame report = BusErrorFrame(destroyed.kind, destroyed.location, counterWord >> 16, counterWord & 0xFFFF);
  if (destroyed.ack) report.id |= error_frame::kAck;
  return report;
}

}  // namespace

bool Channel::SendWithFaults(const Frame& frame) {
  ChannelLocks::Transmission transmission(locks_);
  const int64_t deadlineNs = platform::MonotonicNs() + kHeldForNs;
  if (!AwaitOnBus(deadlineNs)) return false;
  if (txDice_->settings().ackOnBus) {
    const int64_t now = platform::MonotonicNs();
    ExpireHeld(now);
    switch (Acknowledgement(now)) {
      case Bus::Receivers::kNone:
        return HoldUnacknowledged(frame, deadlineNs);
      case Bus::Receivers::kUnknown:
        return SendUnacknowledged(frame);
      case Bus::Receivers::kOthers:
        SendHeld(deadlineNs);
        if (!AwaitOnBus(deadlineNs)) return false;
        break;
    }
  }
  return TransmitWithFaults(frame);
}

// Held frames go first, in their order, while the node is on the bus.
void Channel::SendHeld(int64_t deadlineNs) {
  for (; !held_.empty() && AwaitOnBus(deadlineNs); held_.pop_front()) TransmitWithFaults(held_.front().frame);
  holding_ = !held_.empty();
}

// A controller off the bus takes no frame: the send waits for its restart as long as a
// send waits for room in a full queue, then fails.
bool Channel::AwaitOnBus(int64_t deadlineNs) {
  for (;;) {
    int64_t restartAt;
    {
      ChannelLocks::Controller lock(locks_);
      RestartIfDue(platform::MonotonicNs());
      if (state_.OnBus()) return true;
      restartAt = restartAtNs_.load(std::memory_order_relaxed);
    }
    if (platform::MonotonicNs() >= deadlineNs) return false;
    SleepUntil(std::min(restartAt, deadlineNs));
  }
}

// Each attempt holds the bus; one destroyed part way is followed by its report on the
// bus (the error flag) and tried again, until it goes or the node is off the bus,
// which loses it as a board does.
bool Channel::TransmitWithFaults(const Frame& frame) {
  const unsigned bits = FrameBits(frame);
  const uint32_t key = ArbitrationKey(frame);
  const std::optional<uint64_t>& busOffAfter = txDice_->settings().busOffAfter;
  const bool struck = txDice_->Strikes(frame);
  for (uint64_t errors = 0;; ++errors) {
    const bool drivenOff = busOffAfter && !busOffDone_ && sentWell_ >= *busOffAfter;
    if (!drivenOff && !(struck && txDice_->AttemptFails(errors))) break;
    const DestroyedFrame destroyed = txDice_->Destroy(frame, bits);
    Frame report;
    unsigned flagBits = kErrorFlagBits;
    {
      ChannelLocks::Controller lock(locks_);
      // An error-passive transmitter waits 8 bits more before it sends again.
      if (!state_.SendsActiveErrorFlags()) flagBits += kSuspendTransmissionBits;
      const uint32_t change = state_.TransmitError(destroyed.ack);
      report = ReportOf(destroyed, state_.CounterWord());
      // The errors of one frame share a word where no change comes between them.
      Raise(ErrorFrameStatus(report.id) | change, change != 0);
    }
    PutOnBus(report, destroyed.bitsSent + flagBits, key);
    ChannelLocks::Controller lock(locks_);
    if (!state_.OnBus()) {
      RaiseBatch();
      busOffDone_ = busOffDone_ || drivenOff;
      NoteBusOff();
      return true;
    }
  }
  const bool sent = PutOnBus(frame, bits, key);
  ChannelLocks::Controller lock(locks_);
  if (sent) {
    ++sentWell_;
    const uint32_t change = state_.TransmittedWell();
    Raise(change, true);
  }
  RaiseBatch();
  return sent;
}

// A controller alone on its bus meets an ACK error at every try, its counter climbing
// until error-passive; a board that reports bus errors says class ACK each time.
void Channel::MeetAckErrors() {
  ChannelLocks::Controller lock(locks_);
  while (state_.MeetsAckErrors()) {
    const uint32_t change = state_.TransmitError(true);
    Raise(ErrorFrameStatus(kAckErrorClass) | change, change != 0);
  }
  RaiseBatch();
}

// Alone on its bus, its frame and the queue behind it wait for a receiver.
bool Channel::HoldUnacknowledged(const Frame& frame, int64_t deadlineNs) {
  MeetAckErrors();
  if (held_.size() < kHeldFrames) {
    held_.push_back({frame, platform::MonotonicNs()});
    holding_ = true;
    return true;
  }
  for (int64_t now = platform::MonotonicNs(); now < deadlineNs; now = platform::MonotonicNs()) {
    SleepUntil(std::min(now + kServeEveryNs, deadlineNs));
    if (Acknowledgement(platform::MonotonicNs()) != Bus::Receivers::kOthers) continue;
    SendHeld(deadlineNs);
    return AwaitOnBus(deadlineNs) && TransmitWithFaults(frame);
  }
  return false;
}

// Where the bus cannot tell who receives, a frame that no frame of another node
// vouches for goes out once unacknowledged, as a frame on a wire reaches whoever
// listens: a silent listener may have taken it, so it is not kept to go again.
bool Channel::SendUnacknowledged(const Frame& frame) {
  MeetAckErrors();
  return PutOnBus(frame, FrameBits(frame), ArbitrationKey(frame));
}

void Channel::ExpireHeld(int64_t nowNs) {
  size_t expired = 0;
  for (; !held_.empty() && nowNs - held_.front().sinceNs >= kHeldForNs; held_.pop_front()) ++expired;
  holding_ = !held_.empty();
  if (expired == 0) return;
  ChannelLocks::Controller lock(locks_);
  RaiseAtOnce(CAN_STATUS_TX_FAILED, false);
}

Bus::Receivers Channel::Acknowledgement(int64_t nowNs) {
  if (nowNs - heardAtNs_.load(std::memory_order_relaxed) < kHeardForNs) return Bus::Receivers::kOthers;
  return bus_->OthersReceive();
}

void Channel::ServeHeld() {
  if (holding_) {
    ChannelLocks::TransmissionIfFree transmission(locks_);
    if (transmission) {
      const int64_t now = platform::MonotonicNs();
      ExpireHeld(now);
      // Never waits here for a restart.
      if (!held_.empty() && Acknowledgement(now) == Bus::Receivers::kOthers) SendHeld(now);
    }
  }
  ChannelLocks::Controller lock(locks_);
  RestartIfDue(platform::MonotonicNs());
  RaiseBatch();
}

int Channel::ReceiveWaitMs(int usualMs) const {
  return holding_ || restartAtNs_.load(std::memory_order_relaxed) != INT64_MAX ? kServeEveryMs : usualMs;
}

// A frame of another node, received well or, by the dice, in error. An error-active
// receiver's error flag destroys the frame for every node: its report goes on the bus,
// its sender sends the frame again, and the frame, standing for that repetition, is
// still delivered. An error-passive receiver's flag destroys nothing: the frame is
// lost to it alone, and nobody else meets the error.
uint32_t Channel::ReceiveWithFaults(const BusEvent& event, bool& kept, uint32_t& change) {
  heardAtNs_.store(platform::MonotonicNs(), std::memory_order_relaxed);
  if (!(rxDice_->Strikes(event.frame) && rxDice_->AttemptFails(0))) {
    change = state_.ReceivedWell();
    return 0;
  }
  const bool flagsActive = state_.SendsActiveErrorFlags();
  const DestroyedFrame destroyed = rxDice_->Destroy(event.frame, FrameBits(event.frame));
  change = state_.ReceiveError();
  const Frame report = ReportOf(destroyed, state_.CounterWord());
  if (flagsActive) {
    // Its sender knows its frame by the end it stamped it with; of one without, nobody does.
    reports_.push_back({report, event.endNs != 0 ? event.endNs : pacer_.clock().NowNs()});
  } else {
    kept = false;
  }
  return ErrorFrameStatus(report.id);
}

// Each report carries the end of the frame it destroyed as its time on the bus: the
// frame's sender knows its own frame by it. It takes no bus time of its own here: the
// sender books its frame's repetition, the flag included.
void Channel::SendReports() {
  for (const Report& report : reports_) bus_->Send(report.frame, report.endNs);
  reports_.clear();
}

void Channel::NoteBusOff() {
  const uint32_t restartMs = txDice_->settings().restartMs;
  if (restartMs == 0) return;  // stays off until reopened, as can-dev without restart-ms
  const int64_t recoveryNs = static_cast<int64_t>(kRecoveryBits * 1'000'000'000ULL / pacer_.bitRate());
  restartAtNs_.store(platform::MonotonicNs() + recoveryNs + restartMs * 1'000'000LL, std::memory_order_relaxed);
}

void Channel::RestartIfDue(int64_t nowNs) {
  if (nowNs < restartAtNs_.load(std::memory_order_relaxed)) return;
  restartAtNs_.store(INT64_MAX, std::memory_order_relaxed);
  Raise(state_.Restart(), true);
}

}  // namespace cansdk
