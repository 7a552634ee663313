// The driver calls the program makes, for tests that call the driver as it does:
// its message buffer chains and its receive request.
#pragma once

#include <cstdint>

#include "cansdk.h"

namespace test_support {

// The exchange test's: buffers 1..4 take standard frames in turn, 5..8 extended ones.
inline bool PrepareExchangeChains(HANDLE channel) {
  bool ok = CANPrepareMB(channel, 1, 1, 0, 1, 0) && CANPrepareMB(channel, 5, 1, 1, 1, 0);
  for (DWORD n = 2; n <= 4; ++n) ok = CANPrepareMB(channel, 0x10000 + n, 1, 0, 1, 0) && ok;
  for (DWORD n = 6; n <= 8; ++n) ok = CANPrepareMB(channel, 0x50000 + n, 1, 1, 1, 0) && ok;
  return ok;
}

// The receive monitor's: one chain of buffer 1 (standard) and 2 (extended), so that
// frames of both formats come through buffer 1.
inline bool PrepareMonitorChains(HANDLE channel) {
  return CANPrepareMB(channel, 1, 1, 0, 1, 0) && CANPrepareMB(channel, 0x10002, 1, 1, 1, 0);
}

// As the program's receive wrapper fills it: buffer 1 for standard frames, 5 for
// extended ones; a delivery writes the number of the buffer that held it to *result.
inline void FillReceiveRequest(TransferRequest& request, uint32_t* result) {
  request.descriptorCount = 2;
  for (uint32_t i = 0; i < 2; ++i) {
    BufferDescriptor& d = request.descriptors[i];
    d.buffer = i == 0 ? 1 : 5;
    d.direction = 1;
    d.extended = i;
    d.id = 1;
    d.length = 8;
    d.fixedC = 1;
    d.stamp = 0xFFFF;
    d.resultAddress = result;
  }
}

// The oldest waiting frame through such a request: the descriptor that took it, or
// null when none waits.
inline const BufferDescriptor* ReceiveOne(HANDLE channel, TransferRequest& request, uint32_t* result) {
  FillReceiveRequest(request, result);
  return CANTransfer(channel, &request) ? &request.descriptors[request.served - 1] : nullptr;
}

}  // namespace test_support
