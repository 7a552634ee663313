// The virtual bus's wire format: one classic CAN frame per datagram, as the msgpack
// map that python-can's udp_multicast interface packs and unpacks. Our own small
// codec, no library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cansdk/bus/bus.h"

namespace cansdk::wire {

// Room for the longest encoding (an extended frame with 8 data bytes: 164 bytes).
constexpr size_t kMaxEncoded = 176;

// Writes the 11 entries python-can packs, in its order, each in msgpack's smallest
// form; channel nil. timestamp: seconds since the epoch. Returns the bytes written.
size_t EncodeFrame(const Frame& frame, double timestamp, uint8_t (&out)[kMaxEncoded]);

// One datagram to one frame, and its timestamp as given (0 where it has none). False,
// with a short reason, for anything python-can would refuse and for what is no classic
// frame (CAN FD, unknown or repeated keys, types python-can would not pack, trailing
// bytes); safe for any input at all.
bool DecodeFrame(const uint8_t* data, size_t size, Frame& out, double& timestamp, const char** why = nullptr);

}  // namespace cansdk::wire
