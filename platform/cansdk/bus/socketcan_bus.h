// "socketcan:IFNAME": a controller on a Linux CAN interface (can0 of a board, vcan0)
// through a raw CAN socket. Error frames, the kernel's drop count and the interface
// going down or away become bus events; the bit rate goes through netlink (libsocketcan).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/cansdk/bus/bus.h"
#include "platform/common/unique_fd.h"

namespace cansdk {

class SocketCanBus final : public Bus {
 public:
  // nullptr and a one-line reason when IFNAME is no CAN interface or cannot be bound.
  // An interface that is down opens; the first Receive reports it down.
  static std::unique_ptr<SocketCanBus> Open(const std::string& ifname, std::string& error);
  ~SocketCanBus() override = default;
  SocketCanBus(const SocketCanBus&) = delete;
  SocketCanBus& operator=(const SocketCanBus&) = delete;

  bool Send(const Frame& frame) override;
  BusEvent Receive(int timeoutMs) override;
  size_t ReceiveMany(BusEvent* events, size_t capacity, int timeoutMs) override;
  bool SetBitRate(uint32_t bitRate) override;
  // A controller with bit timing of its own is paced by the wire; vcan is not.
  bool NeedsPacing() const override { return !bitTiming_; }
  void Interrupt() override;

  // The controller state that error frames (on a real controller, netlink) last
  // reported, CAN_STATE_STOPPED while down: linux/can/netlink.h's numbers, which
  // cansdk.h's CAN_STATE_* share.
  uint32_t State() const { return state_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;

  using Fd = platform::UniqueFd;

  SocketCanBus(Fd socket, Fd wake, std::string ifname, int ifindex, bool up, bool bitTiming);

  bool ReadOne(BusEvent& event);
  void Classify(const void* bytes, size_t size, BusEvent& event);
  void NoteErrorFrame(const Frame& frame, BusEvent& event);
  // Whether the interface is there and up; rebinds when it came back under a new index.
  bool InterfaceUp();
  bool ComeBack();
  void GoDown();
  void ReadCounters(BusEvent& event);
  void ReadKernelDrops();

  const Fd socket_;
  const Fd wake_;
  const std::string ifname_;
  const bool bitTiming_;
  std::atomic<bool> down_;
  std::atomic<bool> checkNow_{false};       // a send saw the interface go
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> reconfiguring_{false};  // SetBitRate has it down on purpose
  std::atomic<uint32_t> state_;
  // Receive thread only:
  int ifindex_;
  bool goneAway_ = false;  // unregistered: the socket lost its binding
  uint32_t kernelDrops_ = 0;
  bool berrReadable_ = true;
  Clock::time_point nextCheck_;
};

// What OpenBus calls for "socketcan:IFNAME".
std::unique_ptr<Bus> OpenSocketCanBus(const std::string& ifname, std::string& error);

}  // namespace cansdk
