// A controller's state and error counters, as what it meets on its bus moves them:
// plain values, no lock and no bus, so that each rule can be checked on its own.
#pragma once

#include <cstdint>

#include "cansdk.h"
#include "cansdk/bus/bus.h"

namespace cansdk {

// The state a controller's two error counters put it in (thresholds 96, 128, 256).
uint32_t StateOfCounters(uint16_t rxErrors, uint16_t txErrors);
// The status bit that reports entering `state`; 0 for a state that has none.
uint32_t StatusBitOf(uint32_t state);
// The status word of an error frame of class `errorClass` (bus/error_frames.h).
uint32_t ErrorFrameStatus(uint32_t errorClass);

class ControllerState {
 public:
  // What moves the state and the counters. kReports: a real controller, whose own
  // reports (its error frames, its link's state) say both. A controller in software
  // (the virtual bus) moves by what it meets: kRules, by ISO 11898-1's fault
  // confinement (CANSDK_FAULTS); kCounts, only counting the errors it sees, which move
  // no state. What other nodes report of themselves never moves a controller in
  // software: on a wire another node's error frame is an error flag, nothing more.
  enum class Model { kReports, kCounts, kRules };

  // A controller found stopped (an interface still down) starts so, with no change
  // to report.
  ControllerState(bool up, Model model);

  uint32_t state() const { return state_; }
  // The CANGetStatus word: transmit errors in the high half, receive errors in the low.
  uint32_t CounterWord() const;
  // Off the bus a controller takes no part in it: it sends nothing, and one in software
  // hears nothing (what a real one's bus still hands on, it heard).
  bool OnBus() const { return state_ != CAN_STATE_BUS_OFF; }
  bool Hears() const { return model_ == Model::kReports || OnBus(); }
  // A controller alone on its bus meets an ACK error at every try: by the rules its
  // counter climbs until error-passive, and no further.
  bool MeetsAckErrors() const { return model_ == Model::kRules && state_ < CAN_STATE_ERROR_PASSIVE; }
  // Whether its receive errors destroy the frame for every node: an error-active
  // controller's error flag is dominant; an error-passive one's is not.
  bool SendsActiveErrorFlags() const { return state_ < CAN_STATE_ERROR_PASSIVE; }

  // Each of the following returns the status word of the change of state it made (0:
  // none): the error frame a board's controller raises for it, or, of a real
  // controller's report, the state's bit.

  // What a real controller says of itself (a kController event, or the facts of one
  // of its error frames); a controller in software takes none.
  uint32_t Reported(const BusEvent& event);
  // An error seen here: an error frame on the bus, an undecodable frame.
  uint32_t ErrorSeen();
  // A send that failed before the bus: counted as the errors seen are, but no error
  // of the bus where the rules count.
  void SendFailed();
  // ackError: no node acknowledged, which does not count against an error-passive sender.
  uint32_t TransmitError(bool ackError);
  // A frame of its own that another node's error flag destroyed: a transmit error by
  // the rules, else counted as an error seen.
  uint32_t OwnFrameDestroyed() { return model_ == Model::kRules ? TransmitError(false) : ErrorSeen(); }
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
  // The one place the state changes: to `next`, with the error frame class of the
  // report that says so (0: the state's bit alone).
  uint32_t Become(uint32_t next, uint32_t errorClass);
  uint32_t FollowCounters();
  void Count(uint32_t& counter);

  const Model model_;
  uint32_t state_ = CAN_STATE_ERROR_ACTIVE;
  bool busDown_ = false;
  bool ownCounters_ = false;  // a real controller reported counters of its own
  uint32_t rxErrors_ = 0, txErrors_ = 0;
};

}  // namespace cansdk
