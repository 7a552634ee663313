/*
 * Reads what a SocketCAN error frame says: class bits from the id, details from the data bytes.
 * The facts go into the event that carries the frame, while the overrun test only answers yes or
 * no.
 */
#include "cansdk/bus/error_frames.h"

#include <linux/can/error.h>
#include <linux/can/netlink.h>

namespace cansdk {

namespace {

// The state an error frame reports, if any: the first class that says one wins.
bool StateOf(uint32_t errorClass, uint8_t controller, uint8_t& state) {
  // The classes with a meaning of their own come before data[1] is looked at, so a frame with both
  // restarted and bus-off set gives error active.
  if (errorClass & CAN_ERR_RESTARTED) {
    state = CAN_STATE_ERROR_ACTIVE;
  } else if (errorClass & CAN_ERR_BUSOFF) {
    state = CAN_STATE_BUS_OFF;
  } else if (!(errorClass & CAN_ERR_CRTL)) {
    return false;
  } else if (controller & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) {
    // Passive is tested before warning: RX_WARNING with TX_PASSIVE gives error passive.
    state = CAN_STATE_ERROR_PASSIVE;
  } else if (controller & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) {
    state = CAN_STATE_ERROR_WARNING;
  } else if (controller & CAN_ERR_CRTL_ACTIVE) {
    state = CAN_STATE_ERROR_ACTIVE;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void TakeErrorFacts(BusEvent& event) {
  if (event.kind != BusEvent::Kind::kFrame || !event.frame.error) return;
  const Frame& frame = event.frame;
#ifdef CAN_ERR_CNT
  if (frame.id & CAN_ERR_CNT) {
    event.hasCounters = true;
    event.txErrors = frame.data[6];
    event.rxErrors = frame.data[7];
  }
#endif
  // Where no state is found, event.state keeps its value and hasState is false.
  event.hasState = StateOf(frame.id, frame.data[1], event.state);
}

bool ReportsReceiveOverrun(const Frame& errorFrame) {
  return (errorFrame.id & CAN_ERR_CRTL) && (errorFrame.data[1] & CAN_ERR_CRTL_RX_OVERFLOW);
}

}  // namespace cansdk
