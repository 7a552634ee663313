// One node of the latency benchmark (bench/latency_bench.py): through the driver's own
// API, as the exchange uses it (one WaitForMultipleObjects, then one CANTransfer per
// frame), or on plain UDP multicast beside it, the floor the driver is held against.
// Every frame carries the CLOCK_MONOTONIC time of the call that sent it in its 8 data
// bytes; a node that takes one notes that time and its own.
//
//   latency_node driver|raw send GAP_US COUNT    COUNT frames, one every GAP_US (0: back to back)
//   latency_node driver|raw receive COUNT        prints "ready", then "SENT TAKEN" for each frame
//   latency_node driver|raw echo COUNT           answers each frame taken with its data
//   latency_node driver|raw ping COUNT           sends, waits for the answer, COUNT times;
//                                                prints "SENT ANSWERED" for each round
//
// The driver's node is CAN1: on the bus CANSDK_CAN1 names; pacing as CANSDK_PACING says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cansdk.h"
#include "kernel.h"

namespace {

constexpr uint32_t kFrameId = 0x123;
constexpr DWORD kWaitMs = 5000;
// The raw floor's own group and port, apart from the driver's.
constexpr const char* kRawGroup = "239.74.163.4";
constexpr uint16_t kRawPort = 43117;

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SleepUntil(int64_t ns) {
  const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "latency_node: %s\n", what.c_str());
  std::exit(1);
}

// A node moves 8-byte frames; Take returns false after kWaitMs with nothing.
class Node {
 public:
  virtual ~Node() = default;
  virtual void Put(int64_t stamp) = 0;
  virtual bool Take(int64_t& stamp) = 0;
};

class DriverNode final : public Node {
 public:
  DriverNode() {
    channel_ = CANOpenHandle(L"CAN1:");
    if (channel_ == INVALID_HANDLE_VALUE) Fail("CAN1: does not open");
    CANSetClockRate(channel_, 1'000'000);
    CANPrepareMB(channel_, 1, 1, 0, 1, 0);
    message_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
    if (!message_) Fail("no message event");
  }
  ~DriverNode() override {
    CloseHandle(message_);
    CloseHandle(channel_);
  }

  void Put(int64_t stamp) override {
    BufferDescriptor& d = send_.descriptors[0];
    send_.descriptorCount = 1;
    d.buffer = 9;
    d.direction = 0;
    d.extended = 0;
    d.id = kFrameId;
    d.length = 8;
    d.resultAddress = &result_;
    std::memcpy(d.data, &stamp, sizeof stamp);
    CANTransfer(channel_, &send_);
  }

  bool Take(int64_t& stamp) override {
    for (;;) {
      receive_.descriptorCount = 1;
      BufferDescriptor& d = receive_.descriptors[0];
      d.buffer = 1;
      d.direction = 1;
      d.extended = 0;
      d.length = 8;
      d.resultAddress = &result_;
      if (CANTransfer(channel_, &receive_)) {
        std::memcpy(&stamp, d.data, sizeof stamp);
        return true;
      }
      if (WaitForMultipleObjects(1, &message_, FALSE, kWaitMs) != WAIT_OBJECT_0) return false;
    }
  }

 private:
  HANDLE channel_;
  HANDLE message_;
  TransferRequest send_{};
  TransferRequest receive_{};
  uint32_t result_ = 0;
};

// Host-local multicast as the virtual bus's nodes use it: joined and sent on 127.0.0.1,
// time to live 0, its own frames left out by their source port.
class RawNode final : public Node {
 public:
  RawNode() {
    in_addr group{};
    inet_pton(AF_INET, kRawGroup, &group);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);

    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(rx_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(kRawPort);
    bound.sin_addr = group;
    if (bind(rx_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) < 0) Fail("bind: " + std::string(strerror(errno)));
    ip_mreq join{group, loopback};
    if (setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) < 0) Fail("join");
    timeval wait{kWaitMs / 1000, 0};
    setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = loopback;
    if (bind(tx_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) Fail("bind the send socket");
    socklen_t size = sizeof local;
    getsockname(tx_, reinterpret_cast<sockaddr*>(&local), &size);
    ownPort_ = local.sin_port;
    unsigned char ttl = 0;
    setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    sockaddr_in to = bound;
    if (connect(tx_, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) Fail("connect");
  }
  ~RawNode() override {
    close(rx_);
    close(tx_);
  }

  void Put(int64_t stamp) override { send(tx_, &stamp, sizeof stamp, 0); }
  bool Take(int64_t& stamp) override {
    for (;;) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      if (recvfrom(rx_, &stamp, sizeof stamp, 0, reinterpret_cast<sockaddr*>(&from), &size) != sizeof stamp) {
        if (errno == EINTR) continue;
        return false;
      }
      if (from.sin_port != ownPort_) return true;
    }
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
  in_port_t ownPort_ = 0;
};

void PrintPairs(const std::vector<std::pair<int64_t, int64_t>>& pairs, long asked) {
  for (const auto& [sent, taken] : pairs)
    std::printf("%lld %lld\n", static_cast<long long>(sent), static_cast<long long>(taken));
  std::printf("done %zu of %ld\n", pairs.size(), asked);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Fail("usage: latency_node driver|raw send GAP_US COUNT | receive COUNT | echo COUNT | ping COUNT");
  const std::string kind = argv[1], role = argv[2];
  std::unique_ptr<Node> node;
  if (kind == "driver") {
    node = std::make_unique<DriverNode>();
  } else if (kind == "raw") {
    node = std::make_unique<RawNode>();
  } else {
    Fail("no node kind " + kind);
  }
  setvbuf(stdout, nullptr, _IOFBF, 1 << 20);

  if (role == "send" && argc == 5) {
    const int64_t gapNs = std::atoll(argv[3]) * 1000;
    const long count = std::atol(argv[4]);
    int64_t next = NowNs();
    for (long i = 0; i < count; ++i) {
      if (gapNs > 0) {
        SleepUntil(next);
        next += gapNs;
      }
      node->Put(NowNs());
    }
    std::printf("sent %ld\n", count);
    return 0;
  }
  const long count = std::atol(argv[3]);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  pairs.reserve(static_cast<size_t>(count));
  std::printf("ready\n");
  std::fflush(stdout);
  int64_t stamp = 0;
  if (role == "receive") {
    while (static_cast<long>(pairs.size()) < count && node->Take(stamp)) pairs.emplace_back(stamp, NowNs());
  } else if (role == "echo") {
    for (long i = 0; i < count && node->Take(stamp); ++i) node->Put(stamp);
    std::printf("done\n");
    return 0;
  } else if (role == "ping") {
    for (long i = 0; i < count; ++i) {
      const int64_t sent = NowNs();
      node->Put(sent);
      if (!node->Take(stamp)) break;
      pairs.emplace_back(sent, NowNs());
    }
  } else {
    Fail("no role " + role);
  }
  PrintPairs(pairs, count);
  return 0;
}
