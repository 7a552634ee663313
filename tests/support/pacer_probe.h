// When the bus a channel paces on is next free: how a test sees that the channel booked
// its frames, or those it heard, without timing it.
#pragma once

#include <cstdint>

#include "bus_time_probe.h"
#include "cansdk/channel.h"
#include "cansdk/pacing/pacer.h"
#include "kernel/handle_table.h"

namespace cansdk {

class PacerProbe {
 public:
  // CLOCK_MONOTONIC ns of the channel's bus time (its own, or the one it shares); in
  // the past while nothing is booked.
  static int64_t FreeAtNs(HANDLE channel) {
    const std::shared_ptr<Channel> opened = kernel::LookupHandleAs<Channel>(channel);
    return opened ? BusTimeProbe::FreeAtNs(*opened->pacer_.time_) : INT64_MIN;
  }
};

}  // namespace cansdk
