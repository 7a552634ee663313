// The SocketCAN read classification against any read: only a whole classic frame is a
// frame, within its limits; FD frames, short and cut reads are bad frames.
#include <linux/can.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cansdk/bus/socketcan/socketcan_frames.h"

using cansdk::BusEvent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool truncated = data[0] & 1;  // the first byte plays MSG_TRUNC
  ++data;
  --size;
  const BusEvent event = cansdk::ClassifySocketCanRead(data, size, truncated);
  const bool classic = !truncated && size == CAN_MTU;
  if ((event.kind == BusEvent::Kind::kFrame) != classic) std::abort();
  if (event.kind != BusEvent::Kind::kFrame) return 0;
  const cansdk::Frame& frame = event.frame;
  if (frame.length > CAN_MAX_DLEN) std::abort();
  if (frame.error && (frame.extended || frame.remote || frame.id > CAN_ERR_MASK)) std::abort();
  if (!frame.error && frame.id >= (frame.extended ? cansdk::kExtendedIdLimit : cansdk::kStandardIdLimit)) std::abort();
  if (frame.remote) {
    for (uint8_t byte : frame.data) {
      if (byte != 0) std::abort();  // a remote frame carries no data
    }
  }
  return 0;
}
