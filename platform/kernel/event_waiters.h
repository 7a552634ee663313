// For drivers: whether any thread is blocked in a wait on an event right now, in a
// form a signal handler may read (the touch driver counts Ctrl+C as a touch only
// while someone waits on "EventTouch").
#pragma once

#include <atomic>

#include "kernel.h"

namespace kernel {

static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// The number of waits now blocked on the event, or nullptr when the handle names no
// event. The pointer stays valid while the event lives (while any handle to it is open).
const std::atomic<int>* EventWaiters(HANDLE event);

}  // namespace kernel
