// What an error frame says of its controller, in the layout SocketCAN gives it and
// python-can carries (linux/can/error.h). Backends decode it here, so the controller
// model takes facts and knows no wire format.
#pragma once

#include "cansdk/bus/bus.h"

namespace cansdk {

// Fills a kFrame event's state and counters from its error frame: the state the
// controller entered, and on newer kernels its error counters. Leaves other events.
void TakeErrorFacts(BusEvent& event);
// Whether the error frame reports that the controller's receive buffer overflowed.
bool ReportsReceiveOverrun(const Frame& errorFrame);

}  // namespace cansdk
