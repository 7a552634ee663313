// The controller model, written once for every bus.
#include "cansdk/channel.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "cansdk/frame_bits.h"
#include "common/monotonic.h"

namespace cansdk {

namespace {

// How long the receive thread waits on the bus at a time; Interrupt ends a wait early.
constexpr int kReceiveWaitMs = 250;
constexpr size_t kReceiveBatch = 64;
constexpr uint32_t kCounterLimit = 0xFFFF;
// Error counter thresholds of a CAN controller.
constexpr uint16_t kWarningLimit = 96;
constexpr uint16_t kPassiveLimit = 128;
constexpr uint16_t kBusOffLimit = 256;

uint16_t StampNow() { return static_cast<uint16_t>(platform::MonotonicNs() / 1'000'000); }

uint32_t StateOf(uint16_t rxErrors, uint16_t txErrors) {
  if (txErrors >= kBusOffLimit) return CAN_STATE_BUS_OFF;
  const uint16_t worst = std::max(rxErrors, txErrors);
  if (worst >= kPassiveLimit) return CAN_STATE_ERROR_PASSIVE;
  if (worst >= kWarningLimit) return CAN_STATE_ERROR_WARNING;
  return CAN_STATE_ERROR_ACTIVE;
}

uint32_t StatusBitOf(uint32_t state) {
  switch (state) {
    case CAN_STATE_ERROR_WARNING:
      return CAN_STATUS_WARNING;
    case CAN_STATE_ERROR_PASSIVE:
      return CAN_STATUS_PASSIVE;
    case CAN_STATE_BUS_OFF:
      return CAN_STATUS_BUS_OFF;
    default:
      return 0;
  }
}

// An event the driver does not publish is a private, unnamed one: the controller works
// the same, and nobody can open it by name.
HANDLE MakeEvent(bool published, BOOL manualReset, LPCWSTR name) {
  return CreateEventW(nullptr, manualReset, FALSE, published ? name : nullptr);
}

}  // namespace

PublishedEvents publishedEvents;

std::shared_ptr<Channel> Channel::Open(std::unique_ptr<Bus> bus, Pacing pacing, std::string label, std::string& error) {
  HANDLE message = MakeEvent(publishedEvents.message, TRUE, CANSDK_MESSAGE_EVENT_NAME);
  HANDLE status = MakeEvent(publishedEvents.status, FALSE, CANSDK_STATUS_EVENT_NAME);
  if (!message || !status) {
    if (message) CloseHandle(message);
    if (status) CloseHandle(status);
    error = "cannot create the driver's events";
    return nullptr;
  }
  // The names may live on from an earlier channel: start from nothing waiting.
  ResetEvent(message);
  SetEventData(message, 0);
  ResetEvent(status);
  SetEventData(status, 0);
  auto channel = std::make_shared<Channel>(Key(), std::move(bus), pacing, std::move(label), message, status);
  try {
    channel->receiver_ = std::thread([raw = channel.get()] { raw->ReceiveLoop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the receive thread: ") + e.what();
    return nullptr;
  }
  return channel;
}

Channel::Channel(Key, std::unique_ptr<Bus> bus, Pacing pacing, std::string label, HANDLE messageEvent,
                 HANDLE statusEvent)
    : bus_(std::move(bus)),
      pacing_(pacing),
      label_(std::move(label)),
      messageEvent_(messageEvent),
      statusEvent_(statusEvent),
      message_(messageEvent),
      status_(statusEvent),
      // A controller that delivers at once (an emulated one) must not be handed bursts.
      pacer_(kDefaultBitRate, pacing != Pacing::kAlways || !bus_->TimesFrames()),
      queue_(kReceiveQueueFrames) {
  pacer_.ShareTime(bus_->SharedTime());
  // A controller found stopped (an interface still down) is not a change to report.
  if (!bus_->Up()) {
    busDown_ = true;
    state_ = CAN_STATE_STOPPED;
  }
}

Channel::~Channel() {
  stopping_ = true;
  bus_->Interrupt();
  if (receiver_.joinable()) receiver_.join();
  // The program may still hold the events: leave them saying nothing waits.
  ResetEvent(messageEvent_);
  SetEventData(messageEvent_, 0);
  CloseHandle(messageEvent_);
  CloseHandle(statusEvent_);
}

bool Channel::SetBitRate(uint32_t bitRate, std::string& error) {
  if (bitRate < kMinBitRate || bitRate > kMaxBitRate) {
    error = "bit rate " + std::to_string(bitRate) + " out of range (" + std::to_string(kMinBitRate) + ".." +
            std::to_string(kMaxBitRate) + ")";
    return false;
  }
  std::lock_guard lock(sendMutex_);
  if (!bus_->SetBitRate(bitRate, error)) return false;
  pacer_.SetBitRate(bitRate);
  // Started by this call: the program asked for it, so it is no change to report.
  if (bus_->Up()) {
    std::lock_guard stateLock(mutex_);
    if (busDown_) {
      busDown_ = false;
      state_ = CAN_STATE_ERROR_ACTIVE;
    }
  }
  return true;
}

bool Channel::Prepare(uint32_t bufferWord, uint32_t format) {
  const uint32_t number = bufferWord & 0xFFFF, chain = bufferWord >> 16;
  if (number >= kMessageBuffers || chain >= kMessageBuffers || format > 1) return false;
  std::lock_guard lock(mutex_);
  MessageBuffer& buffer = buffers_[number];
  buffer.prepared = true;
  buffer.extended = format == 1;
  buffer.chain = static_cast<uint8_t>(chain == 0 ? number : chain);
  return true;
}

bool Channel::Receive(TransferRequest& request) {
  std::lock_guard lock(mutex_);
  bool delivered = false;
  while (waiting_ > 0 && !delivered) {
    const Held held = queue_[head_];
    head_ = (head_ + 1) % kReceiveQueueFrames;
    --waiting_;
    BufferDescriptor* d = nullptr;
    uint32_t index = 0;
    for (; index < request.descriptorCount; ++index) {
      if (request.descriptors[index].buffer == held.chain) {
        d = &request.descriptors[index];
        break;
      }
    }
    if (!d) {  // this request cannot take it, and the queue must not stall on it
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
    delivered = true;
  }
  PublishWaiting();
  return delivered;
}

bool Channel::Send(TransferRequest& request) {
  BufferDescriptor& d = request.descriptors[0];
  Frame frame;
  frame.extended = d.extended == 1;
  frame.id = d.id;
  if (frame.id >= (frame.extended ? kExtendedIdLimit : kStandardIdLimit)) return false;
  frame.length = static_cast<uint8_t>(std::min<uint16_t>(d.length, 8));
  std::memcpy(frame.data, d.data, frame.length);

  bool sent;
  {
    std::lock_guard lock(sendMutex_);
    if (Paced()) pacer_.Transmit(FrameBits(frame), ArbitrationKey(frame));
    sent = bus_->Send(frame);
  }
  if (!sent) {
    std::lock_guard lock(mutex_);
    CountError(txErrors_);
    RaiseNow(CAN_STATUS_TX_FAILED);
    return false;
  }
  if (d.resultAddress) *d.resultAddress = d.buffer;
  return true;
}

void Channel::Status(ChannelStatus& out) {
  std::lock_guard lock(mutex_);
  out.rx = rx_;
  out.del = del_;
  out.glob = glob_;
  out.drop = drop_ + lostBelow_;
  out.lastControllerStatus = state_;
  out.errCnt = (std::min(txErrors_, kCounterLimit) << 16) | std::min(rxErrors_, kCounterLimit);
}

void Channel::ReceiveLoop() {
  BusEvent batch[kReceiveBatch];
  while (!stopping_) {
    const size_t n = bus_->Receive(batch, kReceiveBatch, kReceiveWaitMs);
    if (stopping_) break;
    if (n == 0) continue;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < n; ++i) OnEvent(batch[i]);
    // Once per batch: the program wakes once for a burst, and finds all of it.
    RaiseBatch();
    PublishWaiting();
  }
}

void Channel::OnEvent(const BusEvent& event) {
  // One status word per bus event: an error frame and the state it reports are one
  // change, not two that would overwrite each other's datum.
  uint32_t status = 0;
  switch (event.kind) {
    case BusEvent::Kind::kFrame:
      ++glob_;
      if (event.frame.error) {
        CountError(rxErrors_);
        status =
            CAN_STATUS_ERROR_FRAME | ((event.frame.id & 0xFFF) << CAN_STATUS_ERROR_CLASS_SHIFT) | TakeController(event);
      } else {
        Store(event.frame);
      }
      // The frame held the bus; paced nodes that did not book it make room for it.
      if (event.foreign && Paced()) pacer_.Heard(FrameBits(event.frame));
      break;
    case BusEvent::Kind::kBadFrame:
      ++glob_;
      ++drop_;
      CountError(rxErrors_);
      status = CAN_STATUS_BAD_FRAME;
      break;
    case BusEvent::Kind::kLinkDown:
      busDown_ = true;
      state_ = CAN_STATE_STOPPED;
      status = CAN_STATUS_BUS_DOWN;
      break;
    case BusEvent::Kind::kLinkUp:
      busDown_ = false;
      state_ = CAN_STATE_ERROR_ACTIVE;
      status = CAN_STATUS_BUS_UP;
      break;
    case BusEvent::Kind::kController:
      status = TakeController(event);
      break;
    case BusEvent::Kind::kLost:
      NoteLost(event.lostTotal);
      break;
  }
  if (status) Raise(status);
}

void Channel::Store(const Frame& frame) {
  // The chain of the lowest-numbered buffer prepared for this format takes the frame.
  const MessageBuffer* first = nullptr;
  for (const MessageBuffer& b : buffers_) {
    if (b.prepared && b.extended == frame.extended) {
      first = &b;
      break;
    }
  }
  if (!first) return;  // no buffer for it: seen, not received
  if (waiting_ == kReceiveQueueFrames) {
    ++drop_;
    Overrun();
    return;
  }
  // The chain's buffers of this format take frames in turn.
  const uint8_t chain = first->chain;
  const int last = lastBuffer_[frame.extended];
  int next = -1, lowest = -1;
  for (int n = 0; n < kMessageBuffers; ++n) {
    const MessageBuffer& b = buffers_[n];
    if (!b.prepared || b.extended != frame.extended || b.chain != chain) continue;
    if (lowest < 0) lowest = n;
    if (n > last && next < 0) next = n;
  }
  const uint8_t buffer = static_cast<uint8_t>(next >= 0 ? next : lowest);
  lastBuffer_[frame.extended] = buffer;

  queue_[(head_ + waiting_) % kReceiveQueueFrames] = Held{frame, StampNow(), chain, buffer};
  ++waiting_;
  ++rx_;
  overrun_ = false;
}

void Channel::NoteLost(uint32_t lostTotal) {
  if (lostTotal <= lostBelow_) return;
  lostBelow_ = lostTotal;
  Overrun();
}

void Channel::Overrun() {
  if (overrun_) return;  // once per overrun, until a frame is taken again
  overrun_ = true;
  Raise(CAN_STATUS_RX_OVERRUN);
}

bool Channel::Paced() const { return pacing_ == Pacing::kAlways || (pacing_ == Pacing::kOn && !bus_->TimesFrames()); }

void Channel::Raise(uint32_t statusWord) { batchStatus_ |= statusWord; }

void Channel::RaiseBatch() {
  if (batchStatus_ == 0) return;
  RaiseNow(batchStatus_);
  batchStatus_ = 0;
}

void Channel::RaiseNow(uint32_t statusWord) {
  status_.SetData(statusWord);
  status_.Set();
}

void Channel::PublishWaiting() {
  message_.SetData(static_cast<DWORD>(waiting_));
  if (waiting_ > 0) {
    message_.Set();
  } else {
    message_.Reset();
  }
}

// The controller's own word on its state wins over what its counters suggest.
uint32_t Channel::TakeController(const BusEvent& event) {
  if (event.hasCounters) SetCounters(event.rxErrors, event.txErrors);
  if (event.hasState) return EnterState(event.state);
  return event.hasCounters ? EnterState(StateOf(rxErrors_, txErrors_)) : 0;
}

void Channel::SetCounters(uint16_t rxErrors, uint16_t txErrors) {
  controllerCounters_ = true;
  rxErrors_ = rxErrors;
  txErrors_ = txErrors;
}

uint32_t Channel::EnterState(uint32_t state) {
  if (busDown_ || state == state_ || state > CAN_STATE_BUS_OFF) return 0;
  state_ = state;
  return StatusBitOf(state);
}

// A counter of our own, where the controller keeps none.
void Channel::CountError(uint32_t& counter) {
  if (!controllerCounters_ && counter < kCounterLimit) ++counter;
}

}  // namespace cansdk
