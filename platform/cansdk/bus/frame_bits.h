// How long a classic CAN frame occupies the bus, in bit times: the exact bit string
// with its stuff bits, so that a paced bus carries no more frames than a real one.
#pragma once

#include "cansdk/bus/bus.h"

namespace cansdk {

// Data or remote frame, start of frame to the end of the 3-bit intermission. Stuff
// bits follow the real identifier, data and CRC; a length above 8 counts as 8.
unsigned FrameBits(const Frame& frame);

// The frame's place in arbitration, lower first: the bits it sends before its data
// length code (identifier, RTR or SRR, IDE, extension, RTR), read as a number, so
// that frames compare as on the wire.
inline uint32_t ArbitrationKey(const Frame& frame) {
  // Standard: identifier(11) RTR IDE=0. Extended: base(11) SRR=1 IDE=1 extension(18)
  // RTR: 32 bits, the standard frame's left-aligned, so that a standard frame beats
  // an extended one of the same base identifier.
  const uint32_t rtr = frame.remote ? 1 : 0;
  if (!frame.extended) return (frame.id & 0x7FF) << 21 | rtr << 20;
  const uint32_t base = (frame.id >> 18) & 0x7FF, extension = frame.id & 0x3FFFF;
  return base << 21 | 1u << 20 | 1u << 19 | extension << 1 | rtr;
}

}  // namespace cansdk
