/*
 * Decodes one socket read into a bus event. Only an uncut read of exactly one classic frame is
 * unpacked, and error frames leave early, before the identifier is split into flags and number.
 */
#include "cansdk/bus/socketcan/socketcan_frames.h"

#include <linux/can.h>

#include <algorithm>
#include <cstring>

#include "cansdk/bus/error_frames.h"

namespace cansdk {

BusEvent ClassifySocketCanRead(const void* bytes, size_t size, bool truncated) {
  BusEvent event;
  // An FD frame (CANFD_MTU), or anything else no classic frame.
  if (truncated || size != CAN_MTU) {
    event.kind = BusEvent::Kind::kBadFrame;
    return event;
  }
  can_frame in;
  std::memcpy(&in, bytes, sizeof in);
  Frame& frame = event.frame;
  // A length above 8 is cut to 8, so the copies below stay within in.data.
  frame.length = std::min<uint8_t>(in.len, CAN_MAX_DLEN);
  if (in.can_id & CAN_ERR_FLAG) {
    frame.error = true;
    frame.id = in.can_id & CAN_ERR_MASK;
    std::memcpy(frame.data, in.data, frame.length);
    TakeErrorFacts(event);
    return event;
  }
  frame.extended = in.can_id & CAN_EFF_FLAG;
  frame.remote = in.can_id & CAN_RTR_FLAG;
  frame.id = in.can_id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  if (!frame.remote) std::memcpy(frame.data, in.data, frame.length);
  return event;
}

}  // namespace cansdk
