// Two senders on one bus, for the VM scenarios of two hosts: "send FIRST COUNT" waits
// for a go frame (0x010), then sends COUNT exchange data frames (0x222, one byte)
// whose bytes run FIRST..FIRST+127 over and over, so a recorder tells the two senders
// apart while both together send the exchange's mix of bytes; "go" sends the go frame;
// "record COUNT" takes frames until COUNT data frames (or 10 s without one), COUNT/2
// of each sender, and prints what is missing, how the senders' frames interleave and
// their rate against the bus's capacity at the bit rate (--bitrate, 1 Mbit/s unless
// given).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cansdk.h"
#include "driver_calls.h"
#include "kernel.h"

namespace {

constexpr uint32_t kGoId = 0x010;
constexpr uint32_t kDataId = 0x222;
constexpr int kBytesPerSender = 128;
constexpr double kCapacityAt1M = 17639;  // exchange data frames per second at 1 Mbit/s

bool Send(HANDLE channel, uint32_t id, int length, uint8_t byte) {
  static TransferRequest request;
  uint32_t result = 0;
  request = TransferRequest{};
  request.descriptorCount = 1;
  BufferDescriptor& d = request.descriptors[0];
  d.buffer = 9;
  d.direction = 0;
  d.id = id;
  d.fixedC = 1;
  d.length = static_cast<uint16_t>(length);
  d.resultAddress = &result;
  d.data[0] = byte;
  return CANTransfer(channel, &request) != 0;
}

struct Frame {
  double at;  // seconds
  uint8_t byte;
};

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int Record(HANDLE channel, HANDLE received, long count, double capacity) {
  static TransferRequest request;
  uint32_t result = 0;
  std::vector<Frame> frames;
  frames.reserve(count);
  const long perSender = count / 2;
  while (static_cast<long>(frames.size()) < count) {
    if (WaitForSingleObject(received, 10000) != WAIT_OBJECT_0) break;
    const BufferDescriptor* taken;
    while ((taken = test_support::ReceiveOne(channel, request, &result)) != nullptr)
      if (taken->id == kDataId && taken->length == 1) frames.push_back({Now(), taken->data[0]});
  }

  // A sender's n-th frame carries n mod 128: of each byte, as many frames as the
  // sender's count gives, whatever their order; a frame that does not follow the one
  // before it of its sender is out of order.
  long got[2] = {0, 0}, disorder[2] = {0, 0}, runs[2] = {0, 0};
  long perByte[256] = {};
  int before[2] = {-1, -1};
  double first[2] = {-1, -1}, last[2] = {0, 0};
  long longest = 0, run = 0;
  int previous = -1;
  for (const Frame& f : frames) {
    int s = f.byte / kBytesPerSender;
    int expected = before[s] < 0 ? s * kBytesPerSender : s * kBytesPerSender + (before[s] + 1) % kBytesPerSender;
    if (f.byte != expected) disorder[s]++;
    before[s] = f.byte;
    perByte[f.byte]++;
    got[s]++;
    if (first[s] < 0) first[s] = f.at;
    last[s] = f.at;
    if (s != previous) {
      runs[s]++;
      run = 0;
    }
    longest = std::max(longest, ++run);
    previous = s;
  }
  long missing[2] = {0, 0}, extra[2] = {0, 0};
  for (int b = 0; b < 256; b++) {
    int s = b / kBytesPerSender;
    long want = perSender / kBytesPerSender + (b % kBytesPerSender < perSender % kBytesPerSender ? 1 : 0);
    missing[s] += std::max(0L, want - perByte[b]);
    extra[s] += std::max(0L, perByte[b] - want);
  }
  std::printf("frames: A %ld B %ld, missing: A %ld B %ld, extra: A %ld B %ld\n", got[0], got[1], missing[0], missing[1],
              extra[0], extra[1]);
  std::printf("out of order: A %ld B %ld\n", disorder[0], disorder[1]);
  std::printf("runs: A %ld B %ld, mean %.1f frames, longest %ld\n", runs[0], runs[1],
              runs[0] + runs[1] ? static_cast<double>(frames.size()) / (runs[0] + runs[1]) : 0.0, longest);
  if (got[0] && got[1]) {
    double from = std::max(first[0], first[1]), to = std::min(last[0], last[1]);
    long within =
        std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.at >= from && f.at <= to; });
    double rate = to > from ? within / (to - from) : 0;
    std::printf("both sending: %ld frames in %.3f s: %.0f frames/s, %.1f%% of %.0f\n", within, to - from, rate,
                100 * rate / capacity, capacity);
    double end = frames.back().at;
    long after = std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.at > to; });
    std::printf("one sending after: %ld frames in %.3f s: %.0f frames/s\n", after, end - to,
                end > to ? after / (end - to) : 0.0);
    double all = frames.size() / (end - frames.front().at);
    std::printf("all: %zu frames in %.3f s: %.0f frames/s, %.1f%% of %.0f\n", frames.size(), end - frames.front().at,
                all, 100 * all / capacity, capacity);
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  DWORD bitRate = 1000000;
  if (argc > 2 && std::string(argv[1]) == "--bitrate") {
    bitRate = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    argc -= 2;
    argv += 2;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "send" && argc == 4) || (mode == "record" && argc == 3) || (mode == "go" && argc == 2))) {
    std::fprintf(stderr, "usage: bus_share [--bitrate N] send FIRST COUNT | go | record COUNT\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  HANDLE channel = CANOpenHandle(L"CAN1:");
  if (channel == INVALID_HANDLE_VALUE) return 1;
  if (!CANSetClockRate(channel, bitRate)) return 1;
  test_support::PrepareExchangeChains(channel);
  CANSetMode(channel, 9, 0);
  HANDLE received = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
  if (received == nullptr) return 1;

  int rc = 0;
  if (mode == "go") {
    rc = Send(channel, kGoId, 0, 0) ? 0 : 1;
  } else if (mode == "record") {
    std::printf("ready\n");
    rc = Record(channel, received, std::strtol(argv[2], nullptr, 10), kCapacityAt1M * bitRate / 1000000);
  } else {
    int first = static_cast<int>(std::strtol(argv[2], nullptr, 10));
    long count = std::strtol(argv[3], nullptr, 10);
    std::printf("ready\n");
    static TransferRequest request;
    uint32_t result = 0;
    for (bool go = false; !go;) {
      if (WaitForSingleObject(received, 120000) != WAIT_OBJECT_0) {
        std::printf("no go frame\n");
        return 1;
      }
      const BufferDescriptor* taken;
      while ((taken = test_support::ReceiveOne(channel, request, &result)) != nullptr) go = go || taken->id == kGoId;
    }
    DWORD start = GetTickCount();
    long sent = 0;
    for (; sent < count; sent++)
      if (!Send(channel, kDataId, 1, static_cast<uint8_t>(first + sent % kBytesPerSender))) break;
    DWORD ms = GetTickCount() - start;
    std::printf("sent %ld in %lu ms\n", sent, static_cast<unsigned long>(ms));
    rc = sent == count ? 0 : 1;
  }
  CloseHandle(received);
  CloseHandle(channel);
  return rc;
}
