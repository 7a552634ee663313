// A second node for the end-to-end tests: opens CAN1: or CAN2: through the driver,
// takes frames of both formats and prints each as candump does ("222#2A",
// "00000222#2A"). Prints "ready" once it listens; ends after --count frames or
// --idle milliseconds without one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cansdk.h"
#include "driver_calls.h"
#include "kernel.h"

namespace {

void PrintFrame(const BufferDescriptor& desc) {
  if (desc.extended)
    std::printf("%08X#", desc.id);
  else
    std::printf("%03X#", desc.id);
  for (int i = 0; i < desc.length && i < 8; i++) std::printf("%02X", desc.data[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  const wchar_t* device = L"CAN1:";
  long count = -1;
  long idleMs = 3000;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--can2")
      device = L"CAN2:";
    else if (arg == "--count" && i + 1 < argc)
      count = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--idle" && i + 1 < argc)
      idleMs = std::strtol(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: can_recorder [--can2] [--count N] [--idle MS]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  HANDLE channel = CANOpenHandle(device);
  if (channel == INVALID_HANDLE_VALUE) return 1;
  CANSetClockRate(channel, 1000000);
  CANPrepareMB(channel, 1, 1, 0, 1, 0);
  CANPrepareMB(channel, 5, 1, 1, 1, 0);
  CANSetMode(channel, 9, 0);
  HANDLE received = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
  if (received == nullptr) return 1;
  std::printf("ready\n");

  static TransferRequest request;
  uint32_t result = 0;
  long frames = 0;
  while (count < 0 || frames < count) {
    if (WaitForSingleObject(received, static_cast<DWORD>(idleMs)) != WAIT_OBJECT_0) break;
    request = TransferRequest{};  // a remote frame's delivery writes no data: none left from the last frame
    const BufferDescriptor* taken = test_support::ReceiveOne(channel, request, &result);
    if (taken == nullptr) continue;
    PrintFrame(*taken);
    frames++;
  }

  ChannelStatus status{};
  CANGetStatus(channel, &status);
  std::fprintf(stderr, "rx %u del %u glob %u drop %u\n", status.rx, status.del, status.glob, status.drop);
  CloseHandle(received);
  CloseHandle(channel);
  return 0;
}
