// The receive queue: which buffer of which chain takes a frame, and the frames waiting
// for the program in the order they arrived.
#include "cansdk/receive_queue.h"

#include <cstring>

namespace cansdk {

ReceiveQueue::ReceiveQueue(size_t capacity) : ring_(capacity) {}

bool ReceiveQueue::Prepare(uint32_t bufferWord, uint32_t format) {
  const uint32_t number = bufferWord & 0xFFFF, chain = bufferWord >> 16;
  if (number >= kMessageBuffers || chain >= kMessageBuffers || format > 1) return false;
  MessageBuffer& buffer = buffers_[number];
  buffer.prepared = true;
  buffer.extended = format == 1;
  buffer.chain = static_cast<uint8_t>(chain == 0 ? number : chain);
  MakeTurns(false);
  MakeTurns(true);
  return true;
}

void ReceiveQueue::MakeTurns(bool extended) {
  Turns& turns = turns_[extended];
  turns.count = 0;
  // The chain of the lowest-numbered buffer prepared for this format takes its frames.
  for (const MessageBuffer& b : buffers_) {
    if (b.prepared && b.extended == extended) {
      turns.chain = b.chain;
      break;
    }
  }
  for (int n = 0; n < kMessageBuffers; ++n) {
    const MessageBuffer& b = buffers_[n];
    if (b.prepared && b.extended == extended && b.chain == turns.chain)
      turns.buffers[turns.count++] = static_cast<uint8_t>(n);
  }
}

bool ReceiveQueue::StoreBeginsOverrun(const Frame& frame, uint16_t stamp) {
  const Turns& turns = turns_[frame.extended];
  if (turns.count == 0) return false;  // no buffer for it: seen, not received
  if (waiting_ == ring_.size()) {
    ++drop_;
    return Overrun();
  }
  // The chain's buffers of this format take frames in turn.
  const uint8_t chain = turns.chain;
  const int last = lastBuffer_[frame.extended];
  uint8_t buffer = turns.buffers[0];
  for (uint8_t i = 0; i < turns.count; ++i) {
    if (turns.buffers[i] > last) {
      buffer = turns.buffers[i];
      break;
    }
  }
  lastBuffer_[frame.extended] = buffer;

  ring_[(head_ + waiting_) % ring_.size()] = Held{frame, stamp, chain, buffer};
  ++waiting_;
  ++rx_;
  overrun_ = false;
  return false;
}

bool ReceiveQueue::LossBeginsOverrun(uint32_t lostTotal) {
  if (lostTotal <= lostBelow_) return false;
  lostBelow_ = lostTotal;
  return Overrun();
}

bool ReceiveQueue::Overrun() {
  if (overrun_) return false;  // once per overrun, until a frame is held again
  overrun_ = true;
  return true;
}

bool ReceiveQueue::Deliver(TransferRequest& request) {
  while (waiting_ > 0) {
    const Held held = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --waiting_;
    BufferDescriptor* d = nullptr;
    uint32_t index = 0;
    for (; index < request.descriptorCount; ++index) {
      if (request.descriptors[index].buffer == held.chain) {
        d = &request.descriptors[index];
        break;
      }
    }
    if (!d) {
      ++drop_;
      continue;
    }
    d->id = held.frame.id;
    d->length = held.frame.length;
    d->extended = held.frame.extended ? 1 : 0;
    d->stamp = held.stamp;
    // Only the frame's bytes: the rest of the buffer keeps what it held.
    if (!held.frame.remote) std::memcpy(d->data, held.frame.data, held.frame.length);
    if (d->resultAddress) *d->resultAddress = held.buffer;
    request.served = static_cast<int32_t>(index + 1);
    ++del_;
    return true;
  }
  return false;
}

}  // namespace cansdk
