// A controller's state and error counters, as facts from its bus move them: plain
// values, no lock and no bus, so that each rule can be checked on its own.
#pragma once

#include <cstdint>

#include "cansdk.h"
#include "cansdk/bus/bus.h"

namespace cansdk {

// The state a controller's two error counters put it in (thresholds 96, 128, 256).
uint32_t StateOf(uint16_t rxErrors, uint16_t txErrors);
// The status bit that reports entering `state`; 0 for a state that has none.
uint32_t StatusBitOf(uint32_t state);

class ControllerState {
 public:
  // A controller found stopped (an interface still down) starts so, with no change
  // to report.
  explicit ControllerState(bool up);

  uint32_t state() const { return state_; }
  uint32_t rxErrors() const { return rxErrors_; }
  uint32_t txErrors() const { return txErrors_; }
  // The CANGetStatus word: transmit errors in the high half, receive errors in the low.
  uint32_t CounterWord() const;

  // The state and counters a controller report or an error frame carries. Returns the
  // status bit of a state it entered, else 0.
  uint32_t TakeController(const BusEvent& event);
  uint32_t EnterState(uint32_t state);
  void SetCounters(uint16_t rxErrors, uint16_t txErrors);
  // An error seen here (an error frame, an undecodable frame): by the rules where they
  // are followed (the status word of a state entered, as below), else counted only while
  // the controller reports no counters of its own.
  uint32_t CountRxError() {
    if (rules_) return ReceiveError();
    CountError(rxErrors_);
    return 0;
  }
  // A send that failed before the bus: counted as the receive errors are, but no error
  // of the bus where the rules count.
  void CountTxError() {
    if (!rules_) CountError(txErrors_);
  }

  // ISO 11898-1's fault confinement, for a node whose faults are modelled here: its
  // counters then move by the rules alone, and each call returns the status word a
  // controller's error frame would raise for the state it entered (0: none).
  void FollowRules() { rules_ = true; }
  // ackError: no node acknowledged, which does not count against an error-passive sender.
  uint32_t TransmitError(bool ackError);
  uint32_t TransmittedWell();
  uint32_t ReceiveError();
  uint32_t ReceivedWell();
  uint32_t GoBusOff();
  // Back on the bus after bus-off: counters cleared, error-active.
  uint32_t Restart();

  void LinkDown();
  void LinkUp();
  // The bus carries frames again because the program set its bit rate: no change to report.
  void Started();

 private:
  void CountError(uint32_t& counter);
  uint32_t FollowCounters();
  // The rules count only while the controller reports no counters of its own.
  bool followsRules() const { return rules_ && !controllerCounters_; }

  uint32_t state_ = CAN_STATE_ERROR_ACTIVE;
  bool busDown_ = false;
  bool controllerCounters_ = false;
  bool rules_ = false;
  uint32_t rxErrors_ = 0, txErrors_ = 0;
};

}  // namespace cansdk
