// The SocketCAN backend on real controller drivers: two emulated SJA1000 (Kvaser PCI)
// on one bus as can0 and can1, in the VM of tools/vm --sja1000. They come up as a
// board boots them, down and without bit timing; the tests run in order on them.
#include <grp.h>
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bus_events.h"
#include "cansdk/bus/socketcan/socketcan_bus.h"
#include "gtest/gtest.h"
#include "test_frames.h"

namespace cansdk {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = BusEvent::Kind;
using test_support::BusEvents;

// What a shell command printed.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// busybox's ip knows no CAN links: iproute2's by its path.
std::string Link(const std::string& ifname) { return Output("/usr/bin/ip -details link show " + ifname); }

uint64_t Statistic(const std::string& ifname, const std::string& name) {
  std::ifstream file("/sys/class/net/" + ifname + "/statistics/" + name);
  uint64_t value = 0;
  file >> value;
  return value;
}

// Frames the interface's queue refused (ENOBUFS to the sender), as the queue counts them.
uint64_t QueueDrops(const std::string& ifname) {
  const std::string out = Output("/usr/bin/tc -s qdisc show dev " + ifname);
  const size_t at = out.find("dropped ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 8, nullptr, 10);
}

std::unique_ptr<Bus> Open(const std::string& ifname) {
  OpenedBus opened = OpenSocketCanBus(ifname);
  EXPECT_TRUE(opened.bus) << opened.error;
  return std::move(opened.bus);
}

Frame DataFrame(uint32_t id, uint8_t byte) {
  Frame frame;
  frame.id = id;
  frame.length = 1;
  frame.data[0] = byte;
  return frame;
}

// The next data frame within timeoutMs, passing over what the controller reports.
std::optional<Frame> NextFrame(BusEvents& events, int timeoutMs) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    const std::optional<BusEvent> event = events.Next(50);
    if (event && event->kind == Kind::kFrame && !event->frame.error) return event->frame;
  }
  return std::nullopt;
}

// A raw socket on the interface, to see what the kernel tells other users of it.
class Watcher {
 public:
  explicit Watcher(const std::string& ifname) : fd_(socket(PF_CAN, SOCK_RAW, CAN_RAW)) {
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Watcher() { close(fd_); }
  // The error the kernel left on the socket (ENETDOWN once the interface went down).
  int PendingError() {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
  }

 private:
  int fd_;
};

TEST(Sja1000, ComesUpAsABoardBootsIt) {
  for (const char* ifname : {"can0", "can1"}) {
    const std::string link = Link(ifname);
    EXPECT_NE(link.find("state DOWN"), std::string::npos) << link;
    EXPECT_EQ(link.find("bitrate"), std::string::npos) << link;
  }
}

// CANSetClockRate's work: stop, set, start, and back only once frames pass.
TEST(Sja1000, BitRateOnAControllerLeftDownStartsItAndFramesPassAtOnce) {
  auto a = Open("can0"), b = Open("can1");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->TimesFrames());
  EXPECT_FALSE(a->Up());
  for (Bus* bus : {a.get(), b.get()}) {
    std::string error;
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(bus->SetBitRate(1000000, error)) << error;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(bus->Up());
  }
  for (const char* ifname : {"can0", "can1"}) {
    const std::string link = Link(ifname);
    EXPECT_NE(link.find("bitrate 1000000"), std::string::npos) << link;
    EXPECT_NE(link.find("ERROR-ACTIVE"), std::string::npos) << link;
  }
  BusEvents events(*b);
  ASSERT_TRUE(a->Send(DataFrame(0x112, 0), test_support::kUntimed));
  const std::optional<Frame> frame = NextFrame(events, 2000);
  ASSERT_TRUE(frame) << "the first frame after the start did not pass";
  EXPECT_EQ(frame->id, 0x112u);
}

TEST(Sja1000, TheRateItHasLeavesTheControllerRunning) {
  auto bus = Open("can0");
  ASSERT_TRUE(bus && bus->Up());
  Watcher watcher("can0");
  std::string error;
  EXPECT_TRUE(bus->SetBitRate(1000000, error)) << error;
  EXPECT_EQ(watcher.PendingError(), 0) << "the interface was taken down";
}

TEST(Sja1000, AnotherRateRestartsTheControllerAtIt) {
  auto a = Open("can0"), b = Open("can1");
  ASSERT_TRUE(a && b);
  for (const uint32_t rate : {500000u, 1000000u}) {
    std::string error;
    ASSERT_TRUE(a->SetBitRate(rate, error)) << error;
    ASSERT_TRUE(b->SetBitRate(rate, error)) << error;
    EXPECT_NE(Link("can0").find("bitrate " + std::to_string(rate)), std::string::npos);
    BusEvents events(*b);
    ASSERT_TRUE(a->Send(DataFrame(0x222, static_cast<uint8_t>(rate >> 16)), test_support::kUntimed));
    const std::optional<Frame> frame = NextFrame(events, 2000);
    ASSERT_TRUE(frame) << rate;
    EXPECT_EQ(frame->data[0], static_cast<uint8_t>(rate >> 16));
  }
}

// Opening needs no privilege; changing the controller needs CAP_NET_ADMIN, and the
// failure says so instead of a library's words.
TEST(Sja1000, WithoutCapNetAdminTheRateIsRefusedWithTheReason) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    const gid_t nobody = 65534;
    if (setgroups(1, &nobody) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    OpenedBus opened = OpenSocketCanBus("can0");
    std::string said = opened.error;
    if (opened.bus && opened.bus->SetBitRate(250000, said)) _exit(3);
    (void)!write(ends[1], said.data(), said.size());
    _exit(0);
  }
  close(ends[1]);
  char said[512] = {};
  (void)!read(ends[0], said, sizeof said - 1);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges, 3: the rate was set";
  EXPECT_NE(std::string(said).find("CAP_NET_ADMIN"), std::string::npos) << said;
  EXPECT_NE(Link("can0").find("bitrate 1000000"), std::string::npos);
}

// The controller's own state and error counters, read over netlink, come as facts.
TEST(Sja1000, TheControllerReportsItsStateAndCounters) {
  auto bus = Open("can1");
  ASSERT_TRUE(bus && bus->Up());
  BusEvents events(*bus);
  std::optional<BusEvent> event;
  while ((event = events.Next(3000)) && event->kind != Kind::kController) {
  }
  ASSERT_TRUE(event) << "no report of the controller";
  EXPECT_TRUE(event->hasState);
  EXPECT_EQ(event->state, CAN_STATE_ERROR_ACTIVE);
  EXPECT_TRUE(event->hasCounters);
  EXPECT_EQ(event->rxErrors, 0);
  EXPECT_EQ(event->txErrors, 0);
}

// A sender as fast as the bus lets it waits whenever the transmit queue is full and
// loses none. The emulated controller sends the moment it is asked, so its queue of ten
// frames seldom fills; a token bucket in front of it stands for a slow wire, queue of
// ten frames included. At 625 frames/s it is slower than a sender in a guest on a
// loaded host (some 2800 frames/s seen there), so the queue fills however busy the
// host is. Whatever the receiving controller could not keep is counted lost, never
// more than were.
TEST(Sja1000, AFullTransmitQueueWaitsAndLosesNothingAndOverrunsCount) {
  constexpr int kFrames = 2000;
  auto a = Open("can0"), b = Open("can1");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Output("/usr/bin/tc qdisc replace dev can0 root tbf rate 80kbit burst 160 limit 160"), "");
  const uint64_t sentBefore = Statistic("can0", "tx_packets"), waitsBefore = QueueDrops("can0");
  const uint64_t overrunsBefore = Statistic("can1", "rx_over_errors");
  uint32_t received = 0;
  BusEvents events(*b);
  std::thread receiver([&] {
    while (NextFrame(events, 2000)) ++received;
  });
  int failed = 0;
  for (int i = 0; i < kFrames; ++i)
    failed += a->Send(DataFrame(0x222, static_cast<uint8_t>(i)), test_support::kUntimed) ? 0 : 1;
  receiver.join();
  const uint64_t waits = QueueDrops("can0") - waitsBefore;
  const uint64_t overruns = Statistic("can1", "rx_over_errors") - overrunsBefore;
  std::printf("sent %d: the queue was full %llu times; received %u, counted lost %u, controller overruns %llu\n",
              kFrames, static_cast<unsigned long long>(waits), received, events.lost(),
              static_cast<unsigned long long>(overruns));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Statistic("can0", "tx_packets") - sentBefore, static_cast<uint64_t>(kFrames));
  EXPECT_GT(waits, 0u) << "the queue never filled: nothing was exercised";
  EXPECT_LE(received + events.lost(), static_cast<uint32_t>(kFrames));
  if (received < kFrames) {
    EXPECT_GT(events.lost(), 0u) << "frames lost, none counted";
  }
  EXPECT_EQ(events.lost() > 0, overruns > 0);
  Output("/usr/bin/tc qdisc del dev can0 root");
}

// The kernel's queue of received frames kept tiny: it drops frames the listener's
// controller received and echoes of the sender's own frames alike, and counts both in
// each interface's rx_dropped. The sender lost nothing; the listener every frame it
// did not get, where its controller did not overrun (an overrun counts once).
TEST(Sja1000, TheKernelDroppingOwnEchoesIsNoLossAndItsDropsOfOthersAreExact) {
  constexpr int kFrames = 50000;
  auto a = Open("can0"), b = Open("can1");
  ASSERT_TRUE(a && b);
  const std::string backlog = Output("sysctl -n net.core.netdev_max_backlog");
  ASSERT_EQ(Output("sysctl -q -w net.core.netdev_max_backlog=4"), "");
  const uint64_t echoesDroppedBefore = Statistic("can0", "rx_dropped"), droppedBefore = Statistic("can1", "rx_dropped");
  const uint64_t overrunsBefore = Statistic("can1", "rx_over_errors");
  BusEvents senderEvents(*a), listenerEvents(*b);
  uint32_t received = 0, heardBySender = 0;
  std::thread listener([&] {
    while (NextFrame(listenerEvents, 2000)) ++received;
  });
  std::thread senderSide([&] {
    // Until a quiet spell longer than the time between two looks at the link.
    while (const std::optional<BusEvent> event = senderEvents.Next(3000)) {
      if (event->kind == Kind::kFrame && !event->frame.error) ++heardBySender;
    }
  });
  int failed = 0;
  for (int i = 0; i < kFrames; ++i)
    failed += a->Send(DataFrame(0x222, static_cast<uint8_t>(i)), test_support::kUntimed) ? 0 : 1;
  listener.join();
  senderSide.join();
  Output("sysctl -q -w net.core.netdev_max_backlog=" + backlog);
  const uint64_t echoesDropped = Statistic("can0", "rx_dropped") - echoesDroppedBefore;
  const uint64_t dropped = Statistic("can1", "rx_dropped") - droppedBefore;
  const uint64_t overruns = Statistic("can1", "rx_over_errors") - overrunsBefore;
  std::printf(
      "sent %d: the kernel dropped %llu own echoes; received %u, dropped %llu, counted lost %u, overruns %llu\n",
      kFrames, static_cast<unsigned long long>(echoesDropped), received, static_cast<unsigned long long>(dropped),
      listenerEvents.lost(), static_cast<unsigned long long>(overruns));
  EXPECT_EQ(failed, 0);
  // Whether echoes are dropped too depends on how the guest's softirqs keep up with
  // the two controllers' interrupts; a run without one still checks every count.
  if (echoesDropped == 0) std::printf("note: no own echo was dropped this time\n");
  EXPECT_EQ(heardBySender, 0u) << "own frames came back";
  EXPECT_EQ(senderEvents.lost(), 0u);
  if (overruns == 0) {
    EXPECT_EQ(received + listenerEvents.lost(), static_cast<uint32_t>(kFrames));
  } else {
    EXPECT_LE(received + listenerEvents.lost(), static_cast<uint32_t>(kFrames));
    EXPECT_GT(listenerEvents.lost(), 0u);
  }
}

}  // namespace
}  // namespace cansdk
