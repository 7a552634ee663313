// The segment's mark: new, being set up by one node, or in use; and the setting up that
// moves it from one to the next.
#pragma once

#include <cstdint>

#include "cansdk/pacing/bus_time.h"

namespace cansdk::segment {

constexpr uint64_t kInUseMark = 0x6d6f7276'62757333;  // "morvbus3": in use
constexpr uint64_t kSetUpMark = 0x6d6f7276'00000000;  // "morv" and the pid of the node that sets it up
constexpr uint64_t kMarkMask = 0xFFFFFFFF'00000000;

// Waits until the segment is in use, setting it up where this node is the one to;
// `reset`: it held something. False: a segment of another kind.
bool SetUp(BusTime::Layout& layout, BusClock& clock, bool& reset);

}  // namespace cansdk::segment
