// One narrow interface for every bus a controller can sit on (virtual UDP bus,
// SocketCAN, the in-process test bus). The controller model is written once on top
// of it; a backend only moves frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cansdk {

// Identifiers run below these: 11 bits standard, 29 bits extended.
constexpr uint32_t kStandardIdLimit = 0x800;
constexpr uint32_t kExtendedIdLimit = 0x20000000;

struct Frame {
  uint32_t id = 0;
  bool extended = false;
  bool remote = false;
  bool error = false;  // error frame: id holds the error class
  uint8_t length = 0;  // 0..8
  uint8_t data[8] = {};
};

struct BusEvent {
  enum class Kind {
    kNone,      // time-out: nothing happened
    kFrame,     // a frame from another node
    kBadFrame,  // something arrived that is no classic CAN frame; dropped
    kDown,      // the bus went away (interface down or gone)
    kUp,        // it is back
  };
  Kind kind = Kind::kNone;
  Frame frame;
  // Frames of other nodes lost below the backend since it opened (a running total),
  // reported with any event.
  uint32_t lostTotal = 0;
  // Controller state and error counters where the bus has real ones.
  // Controller state where the bus reports one (CAN_STATE_* of cansdk.h, which
  // linux/can/netlink.h's numbers share).
  bool hasState = false;
  uint8_t state = 0;
  bool hasCounters = false;
  uint16_t rxErrors = 0;
  uint16_t txErrors = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // False when the frame could not be sent; the backend has tried what it can.
  virtual bool Send(const Frame& frame) = 0;
  // Waits up to timeoutMs for the next event. A node never sees its own frames.
  virtual BusEvent Receive(int timeoutMs) = 0;
  // Like Receive, but takes up to `capacity` events that are ready together, so that
  // a burst costs the controller one wake-up. Always fills at least one (kNone after
  // the time-out).
  virtual size_t ReceiveMany(BusEvent* events, size_t capacity, int timeoutMs) {
    (void)capacity;
    events[0] = Receive(timeoutMs);
    return 1;
  }
  // Sets the bit rate on the bus itself; false when this bus has no bit timing of
  // its own or refused, and the controller then paces in software.
  virtual bool SetBitRate(uint32_t bitRate) { (void)bitRate; return false; }
  // Whether the controller must pace transmissions itself to the bit rate.
  virtual bool NeedsPacing() const { return true; }
  // Makes a Receive that waits now (or the next one) return kNone at once, so that a
  // channel closes without waiting out the time-out. May be called from any thread.
  virtual void Interrupt() {}
};

// Opens the bus a platform setting names ("udp:GROUP:PORT", "mem:NAME", "none").
// nullptr and a one-line reason in error when it cannot.
std::unique_ptr<Bus> OpenBus(const std::string& setting, std::string& error);
// Whether a setting is well formed, without opening anything ("none" is); false with
// a one-line reason, so that a bad setting can be told from a bus that fails to open.
bool CheckBusSetting(const std::string& setting, std::string& error);

}  // namespace cansdk
