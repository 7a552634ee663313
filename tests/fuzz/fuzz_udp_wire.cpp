// The datagram decoder against any bytes: what it accepts is a classic frame within
// the wire format's limits, and encoding it and decoding again gives the same frame
// and the same timestamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cansdk/bus/udp/udp_wire.h"

using cansdk::Frame;

namespace {

bool Same(const Frame& a, const Frame& b) {
  return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.error == b.error &&
         a.length == b.length && (a.remote || std::memcmp(a.data, b.data, a.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Frame frame;
  double timestamp = 0;
  if (!cansdk::wire::DecodeFrame(data, size, frame, timestamp)) return 0;
  // The strictness rules: what python-can itself would refuse is never a frame.
  if (frame.length > 8) std::abort();
  if (!frame.error && frame.id >= (frame.extended ? cansdk::kExtendedIdLimit : cansdk::kStandardIdLimit)) std::abort();
  if (frame.remote && frame.error) std::abort();
  uint8_t encoded[cansdk::wire::kMaxEncoded];
  const size_t encodedSize = cansdk::wire::EncodeFrame(frame, timestamp, encoded);
  if (encodedSize == 0 || encodedSize > sizeof encoded) std::abort();
  Frame again;
  double timestampAgain = 0;
  if (!cansdk::wire::DecodeFrame(encoded, encodedSize, again, timestampAgain) || !Same(frame, again)) std::abort();
  if (std::memcmp(&timestamp, &timestampAgain, sizeof timestamp) != 0) std::abort();
  return 0;
}
