// The SocketCAN backend: the bus contract, and against raw CAN sockets, on vcan
// interfaces of its own. Needs a kernel with SocketCAN and root: it runs inside the
// VM (tools/vm), one fresh interface per test.
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_contract.h"
#include "bus_events.h"
#include "cansdk.h"
#include "cansdk/bus/socketcan/socketcan_bus.h"
#include "gtest/gtest.h"
#include "test_frames.h"

namespace cansdk {
namespace {

using Kind = BusEvent::Kind;
using Clock = std::chrono::steady_clock;

bool Ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// A plain node on the interface, as can-utils would be.
class RawPeer {
 public:
  explicit RawPeer(const std::string& ifname) : fd_(socket(PF_CAN, SOCK_RAW, CAN_RAW)) {
    const int on = 1;
    setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  bool Send(const can_frame& frame) { return write(fd_, &frame, sizeof frame) == sizeof frame; }
  bool SendFd(const canfd_frame& frame) { return write(fd_, &frame, sizeof frame) == sizeof frame; }
  bool Receive(can_frame& frame, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && read(fd_, &frame, sizeof frame) == sizeof frame;
  }

 private:
  int fd_;
  bool bound_ = false;
};

can_frame RawFrame(uint32_t canId, std::vector<uint8_t> data) {
  can_frame frame{};
  frame.can_id = canId;
  frame.len = static_cast<uint8_t>(data.size());
  std::memcpy(frame.data, data.data(), data.size());
  return frame;
}

using test_support::BusEvents;

// The kind of the next event within timeoutMs, or nothing.
std::optional<Kind> NextKind(BusEvents& events, int timeoutMs) {
  const std::optional<BusEvent> event = events.Next(timeoutMs);
  if (!event) return std::nullopt;
  return event->kind;
}

std::string NewInterfaceName() {
  static int next = 0;
  return "vtest" + std::to_string(next++);
}

bool MakeInterface(const std::string& ifname) {
  return Ip("link add dev " + ifname + " type vcan") && Ip("link set up " + ifname);
}

#define ASSERT_MADE(ifname) \
  ASSERT_TRUE(MakeInterface(ifname)) << "cannot make " << (ifname) << " (root and the vcan module needed)"

class SocketCanBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ifname_ = NewInterfaceName();
    ASSERT_MADE(ifname_);
  }
  void TearDown() override { Ip("link del dev " + ifname_); }

  // A new raw peer on the interface and the bus hear each other: `theirs` reaches the
  // bus, `ours` reaches the peer.
  void ExpectFramesBothWays(Bus& bus, BusEvents& events, const can_frame& theirs, const Frame& ours) {
    RawPeer peer(ifname_);
    ASSERT_TRUE(peer.bound());
    ASSERT_TRUE(peer.Send(theirs));
    const std::optional<BusEvent> event = events.Next(1000);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::kFrame);
    EXPECT_EQ(event->frame.id, theirs.can_id);
    ASSERT_TRUE(bus.Send(ours, test_support::kUntimed));
    can_frame got{};
    EXPECT_TRUE(peer.Receive(got, 1000));
  }

  std::unique_ptr<Bus> OpenBus() {
    OpenedBus opened = OpenSocketCanBus(ifname_);
    EXPECT_TRUE(opened.bus) << opened.error;
    return std::move(opened.bus);
  }

  std::string ifname_;
};

struct FrameCase {
  const char* name;
  uint32_t id;
  bool extended;
  bool remote;
  std::vector<uint8_t> data;  // for a remote frame: only its length counts
};

const FrameCase kFrames[] = {
    {"standard, no data", 0x222, false, false, {}},
    {"standard, one byte", 0x222, false, false, {0x2A}},
    {"standard, eight bytes, highest id", 0x7FF, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"standard, five bytes", 0x000, false, false, {0xFF, 0, 0x80, 0x7F, 0x01}},
    {"extended 0x222", 0x222, true, false, {0x11}},
    {"extended, highest id", 0x1FFFFFFF, true, false, {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0}},
    {"remote, standard, length 4", 0x123, false, true, {0, 0, 0, 0}},
    {"remote, extended, length 0", 0x1ABCDE0, true, true, {}},
};

TEST_F(SocketCanBusTest, FramesPassBothWaysExactlyAndOwnFramesDoNotComeBack) {
  auto bus = OpenBus();
  RawPeer peer(ifname_);
  ASSERT_TRUE(bus && peer.bound());
  BusEvents events(*bus);
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.name);
    uint32_t canId = c.id | (c.extended ? CAN_EFF_FLAG : 0) | (c.remote ? CAN_RTR_FLAG : 0);
    Frame frame;
    frame.id = c.id;
    frame.extended = c.extended;
    frame.remote = c.remote;
    frame.length = static_cast<uint8_t>(c.data.size());
    std::memcpy(frame.data, c.data.data(), c.data.size());

    ASSERT_TRUE(bus->Send(frame, test_support::kUntimed));
    can_frame got{};
    ASSERT_TRUE(peer.Receive(got, 1000));
    EXPECT_EQ(got.can_id, canId);
    EXPECT_EQ(got.len, c.data.size());
    if (!c.remote) {
      EXPECT_EQ(0, std::memcmp(got.data, c.data.data(), c.data.size()));
    }
    EXPECT_FALSE(events.Next(50)) << "own frame received";

    can_frame raw = RawFrame(canId, c.data);
    if (c.remote) std::memset(raw.data, 0, sizeof raw.data);
    ASSERT_TRUE(peer.Send(raw));
    const std::optional<BusEvent> event = events.Next(1000);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::kFrame);
    EXPECT_EQ(event->frame.id, c.id);
    EXPECT_EQ(event->frame.extended, c.extended);
    EXPECT_EQ(event->frame.remote, c.remote);
    EXPECT_FALSE(event->frame.error);
    EXPECT_EQ(event->frame.length, c.data.size());
    if (!c.remote) {
      EXPECT_EQ(0, std::memcmp(event->frame.data, c.data.data(), c.data.size()));
    }
  }
  EXPECT_EQ(events.lost(), 0u);
}

// The backend hands error frames on as they came; what they mean for the controller's
// state is the channel's to say, which the program sees through CANGetStatus.
TEST_F(SocketCanBusTest, ErrorFramesArriveWithTheirClassAndDetailsAndSetTheChannelsState) {
  // clang-format off
  struct ErrorCase {
    const char* name;
    uint32_t errorClass;
    std::vector<uint8_t> data;
    uint32_t state;  // after this frame
    uint32_t errCnt;
  // clang-format off
  };
  const ErrorCase cases[] = {
      {"rx warning", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_WARNING, 0, 0, 0, 0, 0, 0}, CAN_STATE_ERROR_WARNING, 1},
      {"a bit error says nothing of the state", CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_BIT, 0, 0, 0, 0, 0},
       CAN_STATE_ERROR_WARNING, 2},
      {"tx passive", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, 0, 0, 0, 0}, CAN_STATE_ERROR_PASSIVE, 3},
      {"bus-off", CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}, CAN_STATE_BUS_OFF, 4},
      {"restarted", CAN_ERR_RESTARTED, {0, 0, 0, 0, 0, 0, 0, 0}, CAN_STATE_ERROR_ACTIVE, 5},
#ifdef CAN_ERR_CNT
      // Counters of the controller's own replace the channel's count from now on.
      {"counters", CAN_ERR_CRTL | CAN_ERR_CNT, {0, CAN_ERR_CRTL_TX_WARNING, 0, 0, 0, 0, 97, 3},
       CAN_STATE_ERROR_WARNING, (97u << 16) | 3},
#endif
      // clang-format on
  };
  setenv("CANSDK_CAN1", ("socketcan:" + ifname_).c_str(), 1);
  HANDLE channel = CANOpenHandle(L"CAN1:");
  ASSERT_NE(channel, INVALID_HANDLE_VALUE);
  RawPeer peer(ifname_);
  ASSERT_TRUE(peer.bound());
  uint32_t glob = 0;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.Send(RawFrame(CAN_ERR_FLAG | c.errorClass, c.data)));
    ++glob;
    ChannelStatus status{};
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (CANGetStatus(channel, &status) && status.glob < glob && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status.glob, glob);
    EXPECT_EQ(status.lastControllerStatus, c.state);
    EXPECT_EQ(status.errCnt, c.errCnt);
  }
  CloseHandle(channel);

  auto bus = OpenBus();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(peer.Send(RawFrame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_WARNING, 0, 0, 0, 0, 0, 0})));
  const std::optional<BusEvent> event = BusEvents(*bus).Next(1000);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->kind, Kind::kFrame);
  EXPECT_TRUE(event->frame.error);
  EXPECT_EQ(event->frame.id, static_cast<uint32_t>(CAN_ERR_CRTL));
  ASSERT_EQ(event->frame.length, 8);
  EXPECT_EQ(event->frame.data[1], CAN_ERR_CRTL_RX_WARNING);
}

// A controller that could not keep frames says so in an error frame: each one is at
// least one frame lost, whatever else the frame says.
TEST_F(SocketCanBusTest, OverrunErrorFramesCountAsLostFrames) {
  auto bus = OpenBus();
  RawPeer peer(ifname_);
  ASSERT_TRUE(bus && peer.bound());
  BusEvents events(*bus);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer.Send(RawFrame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_OVERFLOW, 0, 0, 0, 0, 0, 0})));
  }
  ASSERT_TRUE(peer.Send(RawFrame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_WARNING, 0, 0, 0, 0, 0, 0})));
  for (int i = 0; i < 4; ++i) {
    const std::optional<BusEvent> event = events.Next(1000);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->frame.error);
  }
  EXPECT_FALSE(events.Next(100));
  EXPECT_EQ(events.lost(), 3u);
}

TEST_F(SocketCanBusTest, FdFrameIsReportedAsBadAndClassicFramesGoOn) {
  auto bus = OpenBus();
  RawPeer peer(ifname_);
  ASSERT_TRUE(bus && peer.bound());
  BusEvents events(*bus);
  canfd_frame fd{};
  fd.can_id = 0x222;
  fd.len = 12;
  ASSERT_TRUE(peer.SendFd(fd));
  EXPECT_EQ(NextKind(events, 1000), Kind::kBadFrame);
  ASSERT_TRUE(peer.Send(RawFrame(0x333, {7})));
  const std::optional<BusEvent> event = events.Next(1000);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->kind, Kind::kFrame);
  EXPECT_EQ(event->frame.id, 0x333u);
}

// Removed, then made again: after the receive side saw it gone, or before it looked
// (the same name, a new interface). Either way it binds to the new one.
TEST_F(SocketCanBusTest, InterfaceRemovedAndMadeAgainIsBoundAgain) {
  for (const bool seenGone : {true, false}) {
    SCOPED_TRACE(seenGone ? "seen gone first" : "replaced in between");
    auto bus = OpenBus();
    ASSERT_TRUE(bus);
    BusEvents events(*bus);
    Frame frame;
    frame.id = 0x222;
    frame.length = 1;
    ASSERT_TRUE(Ip("link del dev " + ifname_));
    if (seenGone) {
      EXPECT_EQ(NextKind(events, 3000), Kind::kLinkDown);
      EXPECT_FALSE(bus->Send(frame, test_support::kUntimed));
      EXPECT_FALSE(events.Next(1500));
    }
    ASSERT_TRUE(MakeInterface(ifname_));
    if (!seenGone) {
      EXPECT_FALSE(bus->Send(frame, test_support::kUntimed)) << "sent on the interface that is gone";
      EXPECT_EQ(NextKind(events, 5000), Kind::kLinkDown);
    }
    EXPECT_EQ(NextKind(events, 3000), Kind::kLinkUp);
    ExpectFramesBothWays(*bus, events, RawFrame(0x555, {0xFF}), frame);
  }
}

TEST_F(SocketCanBusTest, VcanHasNoBitTimingAndIsPacedInSoftware) {
  auto bus = OpenBus();
  ASSERT_TRUE(bus);
  std::string error;
  EXPECT_TRUE(bus->SetBitRate(1000000, error)) << error;
  EXPECT_FALSE(bus->TimesFrames());
}

// A vcan interface of the test's own, taken down and up with ip. A raw peer floods
// it: the socket counts what it could not queue, and the interface what the kernel
// dropped before any socket, so every frame is accounted for.
class VcanBackend : public test_support::BusBackend {
 public:
  void SetUp() override {
    ifname_ = NewInterfaceName();
    ASSERT_MADE(ifname_);
  }
  void TearDown() override { Ip("link del dev " + ifname_); }
  std::unique_ptr<Bus> Open() override {
    OpenedBus opened = OpenSocketCanBus(ifname_);
    EXPECT_TRUE(opened.bus) << opened.error;
    return std::move(opened.bus);
  }
  void SetLink(bool up) override { ASSERT_TRUE(Ip("link set " + std::string(up ? "up " : "down ") + ifname_)); }
  test_support::Flood Overflow(Bus&) override {
    constexpr uint32_t kSent = 100000;
    RawPeer peer(ifname_);
    EXPECT_TRUE(peer.bound());
    for (uint32_t i = 0; i < kSent; ++i) {
      if (!peer.Send(RawFrame(
              0x222, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)}))) {
        ADD_FAILURE() << "send " << i << " failed";
        return {.sent = i};
      }
    }
    return {.sent = kSent, .exact = true, .fromNode = false};
  }

 private:
  std::string ifname_;
};

INSTANTIATE_BUS_CONTRACT(Vcan, VcanBackend);

TEST(SocketCanBusOpen, RefusesWhatIsNoCanInterface) {
  const struct {
    std::string ifname;
    const char* said;
  } cases[] = {
      {"", "no interface name"},
      {"averyveryverylongname", "no interface name"},
      {"nosuch9", "no interface nosuch9"},
      {"lo", "lo is no CAN interface"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifname);
    const OpenedBus opened = OpenSocketCanBus(c.ifname);
    EXPECT_FALSE(opened.bus);
    EXPECT_NE(opened.error.find(c.said), std::string::npos) << opened.error;
  }
}

}  // namespace
}  // namespace cansdk
