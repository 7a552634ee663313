// The in-process test bus behind the setting "mem:NAME", which only test programs
// know: linking this registers it with OpenBus. Every channel opened on mem:NAME is a
// node of that bus, and a test joins it as one more node through MemoryBusPeer, so
// the program can be driven through the real driver and kernel without sockets. No
// pacing unless a test asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cansdk/bus/bus.h"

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

  // To every other node on the bus.
  void Send(const Frame& frame);
  // As one arrival: a node that wakes for them takes them all in one batch, as a
  // controller does frames that came back to back.
  void SendTogether(const std::vector<Frame>& frames);
  // The next frame another node sent (FIFO, unbounded); false after timeoutMs
  // (0: do not wait) with nothing.
  bool Receive(Frame& out, int timeoutMs);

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
  // The channels that open from now on have controllers that meet the bus's faults
  // themselves, as a board's do: they take no faults a user asks for.
  void ControllersOfTheirOwn();

  // Nodes on the bus now, this peer included.
  size_t Nodes() const;

 private:
  std::shared_ptr<MemoryBusNode> node_;
};

}  // namespace cansdk
