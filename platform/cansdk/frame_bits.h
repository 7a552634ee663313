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
uint32_t ArbitrationKey(const Frame& frame);

}  // namespace cansdk
