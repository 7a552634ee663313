// The in-process test bus behind the setting "mem:NAME", which only test programs
// know: linking this registers it with OpenBus. Every channel opened on mem:NAME is a
// node of that bus, and a test joins it as one more node through MemoryBusPeer, so
// the program can be driven through the real driver and kernel without sockets. No
// pacing unless a test asks for it; a test may give the bus a clock of its own, on
// which the channels pace, wait and hand frames on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cansdk/bus/bus.h"
#include "cansdk/pacing/bus_time.h"

namespace cansdk {

class MemoryBusNode;

// A test's node on mem:NAME. The bus exists while any node of it exists: a peer
// made before CANOpenHandle and kept until after CloseHandle sees the whole life
// of the channel.
class MemoryBusPeer {
 public:
  explicit MemoryBusPeer(const std::string& name);
  ~MemoryBusPeer();
  MemoryBusPeer(const MemoryBusPeer&) = delete;
  MemoryBusPeer& operator=(const MemoryBusPeer&) = delete;

  // To every other node on the bus; endNs: the end it carries (0: none).
  void Send(const Frame& frame, int64_t endNs = 0);
  // As one arrival: a node that wakes for them takes them all in one batch, as a
  // controller does frames that came back to back.
  void SendTogether(const std::vector<Frame>& frames);
  // The next frame another node sent (FIFO, unbounded); false after timeoutMs of real
  // time (0: do not wait) with nothing. endNs: the end its sender gave it.
  bool Receive(Frame& out, int timeoutMs, int64_t* endNs = nullptr);

  // Events as a controller sees them on a real bus, to every other node:
  void SendBad();  // something that is no classic CAN frame
  // An error frame of that class, with its details (linux/can/error.h).
  void SendError(uint32_t errorClass, std::vector<uint8_t> data = {});
  // What a controller reports of itself: its state and its error counters.
  void SendController(std::optional<uint8_t> state, std::optional<std::pair<uint16_t, uint16_t>> rxTxErrors);
  void SendDown();  // the bus goes away; sends of the other nodes fail until SendUp
  void SendUp();
  // Frames of this peer lost below the backend: adds to every other node's lost total.
  void LoseFrames(uint32_t count);
  // While set, Send of every other node fails (a transmission that cannot complete).
  void RefuseSends(bool refuse);
  // Whether the controllers on this bus pace to their bit rate in software, as on a
  // bus without timing of its own (off unless a test sets it: the bus then says it
  // times frames itself).
  void SetPacing(bool on);
  // Whether the test's peers acknowledge the channels' frames, as receiving nodes on a
  // wire do (on unless a test turns it off): a channel alone otherwise.
  void Acknowledge(bool on);
  // From now on the channels cannot tell who receives (as without /proc/net/udp).
  void HideReceivers();
  // The channels that open from now on have controllers that meet the bus's faults
  // themselves, as a board's do: they take no faults a user asks for.
  void ControllersOfTheirOwn();
  // The channels that open from now on keep their time on `clock`, which must outlive
  // them: they pace on it, and their receive threads wait on it.
  void DriveTime(BusClock& clock);
  // The channels that open from now on share one bus time, in the shared memory
  // segment `name` (removed by the test), as the virtual bus's nodes do: each knows
  // the others' frames as booked.
  void ShareTime(const std::string& name);

  // Nodes on the bus now, this peer included.
  size_t Nodes() const;

 private:
  std::shared_ptr<MemoryBusNode> node_;
};

}  // namespace cansdk
