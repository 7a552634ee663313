// Faults a user asks a node of a software bus to meet (CANSDK_FAULTS), and the dice
// that decide, frame by frame, which transmission or reception meets one, of which
// kind and where. A board's controller meets its bus's faults itself; this is for a
// bus that has none.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "cansdk/bus/bus.h"

namespace cansdk {

constexpr const char* kFaultsSetting = "CANSDK_FAULTS";

// The error a fault makes, as a controller detects it: a transmitter meets bit, form
// and ACK errors, a receiver bit, stuff, form and CRC errors.
enum class ErrorKind { kBit, kStuff, kForm, kCrc, kAck };

struct FaultSettings {
  double txErrorRate = 0;  // of each transmission attempt: destroyed part way, sent again
  double rxErrorRate = 0;  // of each frame received: received in error
  uint64_t seed = 1;
  bool busOffNow = false;
  std::optional<uint64_t> busOffAfter;  // frames sent well, then errors until bus-off
  bool ackOnBus = false;                // acknowledged only while another node receives
  uint32_t restartMs = 100;             // after bus-off; 0: stays off, as can-dev without restart-ms
  // Which frames tx and rx strike: those whose identifier matches (id & idMask ==
  // idValue & idMask; a mask of 0 takes every frame), of them none of the first
  // `after`, then `frames` of them (none given: every one), each at most `errors`
  // times (none given: as often as the dice say).
  uint32_t idValue = 0, idMask = 0;
  uint64_t after = 0;
  std::optional<uint64_t> frames;
  std::optional<uint64_t> errors;
  std::optional<ErrorKind> kind;  // none given: bit errors on transmission, stuff errors on reception
};

// Items separated by commas, each given once: tx:P, rx:P, seed:N, bus-off:now,
// bus-off:N, ack, restart-ms:N, id:0xID[/0xMASK], after:N, frames:N, errors:N,
// kind:K. Numbers in decimal (identifiers in hexadecimal), no blank anywhere. nullopt
// with `why` for a malformed item, one given twice, or items that contradict.
std::optional<FaultSettings> ParseFaults(const std::string& text, std::string& why);

// What an error made of an attempt: the bits it took on the bus up to the error
// (stuffed, from start of frame), and the controller's report of it.
struct DestroyedFrame {
  unsigned bitsSent;
  uint8_t kind;      // error_frame::kBit, ... (bus/error_frames.h)
  uint8_t location;  // where it struck
  bool ack;          // an ACK error: the frame was not acknowledged
};

// The error flag after the error: 6 bits, the delimiter (8) and the intermission (3);
// an error-passive transmitter then waits 8 more (suspend transmission).
constexpr unsigned kErrorFlagBits = 17;
constexpr unsigned kSuspendTransmissionBits = 8;

class FaultDice {
 public:
  // Of a node's transmissions or of its receptions: each throws its own sequence of the
  // one seed.
  enum class Of { kTransmissions, kReceptions };
  FaultDice(const FaultSettings& settings, Of of);

  const FaultSettings& settings() const { return settings_; }
  // Whether the settings make `frame` one the errors strike, counting it among those
  // the identifier selects: once for each frame, before its first attempt.
  bool Strikes(const Frame& frame);
  // Whether an attempt of a struck frame that met `errorsSoFar` errors meets one more.
  bool AttemptFails(uint64_t errorsSoFar);
  // Of a frame of `bits` stuffed bits (intermission included): where the error strikes,
  // and what it is.
  DestroyedFrame Destroy(const Frame& frame, unsigned bits);

 private:
  bool Roll(double rate) { return rate > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < rate; }

  FaultSettings settings_;
  const Of of_;
  const double rate_;
  const ErrorKind kind_;
  std::mt19937_64 random_;
  uint64_t selected_ = 0;  // frames the identifier selected so far
};

}  // namespace cansdk
