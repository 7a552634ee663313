// What a raw CAN socket's read holds, as the controller sees it: a classic frame, an
// error frame (its class in the identifier, its details in the data), or anything
// else (an FD frame, a short or cut read), which is no classic frame.
#pragma once

#include <cstddef>

#include "cansdk/bus/bus.h"

namespace cansdk {

// `bytes`: what one read gave (`size` bytes, `truncated` when MSG_TRUNC cut it).
// Returns a kFrame event, with frame.error for an error frame, or a kBadFrame event.
BusEvent ClassifySocketCanRead(const void* bytes, size_t size, bool truncated);

}  // namespace cansdk
