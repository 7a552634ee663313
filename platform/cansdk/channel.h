// One CAN controller on a bus: its receive thread, which feeds the receive queue and the
// controller state, the status words it batches, and the driver's two named events.
// The six operations in cansdk.cpp are thin calls into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cansdk.h"
#include "cansdk/bus/bus.h"
#include "cansdk/channel_locks.h"
#include "cansdk/controller_state.h"
#include "cansdk/delivery_queue.h"
#include "cansdk/faults.h"
#include "cansdk/pacing/pacer.h"
#include "cansdk/receive_queue.h"
#include "cansdk/sent_frames.h"
#include "kernel/driver_event.h"
#include "kernel/handle_table.h"

namespace cansdk {

constexpr uint32_t kMinBitRate = 10'000;
constexpr uint32_t kMaxBitRate = 1'000'000;
// Until CANSetClockRate says otherwise.
constexpr uint32_t kDefaultBitRate = 1'000'000;

// When transmissions are paced in software to the bit rate (CANSDK_PACING).
enum class Pacing {
  kOff,     // never: as fast as the bus takes them
  kOn,      // where the bus does not time frames itself
  kAlways,  // also on a controller with bit timing (an emulated one delivers at once)
};

class Channel final : public kernel::KernelObject {
 public:
  // Takes the bus and its shared time, makes the named events and starts the receive
  // thread. label names the controller in what the driver says of it ("CAN1"); faults:
  // what this node is to meet on a bus that models them (ModelsFaults), nullopt: none.
  static std::shared_ptr<Channel> Open(OpenedBus opened, Pacing pacing, const std::optional<FaultSettings>& faults,
                                       std::string label, std::string& error);
  // Stops and joins the receive thread, then lets go of the events and the bus.
  ~Channel() override;

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Only Open makes channels; the key lets it use make_shared.
  class Key {
    friend class Channel;
    Key() = default;
  };
  Channel(Key, OpenedBus opened, Pacing pacing, const std::optional<FaultSettings>& faults, std::string label,
          HANDLE messageEvent, HANDLE statusEvent);

  const std::string& label() const { return label_; }

  // False with a one-line reason when the rate is out of range or the bus refused it.
  bool SetBitRate(uint32_t bitRate, std::string& error);
  bool Prepare(uint32_t bufferWord, uint32_t format);
  // The receive and send halves of CANTransfer; the request is already checked.
  bool Receive(TransferRequest& request);
  bool Send(TransferRequest& request);
  void Status(ChannelStatus& out);

  // Whether a paced frame's stamped end may lie this far ahead of the moment it is read:
  // its sender's window and the next node's, and the frame.
  static constexpr int64_t kStampAheadNs = 2 * BusTime::kNodeWindowNs;

 private:
  void ReceiveLoop();
  // How the receive thread waits next: for what comes, with nothing held; for what
  // comes, but no longer than the first held frame is due, while nodes outside the
  // shared time send (it may be the node that books their frames); or asleep until
  // then, holding only frames the shared time booked, which their senders let go ahead
  // of their time.
  enum class ReceiveWait { kForArrivals, kForArrivalsUntilDue, kUntilDue };
  ReceiveWait NextWait(int64_t nowNs) const;
  // Waits as NextWait says, then takes what came.
  size_t ReceiveNext(BusEvent* batch);
  // While no sender is at it, now and then: a node that only listens keeps its place
  // in the shared time too.
  void KeepPlace(int64_t nowNs);
  // Hands on what is due of what came and was held, and holds the rest.
  void HandOn(const BusEvent* batch, size_t count);
  // What the frames of one batch are weighed against, worked out once for it.
  struct Arrivals {
    int64_t nowNs;
    int64_t staleNs;          // a stamped end before this is taken as the moment heard,
    int64_t latestNs;         // and one after this, of a node outside the shared time,
    int64_t latestMemberNs;   // or of one of its nodes
    uint16_t lastSender = 0;  // looked up last, and whether it shares the time
    bool lastMember = false;
  };
  Arrivals ArrivalsNow() const;
  // A frame as it is read off the bus: booked on the bus time where its sender did not
  // book it; returns when it is to be handed on (its end, or now).
  int64_t Arrive(const BusEvent& event, Arrivals& arrivals);
  // Sends a frame of `bits` bit times, paced where the channel paces, with the time a
  // frame of it that another node's error destroyed takes to go again.
  bool PutOnBus(const Frame& frame, unsigned bits, uint32_t key) {
    const unsigned again = owedBits_.load(std::memory_order_relaxed) ? owedBits_.exchange(0) : 0;
    const int64_t endNs = Paced() ? pacer_.Transmit(bits + again, key) : pacer_.clock().NowNs();
    if (!bus_->Send(frame, endNs)) return false;
    sent_.Note(endNs, bits);
    return true;
  }
  // Whether this channel times its transmissions in software: decided when it opens,
  // as whether its bus times frames itself is.
  bool Paced() const { return paced_; }
  // All below with the controller's lock held.
  void OnEvent(const BusEvent& event);
  // The status word of what an error frame heard says; `change`, the word of the change
  // of state it made.
  uint32_t HeardErrorFrame(const BusEvent& event, uint32_t& change);
  // A word of a change of state (the controller's, the link's) is raised on its own,
  // after those before it; one of errors alone joins the batch being received, raised
  // once at its end (RaiseBatch), as a controller coalesces its interrupts.
  void Raise(uint32_t statusWord, bool change);
  void RaiseBatch();
  // Outside a batch (a send): raised now.
  void RaiseAtOnce(uint32_t statusWord, bool change) {
    Raise(statusWord, change);
    RaiseBatch();
  }
  void PublishWaiting();

  // The faults asked for (channel_faults.cpp). With the transmission's lock:
  bool SendWithFaults(const Frame& frame);
  bool TransmitWithFaults(const Frame& frame);
  bool HoldUnacknowledged(const Frame& frame, int64_t deadlineNs);
  void SendHeld(int64_t deadlineNs);
  void ExpireHeld(int64_t nowNs);
  // Whether another node takes this node's frames now: by the frames it heard from
  // others in the last second, or as the bus tells (Bus::OthersReceive).
  Bus::Receivers Acknowledgement(int64_t nowNs);
  bool AwaitOnBus(int64_t deadlineNs);
  bool SendUnacknowledged(const Frame& frame);
  // The receive thread's part: held frames, the restart, and one received frame.
  void ServeHeld();
  int ReceiveWaitMs(int usualMs) const;
  // With the controller's lock: whether a frame received meets an error, and what
  // its controller then says (0: received well, or nothing to say); `kept` is false
  // when the frame is lost to this node.
  uint32_t ReceiveWithFaults(const BusEvent& event, bool& kept, uint32_t& change);
  // The reports of errors this node's receptions met that go on the bus: sent once the
  // controller's lock is let go.
  void SendReports();
  void MeetAckErrors();
  void RestartIfDue(int64_t nowNs);
  void NoteBusOff();

  const std::unique_ptr<Bus> bus_;
  const bool paced_;
  const std::string label_;
  const HANDLE messageEvent_;
  const HANDLE statusEvent_;
  // The same two events, signalled without a handle lookup.
  const kernel::DriverEvent message_;
  const kernel::DriverEvent status_;

  friend class PacerProbe;  // tests see the time it paces on

  ChannelLocks locks_;
  Pacer pacer_;  // transmission's lock for Transmit and SetBitRate; Heard from any thread
  // These four with the controller's lock.
  ReceiveQueue queue_;
  ControllerState state_;
  uint32_t glob_ = 0;
  uint32_t batchStatus_ = 0;  // the status words of the batch, OR'ed

  // Faults (null: none asked for). Transmission's lock: txDice_, sentWell_, busOffDone_,
  // held_; controller's lock: rxDice_, restartAtNs_.
  std::unique_ptr<FaultDice> txDice_, rxDice_;
  uint64_t sentWell_ = 0;
  bool busOffDone_ = false;
  struct Held {
    Frame frame;
    int64_t sinceNs;
  };
  std::deque<Held> held_;  // what an unacknowledged controller keeps trying
  std::atomic<bool> holding_{false};
  std::atomic<int64_t> heardAtNs_{INT64_MIN / 2};  // another node's last frame
  std::atomic<int64_t> restartAtNs_{INT64_MAX};
  struct Report {
    Frame frame;
    int64_t endNs;  // of the frame it destroyed
  };
  std::vector<Report> reports_;  // receive thread only

  // The frames this node sent last (sending thread, read by the receive thread), and
  // the bits of those another node's error destroyed, booked with the next frame.
  SentFrames sent_;
  std::atomic<unsigned> owedBits_{0};

  // Receive thread only: frames heard before their end, and when a frame of a node
  // outside the shared time (another host, python-can) was last heard.
  DeliveryQueue delivery_;
  int64_t othersHeardAtNs_ = INT64_MIN / 2;
  int64_t placeKeptAtNs_ = 0;

  std::atomic<bool> stopping_{false};
  std::thread receiver_;
};

}  // namespace cansdk
