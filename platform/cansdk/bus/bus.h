// One narrow interface for every bus a controller can sit on (virtual UDP bus,
// SocketCAN, and any a test program registers). The controller model is written once on top
// of it; a backend only moves frames and reports what its bus tells it, as facts.
#pragma once

#include <linux/can/netlink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cansdk/pacing/bus_time.h"

namespace cansdk {

// Identifiers run below these: 11 bits standard, 29 bits extended.
constexpr uint32_t kStandardIdLimit = 0x800;
constexpr uint32_t kExtendedIdLimit = 0x20000000;

struct Frame {
  uint32_t id = 0;
  bool extended = false;
  bool remote = false;
  bool error = false;  // error frame: id holds the error class, data its details
  uint8_t length = 0;  // 0..8
  uint8_t data[8] = {};
};

struct BusEvent {
  enum class Kind {
    kFrame,       // a frame from another node, or an error frame of the bus
    kBadFrame,    // something arrived that is no classic CAN frame; dropped
    kLinkDown,    // the bus went away (interface down or gone)
    kLinkUp,      // it is back
    kController,  // what the controller itself says of its state and error counters
    kLost,        // more frames of other nodes were lost below the backend
  };
  Kind kind = Kind::kFrame;
  Frame frame;  // kFrame
  // kFrame: the node of this machine that sent it, by the number the bus's shared time
  // knows it by (OpenedBus::time); 0 for any other sender.
  uint16_t sender = 0;
  // kController, and kFrame with an error frame (decoded by the backend): each part
  // only where the controller reports it.
  bool hasState = false;
  uint8_t state = CAN_STATE_ERROR_ACTIVE;
  bool hasCounters = false;
  uint16_t rxErrors = 0;
  uint16_t txErrors = 0;
  // kLost: frames lost since the bus opened, a running total.
  uint32_t lostTotal = 0;
  // kFrame: when its last bit left the bus (CLOCK_MONOTONIC), as its sender stamped it
  // (Bus::Send); 0 where the frame carries no time (SocketCAN, most python-can nodes).
  int64_t endNs = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // False when the frame could not be sent; the backend has tried what it can. endNs:
  // when the frame's bits end on the bus as this node paced it, or the moment it is
  // sent where nothing paced it (CLOCK_MONOTONIC); a bus that can carry it with the
  // frame does, for the other nodes' BusEvent::endNs.
  virtual bool Send(const Frame& frame, int64_t endNs) = 0;
  // Waits up to timeoutNs (0: not at all) for the bus, then takes up to `capacity`
  // events that are ready together; where a stream is coming, it lets the stream's next
  // part gather within that time, so that a burst costs the controller one wake-up.
  // Returns how many it took; 0 after the time-out, an Interrupt, or a wake-up that
  // brought nothing (callers that wait for something loop). A node never sees its own
  // frames.
  virtual size_t Receive(BusEvent* events, size_t capacity, int64_t timeoutNs) = 0;
  // Sleeps up to timeoutNs without taking anything from the bus: what comes meanwhile
  // waits for the next Receive.
  virtual void Sleep(int64_t timeoutNs) = 0;
  // Makes a Receive or Sleep that waits now (or the next one) return at once, so that a
  // channel closes without waiting out the time-out. May be called from any thread.
  virtual void Interrupt() = 0;
  // Sets the bit rate on the bus itself where it has bit timing of its own, and
  // returns once the bus carries frames again; false with a one-line reason when it
  // cannot. A bus without bit timing accepts any rate.
  virtual bool SetBitRate(uint32_t bitRate, std::string& error) = 0;
  // Whether the bus spaces frames to the bit rate itself, as a real controller does;
  // for any other bus the controller paces transmissions in software.
  virtual bool TimesFrames() const = 0;
  // Whether the bus carries frames now. The channel asks when it opens and after a
  // bit-rate change it made itself; any other change comes as kLinkDown or kLinkUp.
  virtual bool Up() const { return true; }
  // Whether the node's controller is software that can meet the faults a user asks for
  // (CANSDK_FAULTS); a real controller meets its bus's own.
  virtual bool ModelsFaults() const { return false; }
  // Whether another node that receives is on the bus now, as far as this node can tell:
  // whether its frames are acknowledged; kUnknown where the bus cannot tell at all
  // (WhyReceiversUnknown says why). Asked only where ModelsFaults, by one thread at a
  // time.
  enum class Receivers { kNone, kOthers, kUnknown };
  virtual Receivers OthersReceive() { return Receivers::kOthers; }
  virtual std::string WhyReceiversUnknown() const { return ""; }
};

// What opening a bus gave: the bus, or nullptr with a one-line reason, and whether
// the setting itself was at fault (malformed) rather than the bus it names.
struct OpenedBus {
  std::unique_ptr<Bus> bus;
  // The time the bus's paced nodes share, where it has one; the channel paces on it.
  std::shared_ptr<BusTime> time;  // held by the pacer, and by the backend that reads it
  std::string error;
  bool badSetting = false;

  static OpenedBus Failed(std::string reason, bool badSetting = false) {
    OpenedBus failed;
    failed.error = std::move(reason);
    failed.badSetting = badSetting;
    return failed;
  }
};

}  // namespace cansdk
