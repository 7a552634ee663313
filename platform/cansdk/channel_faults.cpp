// What a node meets on a bus whose faults it was asked to model: its transmissions
// destroyed and sent again, errors on reception, bus-off and the restart after it, and
// frames no other node acknowledges, kept and retried as a controller does.
#include <linux/can/error.h>
#include <time.h>

#include <algorithm>

#include "cansdk/bus/socket_io.h"
#include "cansdk/channel.h"
#include "cansdk/pacing/frame_bits.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

// After the part of a frame sent: the error flag (6), its delimiter (8) and the
// intermission (3).
constexpr unsigned kErrorFrameBits = 17;
// Bus-off is left after 128 occurrences of 11 recessive bits.
constexpr uint64_t kRecoveryBits = 128 * 11;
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
constexpr uint32_t kBusErrorClass = CAN_ERR_PROT | CAN_ERR_BUSERROR;
constexpr uint32_t kAckErrorStatus = CAN_STATUS_ERROR_FRAME | (CAN_ERR_ACK << CAN_STATUS_ERROR_CLASS_SHIFT);

void SleepUntil(int64_t untilNs) {
  const timespec until = platform::TimespecOf(untilNs);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

}  // namespace

bool Channel::SendWithFaults(const Frame& frame) {
  ChannelLocks::Transmission transmission(locks_);
  const int64_t deadlineNs = platform::MonotonicNs() + kHeldForNs;
  if (!AwaitOnBus(deadlineNs)) return false;
  if (txDice_->settings().ackOnBus) {
    const int64_t now = platform::MonotonicNs();
    ExpireHeld(now);
    if (!Acknowledged(now)) return HoldUnacknowledged(frame, deadlineNs);
    SendHeld(deadlineNs);
    if (!AwaitOnBus(deadlineNs)) return false;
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
      if (state_.state() != CAN_STATE_BUS_OFF) return true;
      restartAt = restartAtNs_.load(std::memory_order_relaxed);
    }
    if (platform::MonotonicNs() >= deadlineNs) return false;
    SleepUntil(std::min(restartAt, deadlineNs));
  }
}

// Each attempt holds the bus; one destroyed part way is followed by an error frame and
// tried again, until it goes or the node is off the bus, which loses it as a board does.
bool Channel::TransmitWithFaults(const Frame& frame) {
  const unsigned bits = FrameBits(frame);
  const uint32_t key = ArbitrationKey(frame);
  const std::optional<uint64_t>& busOffAfter = txDice_->settings().busOffAfter;
  for (;;) {
    const bool drivenOff = busOffAfter && !busOffDone_ && sentWell_ >= *busOffAfter;
    if (!drivenOff && !txDice_->TransmitFails()) break;
    const DestroyedFrame destroyed = txDice_->Destroy(frame, bits);
    PutOnBus(destroyed.errorFrame, destroyed.bitsSent + kErrorFrameBits, key);
    ChannelLocks::Controller lock(locks_);
    RaiseChange(state_.TransmitError(false));
    if (state_.state() == CAN_STATE_BUS_OFF) {
      busOffDone_ = busOffDone_ || drivenOff;
      NoteBusOff();
      return true;
    }
  }
  if (!PutOnBus(frame, bits, key)) return false;
  ++sentWell_;
  ChannelLocks::Controller lock(locks_);
  RaiseChange(state_.TransmittedWell());
  return true;
}

// Alone on its bus a controller meets an ACK error on every try, which takes it to
// error-passive and no further; its frame and the queue behind it wait for a receiver.
bool Channel::HoldUnacknowledged(const Frame& frame, int64_t deadlineNs) {
  {
    ChannelLocks::Controller lock(locks_);
    // As a board that reports bus errors: class ACK while the counter climbs.
    uint32_t change = 0;
    for (int tries = 0; tries < 32 && state_.state() < CAN_STATE_ERROR_PASSIVE; ++tries)
      change |= state_.TransmitError(true) | kAckErrorStatus;
    RaiseChange(change);
  }
  if (held_.size() < kHeldFrames) {
    held_.push_back({frame, platform::MonotonicNs()});
    holding_ = true;
    return true;
  }
  for (int64_t now = platform::MonotonicNs(); now < deadlineNs; now = platform::MonotonicNs()) {
    SleepUntil(std::min(now + kServeEveryNs, deadlineNs));
    if (!Acknowledged(platform::MonotonicNs())) continue;
    SendHeld(deadlineNs);
    return AwaitOnBus(deadlineNs) && TransmitWithFaults(frame);
  }
  return false;
}

void Channel::ExpireHeld(int64_t nowNs) {
  size_t expired = 0;
  for (; !held_.empty() && nowNs - held_.front().sinceNs >= kHeldForNs; held_.pop_front()) ++expired;
  holding_ = !held_.empty();
  if (expired == 0) return;
  ChannelLocks::Controller lock(locks_);
  RaiseChange(CAN_STATUS_TX_FAILED);
}

bool Channel::Acknowledged(int64_t nowNs) {
  return nowNs - heardAtNs_.load(std::memory_order_relaxed) < kHeardForNs || bus_->OthersReceive();
}

void Channel::ServeHeld() {
  if (holding_) {
    ChannelLocks::TransmissionIfFree transmission(locks_);
    if (transmission) {
      const int64_t now = platform::MonotonicNs();
      ExpireHeld(now);
      if (!held_.empty() && Acknowledged(now)) SendHeld(now);  // never waits here for a restart
    }
  }
  ChannelLocks::Controller lock(locks_);
  RestartIfDue(platform::MonotonicNs());
}

int Channel::ReceiveWaitMs(int usualMs) const {
  return holding_ || restartAtNs_.load(std::memory_order_relaxed) != INT64_MAX ? kServeEveryMs : usualMs;
}

// A frame of another node, received well or, by the dice, in error; either way it is
// delivered, as its sender's repetition would be.
uint32_t Channel::ReceiveWithFaults() {
  heardAtNs_.store(platform::MonotonicNs(), std::memory_order_relaxed);
  if (!rxDice_->ReceptionFails()) return state_.ReceivedWell();
  return CAN_STATUS_ERROR_FRAME | (kBusErrorClass << CAN_STATUS_ERROR_CLASS_SHIFT) | state_.ReceiveError();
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
  RaiseChange(state_.Restart());
}

void Channel::RaiseChange(uint32_t statusWord) {
  if (statusWord) RaiseNow(statusWord);
}

}  // namespace cansdk
