// Faults a user asks a node of a software bus to meet (CANSDK_FAULTS), and the dice
// that decide, frame by frame, which transmission or reception meets one. A board's
// controller meets its bus's faults itself; this is for a bus that has none.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "cansdk/bus/bus.h"

namespace cansdk {

constexpr const char* kFaultsSetting = "CANSDK_FAULTS";

struct FaultSettings {
  double txErrorRate = 0;  // of each transmission attempt: destroyed part way, sent again
  double rxErrorRate = 0;  // of each frame received: received in error
  uint64_t seed = 1;
  bool busOffNow = false;
  std::optional<uint64_t> busOffAfter;  // frames sent well, then errors until bus-off
  bool ackOnBus = false;                // acknowledged only while another node receives
  uint32_t restartMs = 100;             // after bus-off; 0: stays off, as can-dev's default
};

// Items separated by commas: tx:P, rx:P, seed:N, bus-off:now, bus-off:N, ack,
// restart-ms:N. nullopt with `why` for a malformed one.
std::optional<FaultSettings> ParseFaults(const std::string& text, std::string& why);

// The bits of a frame up to and including a destroyed one, and the error frame the
// node then puts on the bus, as SocketCAN reports a bus error (linux/can/error.h).
struct DestroyedFrame {
  unsigned bitsSent;
  Frame errorFrame;
};

class FaultDice {
 public:
  // stream: which of a node's dice (its transmissions', its receptions'), so that each
  // throws its own sequence of the one seed.
  FaultDice(const FaultSettings& settings, uint64_t stream)
      : settings_(settings), random_(settings.seed ^ (stream * 0x9E3779B97F4A7C15ull)) {}

  const FaultSettings& settings() const { return settings_; }
  bool TransmitFails() { return Roll(settings_.txErrorRate); }
  bool ReceptionFails() { return Roll(settings_.rxErrorRate); }
  // Where in a frame of `bits` stuffed bits (intermission included) an error strikes.
  DestroyedFrame Destroy(const Frame& frame, unsigned bits);

 private:
  bool Roll(double rate) { return rate > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < rate; }

  FaultSettings settings_;
  std::mt19937_64 random_;
};

// The error frame of a bus error that strikes `frame` at bit `bit` (0: start of frame).
Frame BusErrorFrame(const Frame& frame, unsigned bit);

}  // namespace cansdk
