// The rules of a CAN controller's fault confinement: which counters mean which state,
// whose word counts, and the one place a state changes.
#include "cansdk/controller_state.h"

#include <algorithm>

#include "cansdk/bus/error_frames.h"

namespace cansdk {

namespace {

// Both counters are kept in 32 bits but reported as 16-bit halves of one word, so this is the
// largest value either may show.
constexpr uint32_t kCounterLimit = 0xFFFF;
constexpr uint16_t kWarningLimit = 96;
constexpr uint16_t kPassiveLimit = 128;
constexpr uint16_t kBusOffLimit = 256;
constexpr uint32_t kTransmitErrorStep = 8;

uint16_t Clamped(uint32_t counter) { return static_cast<uint16_t>(std::min(counter, kCounterLimit)); }

}  // namespace

uint32_t StateOfCounters(uint16_t rxErrors, uint16_t txErrors) {
  if (txErrors >= kBusOffLimit) return CAN_STATE_BUS_OFF;
  const uint16_t worst = std::max(rxErrors, txErrors);
  if (worst >= kPassiveLimit) return CAN_STATE_ERROR_PASSIVE;
  if (worst >= kWarningLimit) return CAN_STATE_ERROR_WARNING;
  return CAN_STATE_ERROR_ACTIVE;
}

uint32_t StatusBitOf(uint32_t state) {
  switch (state) {
    case CAN_STATE_ERROR_WARNING:
      return CAN_STATUS_WARNING;
    case CAN_STATE_ERROR_PASSIVE:
      return CAN_STATUS_PASSIVE;
    case CAN_STATE_BUS_OFF:
      return CAN_STATUS_BUS_OFF;
    default:
      return 0;
  }
}

uint32_t ErrorFrameStatus(uint32_t errorClass) {
  return CAN_STATUS_ERROR_FRAME | ((errorClass << CAN_STATUS_ERROR_CLASS_SHIFT) & CAN_STATUS_ERROR_CLASS_MASK);
}

ControllerState::ControllerState(bool up, Model model) : model_(model) {
  if (!up) {
    busDown_ = true;
    state_ = CAN_STATE_STOPPED;
  }
}

uint32_t ControllerState::CounterWord() const { return uint32_t{Clamped(txErrors_)} << 16 | Clamped(rxErrors_); }

uint32_t ControllerState::Become(uint32_t next, uint32_t errorClass) {
  if (next == state_ || (busDown_ && next != CAN_STATE_STOPPED)) return 0;
  state_ = next;
  return (errorClass ? ErrorFrameStatus(errorClass) : 0) | StatusBitOf(next);
}

// A board reports each change its counters make with an error frame: bus-off, or the
// controller's state (warning, passive, back to active).
uint32_t ControllerState::FollowCounters() {
  const uint32_t next = StateOfCounters(Clamped(rxErrors_), Clamped(txErrors_));
  return Become(next, next == CAN_STATE_BUS_OFF ? error_frame::kBusOff : error_frame::kController);
}

// The controller's own word on its state wins over what its counters suggest.
uint32_t ControllerState::Reported(const BusEvent& event) {
  if (model_ != Model::kReports) return 0;
  if (event.hasCounters) {
    ownCounters_ = true;
    rxErrors_ = event.rxErrors;
    txErrors_ = event.txErrors;
  }
  if (event.hasState) return event.state > CAN_STATE_BUS_OFF ? 0 : Become(event.state, 0);
  return event.hasCounters ? Become(StateOfCounters(event.rxErrors, event.txErrors), 0) : 0;
}

void ControllerState::Count(uint32_t& counter) {
  if (!ownCounters_ && counter < kCounterLimit) ++counter;
}

uint32_t ControllerState::ErrorSeen() {
  if (model_ == Model::kRules) return ReceiveError();
  Count(rxErrors_);
  return 0;
}

void ControllerState::SendFailed() {
  if (model_ != Model::kRules) Count(txErrors_);
}

uint32_t ControllerState::TransmitError(bool ackError) {
  if (model_ != Model::kRules || !OnBus()) return 0;
  if (ackError && state_ == CAN_STATE_ERROR_PASSIVE) return 0;
  txErrors_ += kTransmitErrorStep;
  return FollowCounters();
}

uint32_t ControllerState::TransmittedWell() {
  if (model_ != Model::kRules || txErrors_ == 0 || !OnBus()) return 0;
  --txErrors_;
  return FollowCounters();
}

uint32_t ControllerState::ReceiveError() {
  if (model_ != Model::kRules || !OnBus()) return 0;
  if (rxErrors_ < kCounterLimit) ++rxErrors_;
  return FollowCounters();
}

// Above the error-passive limit a good frame brings the counter back below it at once.
uint32_t ControllerState::ReceivedWell() {
  if (model_ != Model::kRules || rxErrors_ == 0 || !OnBus()) return 0;
  rxErrors_ = rxErrors_ >= kPassiveLimit ? kPassiveLimit - 1 : rxErrors_ - 1;
  return FollowCounters();
}

uint32_t ControllerState::GoBusOff() {
  if (model_ != Model::kRules || !OnBus()) return 0;
  txErrors_ = std::max<uint32_t>(txErrors_, kBusOffLimit);
  return FollowCounters();
}

uint32_t ControllerState::Restart() {
  if (model_ != Model::kRules || OnBus()) return 0;
  rxErrors_ = txErrors_ = 0;
  return Become(CAN_STATE_ERROR_ACTIVE, error_frame::kRestarted);
}

void ControllerState::LinkDown() {
  Become(CAN_STATE_STOPPED, 0);
  busDown_ = true;
}

// Back up, a real controller starts error-active, as can-dev starts it, until it reports
// again; one that follows the rules is in the state its counters give.
void ControllerState::LinkUp() {
  busDown_ = false;
  Become(model_ == Model::kRules ? StateOfCounters(Clamped(rxErrors_), Clamped(txErrors_))
                                 : uint32_t{CAN_STATE_ERROR_ACTIVE},
         0);
}

void ControllerState::Started() {
  // Without the test, a call on a running bus would turn a warning or bus-off state into
  // error-active.
  if (busDown_) LinkUp();
}

}  // namespace cansdk
