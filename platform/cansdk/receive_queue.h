// A controller's receive side without its thread: the message buffers joined in chains,
// the bounded queue of frames they hold, and what the queue counts for CANGetStatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cansdk.h"
#include "cansdk/bus/bus.h"

namespace cansdk {

constexpr int kMessageBuffers = 64;
constexpr size_t kReceiveQueueFrames = 4096;

class ReceiveQueue {
 public:
  explicit ReceiveQueue(size_t capacity = kReceiveQueueFrames);

  // The buffer word of CANPrepareMB (chain << 16 | buffer) and format (1: extended); false
  // when either is out of range.
  bool Prepare(uint32_t bufferWord, uint32_t format);
  // A frame of another node, stamped in ms. True when it starts an overrun: the queue
  // is full, and no frame has been held since the last one was reported.
  bool StoreBeginsOverrun(const Frame& frame, uint16_t stamp);
  // Frames lost below the controller, as the bus's running total. True as for StoreBeginsOverrun.
  bool LossBeginsOverrun(uint32_t lostTotal);
  // A frame that was seen but could not be kept at all (undecodable).
  void CountDrop() { ++drop_; }
  // Delivers the first waiting frame a descriptor of the request can take. Frames no
  // descriptor takes are dropped on the way, so the queue never stalls on them.
  bool Deliver(TransferRequest& request);

  size_t waiting() const { return waiting_; }
  uint32_t received() const { return rx_; }
  uint32_t delivered() const { return del_; }
  // Lost here and below: the queue full, no descriptor to take it, undecodable.
  uint32_t dropped() const { return drop_ + lostBelow_; }

 private:
  struct MessageBuffer {
    bool prepared = false;
    bool extended = false;
    uint8_t chain = 0;  // number of the chain's first buffer
  };
  struct Held {
    Frame frame;
    uint16_t stamp;
    uint8_t chain;
    uint8_t buffer;
  };

  // Per format: the buffers that take its frames in turn, those of the chain of its
  // lowest prepared buffer, in order; made anew by each Prepare.
  struct Turns {
    uint8_t chain = 0;
    uint8_t count = 0;
    uint8_t buffers[kMessageBuffers] = {};
  };

  bool Overrun();
  void MakeTurns(bool extended);

  MessageBuffer buffers_[kMessageBuffers];
  Turns turns_[2];
  uint8_t lastBuffer_[2] = {0xFF, 0xFF};  // per format: the buffer that took the last frame
  std::vector<Held> ring_;
  size_t head_ = 0, waiting_ = 0;
  bool overrun_ = false;
  uint32_t rx_ = 0, del_ = 0, drop_ = 0, lostBelow_ = 0;
};

}  // namespace cansdk
