// The UDP multicast bus in a private network namespace: the bus contract, own frames
// filtered in the kernel, our nodes with python-can nodes in both directions, and
// garbage counted and not delivered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_contract.h"
#include "bus_events.h"
#include "cansdk.h"
#include "cansdk/bus/frame_bits.h"
#include "cansdk/bus/open_bus.h"
#include "cansdk/bus/sockets.h"
#include "cansdk/bus/udp/udp_time.h"
#include "cansdk/bus/udp/udp_wire.h"
#include "cansdk/pacing/pacer.h"
#include "common/monotonic.h"
#include "driver_calls.h"
#include "eventually.h"
#include "pacer_probe.h"
#include "private_network.h"
#include "test_frames.h"

namespace cansdk {
namespace {

constexpr const char* kGroup = "239.74.163.2";

std::string Setting(int port) { return "udp:" + std::string(kGroup) + ":" + std::to_string(port); }

using test_support::BusEvents;
using test_support::Eventually;
using test_support::MakeFrame;

std::unique_ptr<Bus> Open(const std::string& setting) {
  OpenedBus opened = OpenBus(setting, UdpOptions{});
  EXPECT_TRUE(opened.bus) << opened.error;
  return std::move(opened.bus);
}

std::unique_ptr<Bus> Open(int port) { return Open(Setting(port)); }

int Socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A sender of raw datagrams to the group from 127.0.0.1.
class RawSender {
 public:
  RawSender() : fd_(Socket()) {
    const sockaddr_in local = Address("127.0.0.1", 0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    in_addr lo = local.sin_addr;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  }
  ~RawSender() { close(fd_); }
  void Send(const void* bytes, size_t size, int port, const char* to = kGroup) {
    const sockaddr_in destination = Address(to, port);
    ASSERT_EQ(sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination),
              static_cast<ssize_t>(size));
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return a.sin_port;
  }

 private:
  int fd_;
};

class UdpBusTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_PRIVATE_NETWORK(); }
};

TEST_F(UdpBusTest, OwnFrameFilterDropsOneSourceInTheKernel) {
  // Offset 0 of a UDP socket filter is the UDP header: the filter must tell the two
  // senders apart by port alone, both being 127.0.0.1.
  RawSender own, other;
  const int rx = Socket();
  const sockaddr_in any = Address("0.0.0.0", 43201);
  ASSERT_TRUE(sockets::AttachSourceFilter(rx, htonl(INADDR_LOOPBACK), own.port()));
  ASSERT_EQ(bind(rx, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ip_mreq join{};
  inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
  ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);

  for (int i = 0; i < 5; ++i) {
    own.Send("own", 3, 43201);
    other.Send("other", 5, 43201);
  }
  int others = 0;
  char buffer[16];
  timeval wait{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (ssize_t n; (n = recv(rx, buffer, sizeof buffer, 0)) > 0;) {
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "other");
    ++others;
  }
  EXPECT_EQ(others, 5);
  // What the filter drops, the kernel counts as dropped: the figure the bus corrects.
  uint32_t drops = 0;
  sockets::ReadDropCount(rx, drops);
  EXPECT_EQ(drops, 5u);
  close(rx);
}

// The receive socket of a bus, found among the descriptors it opened: the one bound
// to the bus port.
int ReceiveSocketOf(const std::vector<int>& before, int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

TEST_F(UdpBusTest, OwnFramesAreDroppedBeforeTheyReachTheReceiveQueue) {
  const std::vector<int> before = OpenDescriptors();
  auto bus = Open(43206);
  ASSERT_TRUE(bus);
  const int rx = ReceiveSocketOf(before, 43206);
  ASSERT_GE(rx, 0);
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(bus->Send(MakeFrame(0x222, false, {i}), test_support::kUntimed));
  uint32_t drops = 0;
  ASSERT_TRUE(Eventually([&] {
    sockets::ReadDropCount(rx, drops);
    return drops == 10;
  })) << "drops "
      << drops;
  char peeked;
  EXPECT_LT(recv(rx, &peeked, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "own frames were queued";
  BusEvents events(*bus);
  EXPECT_FALSE(events.Next(100));
  EXPECT_EQ(events.lost(), 0u);
}

TEST_F(UdpBusTest, UnicastToTheBusPortIsNoFrame) {
  auto bus = Open(43207);
  ASSERT_TRUE(bus);
  uint8_t datagram[wire::kMaxEncoded];
  const size_t size = wire::EncodeFrame(MakeFrame(0x555, false, {1}), 0.0, datagram);
  RawSender sender;
  sender.Send(datagram, size, 43207, "127.0.0.1");
  sender.Send(datagram, size, 43207);
  BusEvents events(*bus);
  const std::optional<BusEvent> e = events.Next(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, BusEvent::Kind::kFrame);
  EXPECT_FALSE(events.Next(200)) << "the unicast datagram became an event";
}

TEST_F(UdpBusTest, GroupsSharingAPortStayApart) {
  auto a = Open("udp:239.1.1.1:43203"), b = Open("udp:239.1.1.2:43203"), c = Open("udp:239.1.1.1:43203");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->Send(MakeFrame(0x100, false, {1}), test_support::kUntimed));
  const std::optional<BusEvent> e = BusEvents(*c).Next(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->frame.id, 0x100u);
  EXPECT_FALSE(BusEvents(*b).Next(200));
}

// Paced, a node makes room on its time for the frames it hears that their sender did
// not book there: those of a node outside the shared time (a raw socket, python-can),
// not those of a node that shares it.
TEST_F(UdpBusTest, APacedNodeMakesRoomOnlyForFramesItsSharedTimeDidNotBook) {
  const std::string setting = Setting(43208);
  setenv("CANSDK_CAN1", setting.c_str(), 1);
  setenv("CANSDK_CAN2", setting.c_str(), 1);
  HANDLE listener = CANOpenHandle(L"CAN1:");
  HANDLE member = CANOpenHandle(L"CAN2:");
  ASSERT_NE(listener, INVALID_HANDLE_VALUE);
  ASSERT_NE(member, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(test_support::PrepareMonitorChains(listener));
  TransferRequest r{};
  uint32_t result = 0;
  auto receive = [&](uint8_t count) {
    for (uint8_t i = 0; i < count; ++i) {
      if (!Eventually([&] { return test_support::ReceiveOne(listener, r, &result) != nullptr; })) return false;
    }
    return true;
  };

  TransferRequest send{};
  send.descriptorCount = 1;
  send.descriptors[0].id = 0x222;
  send.descriptors[0].length = 1;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(CANTransfer(member, &send), 1u);
  const int64_t bookedNs = PacerProbe::FreeAtNs(member);
  ASSERT_TRUE(receive(5));
  EXPECT_EQ(PacerProbe::FreeAtNs(listener), bookedNs) << "frames of a node sharing the time were booked twice";
  CloseHandle(member);  // so that only the listener hears what follows

  uint8_t datagram[wire::kMaxEncoded];
  const Frame outsiderFrame = MakeFrame(0x333, false, {1});
  const int64_t kOutsiderFrameNs = FrameBits(outsiderFrame) * 1000;  // a bit time of 1 us at 1 Mbit/s
  // Three frames that each say they end 1 ms from now: booked one after the other, each
  // after what is booked, the first ending then, so that the three end two frame times
  // later. One booked more, or one not booked, is a frame time off.
  udp::EpochTime epoch;
  const int64_t endNs = platform::MonotonicNs() + 1'000'000;
  const size_t size = wire::EncodeFrame(outsiderFrame, epoch.Of(endNs), datagram);
  RawSender outsider;
  for (int i = 0; i < 3; ++i) outsider.Send(datagram, size, 43208);
  ASSERT_TRUE(receive(3));
  EXPECT_NEAR(PacerProbe::FreeAtNs(listener), endNs + 2 * kOutsiderFrameNs, kOutsiderFrameNs / 2)
      << "the frames of an outsider were not booked once each";
  CloseHandle(listener);
  unsetenv("CANSDK_CAN1");
  unsetenv("CANSDK_CAN2");
}

// A socket that takes the group's datagrams on `port`, as any node's does.
class RawReceiver {
 public:
  explicit RawReceiver(int port) : fd_(Socket()) {
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    const sockaddr_in group = Address(kGroup, port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&group), sizeof group), 0);
    ip_mreq join{};
    join.imr_multiaddr = group.sin_addr;
    inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawReceiver() { close(fd_); }
  // The next datagram's frame and timestamp.
  bool Next(Frame& frame, double& timestamp) {
    uint8_t bytes[4096];
    const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    return n > 0 && wire::DecodeFrame(bytes, static_cast<size_t>(n), frame, timestamp);
  }

 private:
  int fd_;
};

int64_t WallNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The wire's timestamp is the frame's end on the bus where the node paces (it starts
// on an idle bus as it is sent), and the moment of sending where it does not.
TEST_F(UdpBusTest, AFrameCarriesItsEndOnTheBusAsItsTimestamp) {
  constexpr int64_t kRoundingNs = 2'000;
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    const int port = paced ? 43210 : 43211;
    setenv("CANSDK_CAN1", Setting(port).c_str(), 1);
    setenv("CANSDK_PACING", paced ? "on" : "off", 1);
    HANDLE channel = CANOpenHandle(L"CAN1:");
    unsetenv("CANSDK_PACING");
    ASSERT_NE(channel, INVALID_HANDLE_VALUE);
    RawReceiver receiver(port);
    TransferRequest send{};
    send.descriptorCount = 1;
    send.descriptors[0].id = 0x222;
    send.descriptors[0].length = 1;
    send.descriptors[0].data[0] = 0x5A;
    const int64_t before = WallNs();
    ASSERT_EQ(CANTransfer(channel, &send), 1u);
    const int64_t after = WallNs();
    Frame frame;
    double timestamp = 0;
    ASSERT_TRUE(receiver.Next(frame, timestamp));
    EXPECT_EQ(frame.data[0], 0x5A);
    const int64_t lengthNs = paced ? FrameBits(frame) * 1'000 : 0;
    const auto start = static_cast<int64_t>(timestamp * 1e9) - lengthNs;
    EXPECT_GE(start, before - kRoundingNs);
    EXPECT_LE(start, after + kRoundingNs);
    CloseHandle(channel);
  }
  unsetenv("CANSDK_CAN1");
}

// A frame whose timestamp lies ahead reaches the program no earlier than that time, as
// the wall clock says; one far ahead is taken as it comes.
TEST_F(UdpBusTest, AFrameReachesTheProgramNoEarlierThanItsTimestamp) {
  setenv("CANSDK_CAN1", Setting(43212).c_str(), 1);
  HANDLE channel = CANOpenHandle(L"CAN1:");
  ASSERT_NE(channel, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(test_support::PrepareMonitorChains(channel));
  HANDLE message = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
  RawSender outsider;
  TransferRequest r{};
  uint32_t result = 0;
  for (const int64_t aheadNs : {int64_t{1'500'000}, int64_t{3'600'000'000'000}}) {
    SCOPED_TRACE(aheadNs);
    uint8_t datagram[wire::kMaxEncoded];
    const int64_t stampNs = WallNs() + aheadNs;
    const size_t size = wire::EncodeFrame(MakeFrame(0x333, false, {1}), static_cast<double>(stampNs) * 1e-9, datagram);
    outsider.Send(datagram, size, 43212);
    ASSERT_EQ(WaitForSingleObject(message, 5000), WAIT_OBJECT_0);
    const int64_t takenNs = WallNs();
    ASSERT_NE(test_support::ReceiveOne(channel, r, &result), nullptr);
    if (aheadNs < 1'000'000'000) {
      EXPECT_GE(takenNs, stampNs);
    }
  }
  CloseHandle(message);
  CloseHandle(channel);
  unsetenv("CANSDK_CAN1");
}

// In this test's own network namespace.
void SetLoopbackUp(bool up) {
  const int fd = Socket();
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags = static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0);
  close(fd);
}

TEST_F(UdpBusTest, AnInterfaceThatCannotServeSaysWhatToDo) {
  struct Case {
    const char* what;
    const char* interface;
    bool loopbackDown;
    const char* advice;
  };
  const Case cases[] = {
      {"no interface has the address", "192.0.2.77", false,
       ": no interface has the address 192.0.2.77 (CANSDK_UDP_INTERFACE; ip -4 address shows theirs)"},
      {"its interface is down", "", true, ": interface lo is down (ip link set lo up)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loopbackDown) SetLoopbackUp(false);
    OpenedBus opened = OpenBus(Setting(43200), UdpOptions{c.interface, ""});
    if (c.loopbackDown) SetLoopbackUp(true);
    if (c.loopbackDown && opened.bus) {
      // qemu-user passes on no IP_MULTICAST_IF, and the bound address reaches the
      // group all the same: there is nothing to say.
      std::printf("%s: the bus opened all the same\n", c.what);
      continue;
    }
    EXPECT_FALSE(opened.bus);
    EXPECT_NE(opened.error.find(c.advice), std::string::npos) << opened.error;
  }
}

// The UDP bus has no link of its own, and a node that does not read loses what
// overflows its socket.
class UdpBackend : public test_support::BusBackend {
 public:
  void SetUp() override { SKIP_WITHOUT_PRIVATE_NETWORK(); }
  std::unique_ptr<Bus> Open() override { return cansdk::Open(43210); }
  std::string NoLink() const override {
    return "the UDP bus reports no link: its sockets outlive any interface change";
  }
  void SetLink(bool) override { ADD_FAILURE() << "no link"; }
  // The node's own frames, all dropped by its filter and counted by its kernel, must
  // not count as its loss.
  test_support::Flood Overflow(Bus& node) override {
    constexpr uint32_t kSent = 60000;
    for (uint32_t i = 0; i < kSent; ++i) {
      if (!node.Send(MakeFrame(0x222, false,
                               {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)}),
                     test_support::kUntimed)) {
        ADD_FAILURE() << "send " << i << " failed";
        return {.sent = i};
      }
    }
    return {.sent = kSent, .exact = false, .fromNode = true};
  }
};

INSTANTIATE_BUS_CONTRACT(Udp, UdpBackend);

// --- through the driver API, against python-can ---

// A python-can node: the script runs with the group and port as arguments.
class PythonNode {
 public:
  explicit PythonNode(const std::string& script, int port) {
    char path[] = "/tmp/cansdk_pycan_XXXXXX.py";
    const int fd = mkstemps(path, 3);
    EXPECT_GE(fd, 0);
    path_ = path;
    std::ofstream(path_) << script;
    close(fd);
    const std::string command = std::string(PYTHON3) + " " + path_ + " " + kGroup + " " + std::to_string(port);
    pipe_ = popen(command.c_str(), "r");
    EXPECT_NE(pipe_, nullptr);
  }
  ~PythonNode() {
    Finish();
    unlink(path_.c_str());
  }
  // The next line it printed, without its line end; empty at its end.
  std::string Line() {
    char line[512];
    if (!pipe_ || !fgets(line, sizeof line, pipe_)) return {};
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int Finish() {
    if (!pipe_) return status_;
    status_ = pclose(pipe_);
    pipe_ = nullptr;
    return status_;
  }

 private:
  std::string path_;
  FILE* pipe_ = nullptr;
  int status_ = -1;
};

constexpr const char* kPythonSender = R"(
import sys, can
bus = can.Bus(interface="udp_multicast", channel=sys.argv[1], port=int(sys.argv[2]))
for i in range(50):
    bus.send(can.Message(arbitration_id=0x222, is_extended_id=False, data=[i]))
bus.send(can.Message(arbitration_id=0x1ABCDE0, is_extended_id=True, data=bytes(range(1, 9))))
bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=3))
bus.send(can.Message(arbitration_id=0x10, is_extended_id=False, is_fd=True, data=bytes(12)))
bus.send(can.Message(arbitration_id=0x555, is_extended_id=False, data=[0xFF]))
bus.shutdown()
print("sent", flush=True)
)";

constexpr const char* kPythonReceiver = R"(
import sys, can
bus = can.Bus(interface="udp_multicast", channel=sys.argv[1], port=int(sys.argv[2]))
print("ready", flush=True)
while True:
    m = bus.recv(timeout=5)
    if m is None:
        break
    print("%x %d %d %d %s" % (m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, m.data.hex()), flush=True)
    if m.arbitration_id == 0x555:
        break
bus.shutdown()
)";

class PythonCan : public UdpBusTest {
 protected:
  void SetUp() override {
    UdpBusTest::SetUp();
    if (IsSkipped()) return;
    if (access(PYTHON3, X_OK) != 0 || std::system(PYTHON3 " -c 'import can, msgpack' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python-can is not installed for " PYTHON3;
    }
  }
  // CAN1 on the port, with the receive monitor's buffers: both formats into buffer 1.
  void OpenChannel(int port) {
    setenv("CANSDK_CAN1", Setting(port).c_str(), 1);
    channel_ = CANOpenHandle(L"CAN1:");
    ASSERT_NE(channel_, INVALID_HANDLE_VALUE);
    status_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
    ASSERT_TRUE(test_support::PrepareMonitorChains(channel_));
  }
  void TearDown() override {
    if (status_) CloseHandle(status_);
    if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
  }
  ChannelStatus Status() {
    ChannelStatus s{};
    CANGetStatus(channel_, &s);
    return s;
  }
  DWORD Send(uint32_t id, uint32_t extended, std::vector<uint8_t> data) {
    TransferRequest r{};
    r.descriptorCount = 1;
    r.descriptors[0].id = id;
    r.descriptors[0].extended = extended;
    r.descriptors[0].length = static_cast<uint16_t>(data.size());
    r.descriptors[0].buffer = 9;
    std::copy(data.begin(), data.end(), r.descriptors[0].data);
    return CANTransfer(channel_, &r);
  }

  HANDLE channel_ = INVALID_HANDLE_VALUE;
  HANDLE status_ = nullptr;
};

TEST_F(PythonCan, OurChannelReceivesWhatPythonCanSends) {
  OpenChannel(43113);
  PythonNode python(kPythonSender, 43113);
  EXPECT_EQ(python.Line(), "sent");
  EXPECT_EQ(python.Finish(), 0);
  // 50 + extended + remote + FD + stop.
  ASSERT_TRUE(Eventually([&] { return Status().glob >= 54; })) << Status().glob;

  TransferRequest r{};
  uint32_t result = 0;
  auto receive = [&] { return test_support::ReceiveOne(channel_, r, &result); };
  for (uint8_t i = 0; i < 50; ++i) {
    const BufferDescriptor* d = receive();
    ASSERT_TRUE(d) << int(i);
    EXPECT_EQ(d->id, 0x222u);
    EXPECT_EQ(d->data[0], i);
  }
  const BufferDescriptor* d = receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 0x1ABCDE0u);
  EXPECT_EQ(d->extended, 1u);
  EXPECT_EQ(d->length, 8);
  EXPECT_EQ(d->data[7], 8);
  d = receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 0x123u);  // remote frame
  EXPECT_EQ(d->length, 3);
  d = receive();  // the FD frame is no classic frame: skipped
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 0x555u);
  EXPECT_FALSE(receive());

  const ChannelStatus s = Status();
  EXPECT_EQ(s.rx, 53u);
  EXPECT_EQ(s.del, 53u);
  EXPECT_EQ(s.drop, 1u);
  EXPECT_EQ(WaitForSingleObject(status_, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(status_), CAN_STATUS_BAD_FRAME);
}

TEST_F(PythonCan, PythonCanReceivesWhatOurChannelSendsAndNothingComesBack) {
  OpenChannel(43113);
  PythonNode python(kPythonReceiver, 43113);
  ASSERT_EQ(python.Line(), "ready");
  ASSERT_EQ(Send(0x222, 0, {0x2A}), 1u);
  ASSERT_EQ(Send(0x1ABCDE0, 1, {1, 2, 3, 4, 5, 6, 7, 8}), 1u);
  ASSERT_EQ(Send(0x7FF, 0, {}), 1u);
  ASSERT_EQ(Send(0x555, 0, {0xFF}), 1u);
  EXPECT_EQ(python.Line(), "222 0 0 1 2a");
  EXPECT_EQ(python.Line(), "1abcde0 1 0 8 0102030405060708");
  EXPECT_EQ(python.Line(), "7ff 0 0 0 ");
  EXPECT_EQ(python.Line(), "555 0 0 1 ff");
  EXPECT_EQ(python.Finish(), 0) << "python-can could not read our frames";

  // Our own frames never come back, and filtered own frames count as no loss.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const ChannelStatus s = Status();
  EXPECT_EQ(s.glob, 0u);
  EXPECT_EQ(s.drop, 0u);
}

TEST_F(PythonCan, GarbageDatagramIsCountedAndNotDelivered) {
  OpenChannel(43113);
  RawSender raw;
  raw.Send("hello, bus", 10, 43113);
  const std::vector<uint8_t> big(60000, 0x91);
  raw.Send(big.data(), big.size(), 43113);
  ASSERT_TRUE(Eventually([&] { return Status().glob >= 2; }));
  const ChannelStatus s = Status();
  EXPECT_EQ(s.rx, 0u);
  EXPECT_EQ(s.drop, 2u);
  TransferRequest r{};
  uint32_t result = 0;
  EXPECT_FALSE(test_support::ReceiveOne(channel_, r, &result));
  EXPECT_EQ(WaitForSingleObject(status_, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(status_), CAN_STATUS_BAD_FRAME);
}

// Raised per batch, not per datagram: a batch that holds both kinds gives one datum
// with the bits of both and the error class; raised per datagram, none could. How a
// burst splits into batches is the scheduler's: bursts go out until one batch held
// both, and the counters stay exact however they split.
TEST_F(PythonCan, ABurstOfBadDatagramsRaisesTheStatusOncePerBatchWithAllItsBits) {
  OpenChannel(43113);
  // A waiter that takes what the program would: each wake-up and its datum.
  std::atomic<bool> done{false};
  std::atomic<uint32_t> wakeUps{0};
  std::atomic<bool> coalesced{false};
  std::atomic<uint32_t> lastDatum{0};
  std::thread waiter([&] {
    const uint32_t both = CAN_STATUS_BAD_FRAME | CAN_STATUS_ERROR_FRAME;
    while (!done) {
      if (WaitForSingleObject(status_, 50) != WAIT_OBJECT_0) continue;
      const uint32_t d = GetEventData(status_);
      wakeUps++;
      lastDatum = d;
      if ((d & both) == both && (d & CAN_STATUS_ERROR_CLASS_MASK) >> CAN_STATUS_ERROR_CLASS_SHIFT == CAN_ERR_CRTL)
        coalesced = true;
    }
  });
  // Error frames (class 0x004, a controller problem) between garbage, as fast as one
  // sender can put them out.
  Frame errorFrame;
  errorFrame.error = true;
  errorFrame.id = CAN_ERR_CRTL;
  errorFrame.length = 8;
  uint8_t encoded[wire::kMaxEncoded];
  const size_t encodedSize = wire::EncodeFrame(errorFrame, 0.0, encoded);
  constexpr uint32_t kPairs = 20;
  RawSender raw;
  uint32_t pairs = 0;
  bool exact = true;
  const bool seen = Eventually([&] {
    for (uint32_t i = 0; i < kPairs; ++i) {
      raw.Send("garbage", 7, 43113);
      raw.Send(encoded, encodedSize, 43113);
    }
    pairs += kPairs;
    exact = Eventually([&] { return Status().glob >= 2 * pairs; });
    return !exact || coalesced;
  });
  done = true;
  waiter.join();
  ASSERT_TRUE(exact) << "not every datagram was taken";
  const ChannelStatus s = Status();
  EXPECT_EQ(s.glob, 2 * pairs);
  EXPECT_EQ(s.drop, pairs);
  EXPECT_TRUE(seen && coalesced) << wakeUps << " datums for " << 2 * pairs << " datagrams, the last " << std::hex
                                 << lastDatum;
  EXPECT_LT(wakeUps, 2 * pairs);
}

TEST_F(PythonCan, DefaultSettingsPutBothControllersOnTheVirtualBus) {
  unsetenv("CANSDK_CAN1");
  unsetenv("CANSDK_CAN2");
  HANDLE can1 = CANOpenHandle(L"CAN1:");
  HANDLE can2 = CANOpenHandle(L"CAN2:");
  ASSERT_NE(can1, INVALID_HANDLE_VALUE);
  ASSERT_NE(can2, INVALID_HANDLE_VALUE);
  // CAN1 on port 43113, CAN2 on 43114: a python-can node on 43113 hears CAN1 only.
  PythonNode python(kPythonReceiver, 43113);
  ASSERT_EQ(python.Line(), "ready");
  channel_ = can2;
  ASSERT_EQ(Send(0x100, 0, {2}), 1u);
  channel_ = can1;
  ASSERT_EQ(Send(0x555, 0, {1}), 1u);
  EXPECT_EQ(python.Line(), "555 0 0 1 01");
  EXPECT_EQ(python.Finish(), 0);
  CloseHandle(can2);
}

}  // namespace
}  // namespace cansdk
