// The CAN driver library as the program sees it: six operations on a channel, the
// records they exchange, the driver's two named events and their data. What stands
// behind it (the controller model, the bus backends, the settings that choose them)
// is the platform's own: cansdk/channel.h, cansdk/bus/bus.h, cansdk/settings.h.
#pragma once

#include <linux/can/netlink.h>  // the controller states, enum can_state

#include <cstddef>
#include <cstdint>

#include "kernel.h"

// --- named events the driver creates when a channel opens -----------------------
// "CanMessageReceived": manual reset, kept signalled while frames wait; its datum is
//   the number of frames waiting.
// "CanStatus": auto reset, raised once per status change; its datum is the status
//   word below.
#define CANSDK_MESSAGE_EVENT_NAME L"CanMessageReceived"
#define CANSDK_STATUS_EVENT_NAME L"CanStatus"

// --- status word bits (datum of "CanStatus") ----------------------------------
constexpr uint32_t CAN_STATUS_RX_OVERRUN = 0x00000001u;   // receive queue full: frames dropped
constexpr uint32_t CAN_STATUS_ERROR_FRAME = 0x00000002u;  // an error frame was seen on the bus
constexpr uint32_t CAN_STATUS_BAD_FRAME = 0x00000004u;    // something that is no classic frame was dropped
constexpr uint32_t CAN_STATUS_TX_FAILED = 0x00000008u;    // a transmission could not complete
constexpr uint32_t CAN_STATUS_WARNING = 0x00000010u;      // controller is error-warning
constexpr uint32_t CAN_STATUS_PASSIVE = 0x00000020u;      // controller is error-passive
constexpr uint32_t CAN_STATUS_BUS_OFF = 0x00000040u;      // controller is bus-off
constexpr uint32_t CAN_STATUS_BUS_DOWN = 0x00000080u;     // the bus went away (interface down)
constexpr uint32_t CAN_STATUS_BUS_UP = 0x00000100u;       // the bus is back
// Bits 16..27: the error class of the error frame that raised the event
// (linux/can/error.h: CAN_ERR_TX_TIMEOUT 0x1, LOSTARB 0x2, CRTL 0x4, PROT 0x8, ...).
constexpr uint32_t CAN_STATUS_ERROR_CLASS_SHIFT = 16;
constexpr uint32_t CAN_STATUS_ERROR_CLASS_MASK = 0x0FFF0000u;

// --- controller states (ChannelStatus::lastControllerStatus) -------------------
// Linux's own (linux/can/netlink.h, enum can_state): CAN_STATE_ERROR_ACTIVE,
// _ERROR_WARNING, _ERROR_PASSIVE, _BUS_OFF, and CAN_STATE_STOPPED for a bus down or gone.

// Filled by CANGetStatus; every word is a running total since the channel opened,
// except the last two.
struct ChannelStatus {
  uint32_t rx;                    // frames taken into a message buffer chain (stored in the receive queue)
  uint32_t del;                   // frames delivered to the program by CANTransfer
  uint32_t glob;                  // everything the controller saw on the bus: frames with or without a
                                  // prepared buffer, error frames and undecodable ones
  uint32_t drop;                  // frames from other nodes that were lost: receive queue full, lost in
                                  // the backend's socket, undecodable, or no request could take them.
                                  // A frame no buffer was prepared for is not lost: it counts in glob only.
  uint32_t lastControllerStatus;  // controller state, CAN_STATE_* above
  uint32_t errCnt;                // error counters, each stopping at 0xFFFF: bits 0..15 receive errors
                                  // (error frames and undecodable frames seen), 16..31 transmit errors
                                  // (transmissions that failed); where the controller keeps counters of
                                  // its own (an SJA1000's), its two counters instead
};

// One entry of a transfer request. On a 32-bit build the layout is the device's:
// 44 bytes, resultAddress a 32-bit address at 24. On 64-bit, resultAddress is a
// full pointer: it sits at 24 with 8 bytes, so fixedC moves to 32, spareB to 36 and
// data to 40, for 48 bytes in all.
struct BufferDescriptor {
  uint32_t id;
  uint16_t length;
  uint8_t buffer;
  uint8_t direction;  // 1 receive, 0 transmit
  uint32_t extended;
  uint32_t fixedA;
  uint16_t stamp;
  uint8_t spareA[2];
  uint32_t fixedB;
  uint32_t* resultAddress;
  uint32_t fixedC;
  uint8_t spareB[4];
  uint8_t data[8];
};

constexpr int CANSDK_DESCRIPTORS = 64;

// On 32-bit 2824 bytes (descriptors at 4, served at 2820); on 64-bit the descriptors
// are 8-aligned at 8, served sits at 3080 and the block is 3088 bytes.
struct TransferRequest {
  uint32_t descriptorCount;
  BufferDescriptor descriptors[CANSDK_DESCRIPTORS];
  int32_t served;  // receive: number, from 1, of the descriptor that delivered
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(BufferDescriptor) == 44, "device layout");
static_assert(offsetof(BufferDescriptor, length) == 4 && offsetof(BufferDescriptor, buffer) == 6 &&
                  offsetof(BufferDescriptor, direction) == 7 && offsetof(BufferDescriptor, extended) == 8 &&
                  offsetof(BufferDescriptor, fixedA) == 12 && offsetof(BufferDescriptor, stamp) == 16 &&
                  offsetof(BufferDescriptor, spareA) == 18 && offsetof(BufferDescriptor, fixedB) == 20 &&
                  offsetof(BufferDescriptor, resultAddress) == 24 && offsetof(BufferDescriptor, fixedC) == 28 &&
                  offsetof(BufferDescriptor, spareB) == 32 && offsetof(BufferDescriptor, data) == 36,
              "device layout");
static_assert(sizeof(TransferRequest) == 2824, "device layout");
static_assert(offsetof(TransferRequest, descriptors) == 4 && offsetof(TransferRequest, served) == 2820,
              "device layout");
#else
static_assert(sizeof(BufferDescriptor) == 48, "64-bit layout");
static_assert(offsetof(BufferDescriptor, length) == 4 && offsetof(BufferDescriptor, buffer) == 6 &&
                  offsetof(BufferDescriptor, direction) == 7 && offsetof(BufferDescriptor, extended) == 8 &&
                  offsetof(BufferDescriptor, fixedA) == 12 && offsetof(BufferDescriptor, stamp) == 16 &&
                  offsetof(BufferDescriptor, spareA) == 18 && offsetof(BufferDescriptor, fixedB) == 20 &&
                  offsetof(BufferDescriptor, resultAddress) == 24 && offsetof(BufferDescriptor, fixedC) == 32 &&
                  offsetof(BufferDescriptor, spareB) == 36 && offsetof(BufferDescriptor, data) == 40,
              "64-bit layout");
static_assert(sizeof(TransferRequest) == 3088, "64-bit layout");
static_assert(offsetof(TransferRequest, descriptors) == 8 && offsetof(TransferRequest, served) == 3080,
              "64-bit layout");
#endif

// --- operations -----------------------------------------------------------------
// Results are TRUE (1) on success and FALSE (0) on failure, except where said.

// name: L"CAN1:" or L"CAN2:". INVALID_HANDLE_VALUE when the controller does not
// exist or its bus cannot be used (one line on stderr says why). CloseHandle closes
// the channel.
HANDLE CANOpenHandle(LPCWSTR name);
// Bit rate in bit/s, 10000 to 1000000 (1000000 until set). A controller with bit
// timing of its own is stopped, set and started again, and the call returns once it
// carries frames; FALSE, with one line on stderr saying why, when it cannot. Either
// way frames then take the time this rate gives them on the bus.
DWORD CANSetClockRate(HANDLE channel, DWORD bitRate);
// The mode is kept; the controller always runs in normal operation.
DWORD CANSetMode(HANDLE channel, DWORD mode, DWORD reserved);
// bufferWord: buffer number (0..63) in bits 0..15, the chain's first buffer in bits
// 16..31 (0 when this buffer heads its chain). format: 0 standard, 1 extended.
// A received frame goes to the chain of the lowest-numbered buffer prepared for its
// format; that chain's buffers of the format take frames in turn. A frame no buffer
// is prepared for is not received.
DWORD CANPrepareMB(HANDLE channel, DWORD bufferWord, DWORD fixedA, DWORD format, DWORD fixedB, DWORD fixedC);
// Receive request (descriptor 0 direction 1, descriptorCount 1..64): takes the oldest
// waiting frame and delivers it through the descriptor whose buffer heads its chain:
// id, length, extended, stamp (a free-running millisecond timer at arrival) and only
// `length` data bytes are written, *resultAddress gets the number of the buffer that
// held it and served the descriptor's number from 1; 1 then, 0 when none waits. A
// frame no descriptor of the request can take is dropped. Send request (descriptor 0
// direction 0): sends descriptor 0 (extended 1 = 29-bit identifier, at most 8 data
// bytes); 0 for an invalid identifier or when the bus refused it.
DWORD CANTransfer(HANDLE channel, TransferRequest* request);
DWORD CANGetStatus(HANDLE channel, ChannelStatus* status);
