// Builds the frame's bits from start of frame to the CRC, stuffs them as a
// transmitter does, and adds the fixed tail.
#include "cansdk/frame_bits.h"

#include <cstdint>

namespace cansdk {

namespace {

constexpr uint16_t kCrcPolynomial = 0x4599;
constexpr unsigned kStuffRun = 5;
// CRC delimiter 1, ACK slot 1, ACK delimiter 1, end of frame 7, intermission 3.
constexpr unsigned kTailBits = 13;
// SOF, 29-bit identifier with SRR/IDE/RTR/r1/r0, DLC, 64 data bits, CRC.
constexpr unsigned kMaxStuffedRegion = 1 + 11 + 3 + 18 + 2 + 4 + 64 + 15;

class Bits {
 public:
  void Put(uint32_t value, unsigned count) {
    while (count--) bits_[size_++] = (value >> count) & 1;
  }
  unsigned size() const { return size_; }
  uint8_t operator[](unsigned i) const { return bits_[i]; }

 private:
  uint8_t bits_[kMaxStuffedRegion] = {};
  unsigned size_ = 0;
};

uint16_t Crc15(const Bits& bits) {
  uint16_t crc = 0;
  for (unsigned i = 0; i < bits.size(); ++i) {
    const bool feedback = bits[i] ^ ((crc >> 14) & 1);
    crc = static_cast<uint16_t>((crc << 1) & 0x7fff);
    if (feedback) crc ^= kCrcPolynomial;
  }
  return crc;
}

}  // namespace

unsigned FrameBits(const Frame& frame) {
  const unsigned length = frame.length > 8 ? 8 : frame.length;
  const unsigned rtr = frame.remote ? 1 : 0;
  Bits bits;
  bits.Put(0, 1);  // start of frame
  if (frame.extended) {
    bits.Put(frame.id >> 18, 11);
    bits.Put(1, 1);  // SRR
    bits.Put(1, 1);  // IDE
    bits.Put(frame.id & 0x3ffff, 18);
    bits.Put(rtr, 1);
    bits.Put(0, 2);  // r1, r0
  } else {
    bits.Put(frame.id, 11);
    bits.Put(rtr, 1);
    bits.Put(0, 2);  // IDE, r0
  }
  bits.Put(length, 4);
  if (!frame.remote) {
    for (unsigned i = 0; i < length; ++i) bits.Put(frame.data[i], 8);
  }
  bits.Put(Crc15(bits), 15);

  // A stuff bit of the opposite level follows five equal bits and starts the next run.
  unsigned stuffed = 0, run = 0;
  uint8_t level = 2;
  for (unsigned i = 0; i < bits.size(); ++i) {
    if (bits[i] == level) {
      ++run;
    } else {
      level = bits[i];
      run = 1;
    }
    ++stuffed;
    if (run == kStuffRun) {
      ++stuffed;
      level ^= 1;
      run = 1;
    }
  }
  return stuffed + kTailBits;
}

uint32_t ArbitrationKey(const Frame& frame) {
  // Standard: identifier(11) RTR IDE=0. Extended: base(11) SRR=1 IDE=1 extension(18)
  // RTR: 32 bits, the standard frame's left-aligned, so that a standard frame beats
  // an extended one of the same base identifier.
  const uint32_t rtr = frame.remote ? 1 : 0;
  if (!frame.extended) return (frame.id & 0x7FF) << 21 | rtr << 20;
  const uint32_t base = (frame.id >> 18) & 0x7FF, extension = frame.id & 0x3FFFF;
  return base << 21 | 1u << 20 | 1u << 19 | extension << 1 | rtr;
}

}  // namespace cansdk
