// The rules of a CAN controller's fault confinement: which counters mean which state,
// and whose word counts when the controller reports its own.
#include "cansdk/controller_state.h"

#include <linux/can/error.h>

#include <algorithm>

namespace cansdk {

namespace {

// Both counters are kept in 32 bits but reported as 16-bit halves of one word, so this is the
// largest value either may show.
constexpr uint32_t kCounterLimit = 0xFFFF;
constexpr uint16_t kWarningLimit = 96;
constexpr uint16_t kPassiveLimit = 128;
constexpr uint16_t kBusOffLimit = 256;
constexpr uint32_t kTransmitErrorStep = 8;

// What a board's controller says on entering `state`: an error frame of its class.
uint32_t ErrorFrameStatus(uint32_t errorClass, uint32_t state) {
  return CAN_STATUS_ERROR_FRAME | (errorClass << CAN_STATUS_ERROR_CLASS_SHIFT) | StatusBitOf(state);
}

}  // namespace

uint32_t StateOf(uint16_t rxErrors, uint16_t txErrors) {
  // Only transmit errors lead to bus-off: 300 receive errors with 0 transmit errors give
  // error-passive.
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

ControllerState::ControllerState(bool up) {
  if (!up) {
    busDown_ = true;
    state_ = CAN_STATE_STOPPED;
  }
}

uint32_t ControllerState::CounterWord() const {
  // Each half is capped before it is joined, so a large receive count cannot spill into the
  // transmit half: tx 8 and rx 3 give 0x00080003.
  return (std::min(txErrors_, kCounterLimit) << 16) | std::min(rxErrors_, kCounterLimit);
}

// The controller's own word on its state wins over what its counters suggest.
uint32_t ControllerState::TakeController(const BusEvent& event) {
  if (event.hasCounters) SetCounters(event.rxErrors, event.txErrors);
  if (event.hasState) return EnterState(event.state);
  return event.hasCounters ? EnterState(StateOf(rxErrors_, txErrors_)) : 0;
}

void ControllerState::SetCounters(uint16_t rxErrors, uint16_t txErrors) {
  // Nothing in this class clears the flag again: from the first reported counters on, local
  // counting and the rules both stop.
  controllerCounters_ = true;
  rxErrors_ = rxErrors;
  txErrors_ = txErrors;
}

uint32_t ControllerState::EnterState(uint32_t state) {
  // This leans on the numeric order of the CAN states: stopped and sleeping lie above bus-off and
  // are refused. While the bus is down no reported state is taken; LinkUp must come first.
  if (busDown_ || state == state_ || state > CAN_STATE_BUS_OFF) return 0;
  state_ = state;
  return StatusBitOf(state);
}

void ControllerState::CountError(uint32_t& counter) {
  if (!controllerCounters_ && counter < kCounterLimit) ++counter;
}

uint32_t ControllerState::FollowCounters() {
  // Capped before narrowing, since 0x10000 cast to 16 bits would read as 0 and look error-active.
  const uint32_t next = StateOf(static_cast<uint16_t>(std::min<uint32_t>(rxErrors_, kCounterLimit)),
                                static_cast<uint16_t>(std::min<uint32_t>(txErrors_, kCounterLimit)));
  // The state also moves downwards: a transmit counter going from 96 to 95 returns an error frame
  // status with no state bit in it.
  if (busDown_ || next == state_) return 0;
  state_ = next;
  return ErrorFrameStatus(next == CAN_STATE_BUS_OFF ? CAN_ERR_BUSOFF : CAN_ERR_CRTL, next);
}

uint32_t ControllerState::TransmitError(bool ackError) {
  if (!followsRules() || state_ == CAN_STATE_BUS_OFF) return 0;
  // A lone sender thus climbs from 0 in steps of 8 to 128, error-passive after 16 tries, and stays
  // there instead of reaching bus-off.
  if (ackError && state_ == CAN_STATE_ERROR_PASSIVE) return 0;
  txErrors_ += kTransmitErrorStep;
  return FollowCounters();
}

uint32_t ControllerState::TransmittedWell() {
  // At zero the unsigned counter would wrap; in bus-off only Restart may bring the node back.
  if (!followsRules() || txErrors_ == 0 || state_ == CAN_STATE_BUS_OFF) return 0;
  --txErrors_;
  return FollowCounters();
}

uint32_t ControllerState::ReceiveError() {
  if (!followsRules() || state_ == CAN_STATE_BUS_OFF) return 0;
  if (rxErrors_ < kCounterLimit) ++rxErrors_;
  return FollowCounters();
}

// Above the error-passive limit a good frame brings the counter back below it at once.
uint32_t ControllerState::ReceivedWell() {
  if (!followsRules() || rxErrors_ == 0 || state_ == CAN_STATE_BUS_OFF) return 0;
  // A count of 200 drops to 127, while 100 drops to 99.
  rxErrors_ = rxErrors_ >= kPassiveLimit ? kPassiveLimit - 1 : rxErrors_ - 1;
  return FollowCounters();
}

uint32_t ControllerState::GoBusOff() {
  if (!followsRules() || state_ == CAN_STATE_BUS_OFF) return 0;
  // Raises the counter and lets FollowCounters derive the state, so that both agree and the report
  // is the usual bus-off one.
  txErrors_ = std::max<uint32_t>(txErrors_, kBusOffLimit);
  return FollowCounters();
}

uint32_t ControllerState::Restart() {
  if (!followsRules() || state_ != CAN_STATE_BUS_OFF) return 0;
  // The state is set directly, because FollowCounters would report a controller problem and not a
  // restart.
  rxErrors_ = txErrors_ = 0;
  state_ = CAN_STATE_ERROR_ACTIVE;
  return ErrorFrameStatus(CAN_ERR_RESTARTED, CAN_STATE_ERROR_ACTIVE);
}

void ControllerState::LinkDown() {
  busDown_ = true;
  state_ = CAN_STATE_STOPPED;
}

void ControllerState::LinkUp() {
  // The counters are left as they were; under the rules, the next counted event derives the state
  // from them again.
  busDown_ = false;
  state_ = CAN_STATE_ERROR_ACTIVE;
}

void ControllerState::Started() {
  // Without the test, a call on a running bus would turn a warning or bus-off state into
  // error-active.
  if (busDown_) LinkUp();
}

}  // namespace cansdk
