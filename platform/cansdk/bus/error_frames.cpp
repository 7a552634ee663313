// Error frames as linux/can/error.h lays them out: their facts, and a bus error's report.
#include "cansdk/bus/error_frames.h"

#include <linux/can/error.h>
#include <linux/can/netlink.h>

#include <algorithm>

namespace cansdk {

namespace {

// The header spells these values out as numbers, and the code below mixes them with the kernel's
// own names. A value that drifted from linux/can/error.h stops the build here instead of
// misreading frames.
static_assert(error_frame::kController == CAN_ERR_CRTL && error_frame::kProtocol == CAN_ERR_PROT &&
              error_frame::kAck == CAN_ERR_ACK && error_frame::kBusOff == CAN_ERR_BUSOFF &&
              error_frame::kBusError == CAN_ERR_BUSERROR && error_frame::kRestarted == CAN_ERR_RESTARTED);
#ifdef CAN_ERR_CNT
// Checked only where the kernel headers define the class; with headers that lack it, the code
// still builds on the header's own constant.
static_assert(error_frame::kCounters == CAN_ERR_CNT);
#endif
static_assert(error_frame::kBit == CAN_ERR_PROT_BIT && error_frame::kForm == CAN_ERR_PROT_FORM &&
              error_frame::kStuff == CAN_ERR_PROT_STUFF && error_frame::kTransmitting == CAN_ERR_PROT_TX);
static_assert(error_frame::kAtCrcSequence == CAN_ERR_PROT_LOC_CRC_SEQ &&
              error_frame::kAtCrcDelimiter == CAN_ERR_PROT_LOC_CRC_DEL &&
              error_frame::kAtAckSlot == CAN_ERR_PROT_LOC_ACK &&
              error_frame::kAtAckDelimiter == CAN_ERR_PROT_LOC_ACK_DEL &&
              error_frame::kAtEndOfFrame == CAN_ERR_PROT_LOC_EOF);

// The state an error frame reports, if any: the first class that says one wins.
// NOLINTBEGIN(bugprone-branch-clone): the order is the classes' priority; two of one state stay apart.
bool ReportedState(uint32_t errorClass, uint8_t controller, uint8_t& state) {
  // A restart wins even when the bus-off bit is set in the same frame, so the state reported is
  // error active.
  if (errorClass & CAN_ERR_RESTARTED) {
    state = CAN_STATE_ERROR_ACTIVE;
  } else if (errorClass & CAN_ERR_BUSOFF) {
    state = CAN_STATE_BUS_OFF;
  } else if (!(errorClass & CAN_ERR_CRTL)) {
    // Without the controller class, data[1] says nothing about the state; `state` keeps its old
    // value on each false return.
    return false;
  } else if (controller & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) {
    // Passive is tested before warning: a byte of 0x14 has both receive bits set and gives error
    // passive.
    state = CAN_STATE_ERROR_PASSIVE;
  } else if (controller & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) {
    state = CAN_STATE_ERROR_WARNING;
  } else if (controller & CAN_ERR_CRTL_ACTIVE) {
    state = CAN_STATE_ERROR_ACTIVE;
  } else {
    // Reached, for example, when data[1] reports only a buffer overflow.
    return false;
  }
  return true;
}
// NOLINTEND(bugprone-branch-clone)

}  // namespace

void TakeErrorFacts(BusEvent& event) {
  // In an ordinary frame the same identifier bits are part of its address, so it must not get as
  // far as the class tests.
  if (event.kind != BusEvent::Kind::kFrame || !event.frame.error) return;
  const Frame& frame = event.frame;
  if (frame.id & error_frame::kCounters) {
    event.hasCounters = true;
    event.txErrors = frame.data[6];
    event.rxErrors = frame.data[7];
  }
  // Unlike `hasCounters`, which is only ever set here, `hasState` is overwritten for each error
  // frame.
  event.hasState = ReportedState(frame.id, frame.data[1], event.state);
}

bool ReportsReceiveOverrun(const Frame& errorFrame) {
  return (errorFrame.id & CAN_ERR_CRTL) && (errorFrame.data[1] & CAN_ERR_CRTL_RX_OVERFLOW);
}

// Adds up field widths until their sum passes `bit`. A standard data frame of 2 bytes has its data
// at bits 19 to 34, the CRC sequence at 35 to 49, the ACK slot at 51 and the end of frame from 53.
uint8_t LocationOf(const Frame& frame, unsigned bit) {
  struct Field {
    unsigned bits;
    uint8_t location;
  };
  // A remote frame may have a nonzero length yet carries no data. Its zero-width field can't
  // match, so the CRC sequence follows the length code directly.
  const unsigned dataBits = frame.remote ? 0 : 8u * frame.length;
  const Field standard[] = {{1, CAN_ERR_PROT_LOC_SOF}, {8, CAN_ERR_PROT_LOC_ID28_21},    {3, CAN_ERR_PROT_LOC_ID20_18},
                            {1, CAN_ERR_PROT_LOC_RTR}, {1, CAN_ERR_PROT_LOC_IDE},        {1, CAN_ERR_PROT_LOC_RES0},
                            {4, CAN_ERR_PROT_LOC_DLC}, {dataBits, CAN_ERR_PROT_LOC_DATA}};
  // The longer identifier moves the start of the data from bit 19 to bit 39.
  const Field extended[] = {
      {1, CAN_ERR_PROT_LOC_SOF},        {8, CAN_ERR_PROT_LOC_ID28_21}, {3, CAN_ERR_PROT_LOC_ID20_18},
      {1, CAN_ERR_PROT_LOC_SRTR},       {1, CAN_ERR_PROT_LOC_IDE},     {5, CAN_ERR_PROT_LOC_ID17_13},
      {8, CAN_ERR_PROT_LOC_ID12_05},    {5, CAN_ERR_PROT_LOC_ID04_00}, {1, CAN_ERR_PROT_LOC_RTR},
      {1, CAN_ERR_PROT_LOC_RES1},       {1, CAN_ERR_PROT_LOC_RES0},    {4, CAN_ERR_PROT_LOC_DLC},
      {dataBits, CAN_ERR_PROT_LOC_DATA}};
  unsigned start = 0;
  if (frame.extended) {
    for (const Field& field : extended)
      if (bit < (start += field.bits)) return field.location;
  } else {
    for (const Field& field : standard)
      if (bit < (start += field.bits)) return field.location;
  }
  // The CRC sequence (15), then the fixed form: its delimiter, the ACK slot and delimiter
  // and the end of frame (7).
  const Field tail[] = {{15, CAN_ERR_PROT_LOC_CRC_SEQ},
                        {1, CAN_ERR_PROT_LOC_CRC_DEL},
                        {1, CAN_ERR_PROT_LOC_ACK},
                        {1, CAN_ERR_PROT_LOC_ACK_DEL}};
  // `start` carries on from the header and data, so the tail's positions shift with the frame's
  // format and length.
  for (const Field& field : tail)
    if (bit < (start += field.bits)) return field.location;
  return CAN_ERR_PROT_LOC_EOF;
}

// The identifier leaves out the controller class, so TakeErrorFacts reads counters from this frame
// but no state.
Frame BusErrorFrame(uint8_t kind, uint8_t location, uint32_t txErrors, uint32_t rxErrors) {
  Frame error;
  error.error = true;
  error.id = CAN_ERR_PROT | CAN_ERR_BUSERROR | error_frame::kCounters;
  error.length = CAN_ERR_DLC;
  error.data[2] = kind;
  error.data[3] = location;
  // Each counter has one byte: a bare cast would turn 256 into 0, so larger counts stay at 255.
  error.data[6] = static_cast<uint8_t>(std::min<uint32_t>(txErrors, 0xFF));
  error.data[7] = static_cast<uint8_t>(std::min<uint32_t>(rxErrors, 0xFF));
  return error;
}

}  // namespace cansdk
