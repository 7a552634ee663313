// The rules of a CAN controller's fault confinement: which counters mean which state,
// and whose word counts when the controller reports its own.
#include "cansdk/controller_state.h"

#include <algorithm>

namespace cansdk {

namespace {

constexpr uint32_t kCounterLimit = 0xFFFF;
constexpr uint16_t kWarningLimit = 96;
constexpr uint16_t kPassiveLimit = 128;
constexpr uint16_t kBusOffLimit = 256;

}  // namespace

uint32_t StateOf(uint16_t rxErrors, uint16_t txErrors) {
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
  return (std::min(txErrors_, kCounterLimit) << 16) | std::min(rxErrors_, kCounterLimit);
}

// The controller's own word on its state wins over what its counters suggest.
uint32_t ControllerState::TakeController(const BusEvent& event) {
  if (event.hasCounters) SetCounters(event.rxErrors, event.txErrors);
  if (event.hasState) return EnterState(event.state);
  return event.hasCounters ? EnterState(StateOf(rxErrors_, txErrors_)) : 0;
}

void ControllerState::SetCounters(uint16_t rxErrors, uint16_t txErrors) {
  controllerCounters_ = true;
  rxErrors_ = rxErrors;
  txErrors_ = txErrors;
}

uint32_t ControllerState::EnterState(uint32_t state) {
  if (busDown_ || state == state_ || state > CAN_STATE_BUS_OFF) return 0;
  state_ = state;
  return StatusBitOf(state);
}

void ControllerState::CountError(uint32_t& counter) {
  if (!controllerCounters_ && counter < kCounterLimit) ++counter;
}

void ControllerState::LinkDown() {
  busDown_ = true;
  state_ = CAN_STATE_STOPPED;
}

void ControllerState::LinkUp() {
  busDown_ = false;
  state_ = CAN_STATE_ERROR_ACTIVE;
}

void ControllerState::Started() {
  if (busDown_) LinkUp();
}

}  // namespace cansdk
