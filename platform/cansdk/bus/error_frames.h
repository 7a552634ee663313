// Error frames in the layout SocketCAN gives them and python-can carries them
// (linux/can/error.h, whose values these are): what one says of its controller, and the
// report a controller makes of a bus error. Backends decode them here, and the driver
// builds them here, so the controller model takes facts and knows no wire format.
#pragma once

#include <cstdint>

#include "cansdk/bus/bus.h"

namespace cansdk {

namespace error_frame {

// Classes (the error frame's identifier).
constexpr uint32_t kController = 0x004;  // data[1]: what became of it
constexpr uint32_t kProtocol = 0x008;    // data[2]: the kind, data[3]: where
constexpr uint32_t kAck = 0x020;         // no acknowledgement
constexpr uint32_t kBusOff = 0x040;
constexpr uint32_t kBusError = 0x080;
constexpr uint32_t kRestarted = 0x100;
constexpr uint32_t kCounters = 0x200;  // data[6]: transmit errors, data[7]: receive errors

// Kinds of a protocol violation (data[2]); kTransmitting is or'ed in where the
// reporting controller was sending the frame.
constexpr uint8_t kBit = 0x01;
constexpr uint8_t kForm = 0x02;
constexpr uint8_t kStuff = 0x04;
constexpr uint8_t kTransmitting = 0x80;

// Where in the frame (data[3]).
constexpr uint8_t kAtCrcSequence = 0x08;
constexpr uint8_t kAtCrcDelimiter = 0x18;
constexpr uint8_t kAtAckSlot = 0x19;
constexpr uint8_t kAtAckDelimiter = 0x1B;
constexpr uint8_t kAtEndOfFrame = 0x1A;

}  // namespace error_frame

// Fills a kFrame event's state and counters from its error frame: the state the
// controller entered, and on newer kernels its error counters. Leaves other events.
void TakeErrorFacts(BusEvent& event);
// Whether the error frame reports that the controller's receive buffer overflowed.
bool ReportsReceiveOverrun(const Frame& errorFrame);

// Where unstuffed bit `bit` (0: start of frame) of a data or remote frame lies, as a
// protocol violation's data[3] names it: a field of the identifier, the control field,
// the data, or the CRC sequence, then what follows it in the frame's fixed form.
uint8_t LocationOf(const Frame& frame, unsigned bit);

// A controller's report of a bus error of `kind` (kBit, ...) at `location`, with its
// counters after the error.
Frame BusErrorFrame(uint8_t kind, uint8_t location, uint32_t txErrors, uint32_t rxErrors);

}  // namespace cansdk
