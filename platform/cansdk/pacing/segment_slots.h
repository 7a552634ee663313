// A node's slot in the segment: what its owner word holds, and taking a free one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "cansdk/pacing/bus_time.h"

namespace cansdk::segment {

uint64_t Owner(pid_t pid, uint16_t port);
// A free slot, or one whose node is gone; kMembers: none.
size_t TakeSlot(BusTime::Layout& layout, uint64_t owner);

}  // namespace cansdk::segment
